#include "backup/cmd/nvimport/shared_flags.h"

#include "nvflag/handlers.h"
#include "nvflag/host_validator.h"

#ifndef NV_BUILD_REVISION
#define NV_BUILD_REVISION "unknown"
#endif

namespace nvimport {

using nvflag::FlagOptions;

FlagOptions ClusterFlag() {
  return FlagOptions()
      .Short("c")
      .Long("cluster")
      .Env("NV_CLUSTER")
      .Desc("The hostname of the Norvelle cluster")
      .Validator(nvflag::HostValidator)
      .Required();
}

FlagOptions UsernameFlag() {
  return FlagOptions()
      .Short("u")
      .Long("username")
      .Env("NV_USERNAME")
      .Desc("The username of the Norvelle cluster")
      .Required();
}

FlagOptions PasswordFlag() {
  return FlagOptions()
      .Short("p")
      .Long("password")
      .Env("NV_PASSWORD")
      .Desc("The password of the Norvelle cluster")
      .Handler(nvflag::PasswordOptionHandler)
      .Required();
}

FlagOptions CaCertFlag() {
  return FlagOptions().Long("cacert").Desc("Verifies the cluster identity with this certificate");
}

FlagOptions NoSslVerifyFlag() {
  return FlagOptions()
      .Long("no-ssl-verify")
      .Desc("Skips SSL verification of certificates against CA");
}

FlagOptions LogFileFlag() {
  return FlagOptions()
      .Short("l")
      .Long("log-file")
      .Desc("Specifies a file to log debugging information");
}

FlagOptions VerboseFlag() {
  return FlagOptions().Short("v").Long("verbose").Desc(
      "Print debugging infomation (Has no effect if a log file is specified)");
}

FlagOptions ThreadsFlag() {
  return FlagOptions().Short("t").Long("threads").Desc(
      "The amount of parallelism use (Default is 1)");
}

FlagOptions VersionFlag() {
  return FlagOptions().Long("version").Desc("Prints version information");
}

const char kVersion[] = "1.0.1";

const char* BuildRevision() { return NV_BUILD_REVISION; }

std::function<void()> VersionOperation(const char* tool, const bool& version, std::ostream& out) {
  return [tool, &version, &out] {
    if (version) out << tool << " version " << kVersion << " (" << BuildRevision() << ")\n";
  };
}

}  // namespace nvimport
