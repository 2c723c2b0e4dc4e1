/*
 * Turns the storage engine's signed status codes into text and errors. StatusText looks a code up
 * in a table kept in the engine's order, MakeQkvError wraps a code in a QkvError whose message
 * comes from StatusText, and PoolClosed hands out one shared error for the closed-pool case.
 */
#include "backup/jsondata/qkvbind/status.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace backup::jsondata::qkvbind {
namespace {

// Indexed by -status for 0 down to -44; -100 is the lone generic failure.
constexpr std::array<std::string_view, 45> kTexts = {
    "success",
    "invalid args",
    "open fail",
    "no such file",
    "write fail",
    "read fail",
    "close fail",
    "commit fail",
    "alloc fail",
    "key not found",
    "read-only violation",
    "compaction fail",
    "iterator fail",
    "seek fail",
    "fsync fail",
    "checksum error",
    "file corruption",
    "compression fail",
    "no db instance",
    "fail by rollback",
    "invalid config",
    "manual compaction fail",
    "invalid compaction mode",
    "file is busy",
    "file remove fail",
    "file rename fail",
    "transaction fail",
    "failed due to active transactions",
    "failed due to an active compaction task",
    "filename is too long",
    "quarrykv handle is invalid",
    "kv store not found in database",
    "there is an opened handle of the kv store",
    "same kv instance name already exists",
    "custom compare function is assigned incorrectly",
    "db file can't be destroyed as the file is being compacted",
    "db file used in this operation has not been opened",
    "buffer cache too big",
    "no commit headers in a database file",
    "db handle is being used by another thread",
    "asynchronous io is not supported in the current os version",
    "asynchronous io init fails",
    "asynchronous io submit fails",
    "fail to read asynchronous io events from the completion queue",
    "error encrypting or decrypting data, or unsupported encryption algorithm",
};

}  // namespace

// A status from 0 down to -44 indexes the table by its negation: -9 gives entry 9, "key not
// found". Because the range check comes first, a positive status such as 5, or one below -44 such
// as -45, never indexes past the table; only -100 then has its own text, and anything else is
// formatted as unknown.
std::string StatusText(int status) {
  if (status <= 0 && status > -static_cast<int>(kTexts.size())) {
    return std::string(kTexts[static_cast<size_t>(-status)]);
  }
  if (status == -100) return "fail";
  return fmt::format("unknown quarrykv error: {}", status);
}

utils::Error MakeQkvError(int status) { return utils::MakeError<QkvError>(status); }

const utils::Error& PoolClosed() {
  // Built once, on the first call, and never destroyed, so the returned reference stays valid for
  // every caller, even during static destruction.
  static const utils::Error& error = *new utils::Error(utils::NewError("pool already closed"));
  return error;
}

}  // namespace backup::jsondata::qkvbind
