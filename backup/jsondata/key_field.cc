#include "backup/jsondata/key_field.h"

#include "backup/utils/byte_budget.h"
#include "nvjson/object_reencoder.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {
namespace {

// Re-encoding holds a few bytes for each member of the value's objects of several
// members: for objects of two members nested level upon level, about five times the
// text. The export's threads share one budget for it, so that large values take turns
// (eight values of 20 MB nested that way took 700 MB at once) while small ones never
// wait; a value whose share exceeds the budget still passes alone.
constexpr size_t kStatePerTextByte = 6;
constexpr size_t kStateBudget = size_t{128} << 20;

utils::ByteBudget& StateBudget() {
  static utils::ByteBudget* budget = new utils::ByteBudget(kStateBudget);
  return *budget;
}

// The budget's share of one re-encoding, held for its scope.
class StateShare {
 public:
  explicit StateShare(size_t bytes) : bytes_(bytes) { StateBudget().Acquire(bytes_); }
  ~StateShare() { StateBudget().Release(bytes_); }
  StateShare(const StateShare&) = delete;
  StateShare& operator=(const StateShare&) = delete;

 private:
  const size_t bytes_;
};

}  // namespace

std::optional<std::string> WithKeyField(const std::string& field, const std::string& key,
                                        std::string value) {
  std::string out;
  bool is_null = false;
  bool refused = false;
  {
    StateShare share(value.size() * kStatePerTextByte);
    refused = static_cast<bool>(nvjson::ReencodeWithText(value, field, key, &out, &is_null));
  }
  std::string().swap(value);
  if (refused || is_null) {
    nvlog::Warnf("Value of key `%s` is not valid json, skipping", key);
    return std::nullopt;
  }
  return out;
}

}  // namespace backup::jsondata
