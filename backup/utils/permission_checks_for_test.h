#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace backup::utils {

// PermissionChecks makes the calling thread meet a file's permission bits as
// any user does, also when the tests run as root: while it lives, the thread
// lacks the capabilities that let root open a folder of mode 000
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); they come back when it goes. Only
// the effective set of this thread changes. Test code only.
class PermissionChecks {
 public:
  PermissionChecks() {
    if (::geteuid() != 0 || !Get()) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    changed_ = Set(dropped);
  }
  ~PermissionChecks() {
    if (changed_) Set(saved_);
  }
  PermissionChecks(const PermissionChecks&) = delete;
  PermissionChecks& operator=(const PermissionChecks&) = delete;

 private:
  bool Get() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, saved_) == 0;
  }
  static bool Set(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

}  // namespace backup::utils
