/*
 * Holds process-wide compaction, log and fatal-error callbacks behind one reader-writer lock, and
 * exports the C entry points the engine calls. Compaction callbacks are found by the index that
 * registration returned, which the engine passes back as its context pointer. Log callbacks are
 * found by matching the context text to a registered name. The fatal callback is a single slot.
 */
#include "backup/jsondata/qkvbind/callbacks.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace backup::jsondata::qkvbind {
namespace {

struct LogEntry {
  std::string name;
  LogCallback callback;
  void* ctx;
};

struct Registry {
  std::shared_mutex mu;
  std::vector<CompactionCallback> compaction;
  std::vector<LogEntry> log;
  FatalErrorCallback fatal;
};

// A function-local static, built on first use even when several threads arrive at once.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// Entries are only appended or cleared together, so an index (the third registration returns 2)
// names the same callback until ResetCallbacksForTesting.
size_t RegisterCompactionCallback(CompactionCallback callback) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.compaction.push_back(std::move(callback));
  return r.compaction.size() - 1;
}

// Registering a name again adds another entry, and dispatch uses the newest one.
void RegisterLogCallback(const std::string& name, LogCallback callback, void* ctx) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.log.push_back({name, std::move(callback), ctx});
}

void RegisterFatalErrorCallback(FatalErrorCallback callback) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.fatal = std::move(callback);
}

void ResetCallbacksForTesting() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.compaction.clear();
  r.log.clear();
  r.fatal = nullptr;
}

}  // namespace backup::jsondata::qkvbind

using namespace backup::jsondata::qkvbind;

// Each dispatcher copies the callback under the read lock and runs it after
// releasing it, so a callback may itself register without deadlocking.
extern "C" int CompactionCallbackInternal(qkv_file_handle* handle, int status, const char* kvs_name,
                                          qkv_doc* doc, size_t last_oldfile_offset,
                                          size_t last_newfile_offset, void* ctx) {
  CompactionCallback callback;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto index = reinterpret_cast<uintptr_t>(ctx);
    // An index out of range, such as one kept across a reset, answers 0 without calling anything.
    if (index >= r.compaction.size() || !r.compaction[index]) return 0;
    callback = r.compaction[index];
  }
  return callback(File{handle}, status, kvs_name ? kvs_name : "", Doc{doc}, last_oldfile_offset,
                  last_newfile_offset);
}

extern "C" void LogCallbackInternal(int err_code, const char* err_msg, const char* ctx) {
  LogEntry entry;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    std::string name = ctx ? ctx : "";
    const LogEntry* found = nullptr;
    for (const LogEntry& e : r.log) {
      // There is no break, so the last matching entry wins.
      if (e.name == name) found = &e;
    }
    if (found == nullptr || !found->callback) return;
    entry = *found;
  }
  entry.callback(entry.name, err_code, err_msg ? err_msg : "", entry.ctx);
}

extern "C" void FatalErrorCallbackInternal() {
  FatalErrorCallback callback;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    callback = r.fatal;
  }
  if (callback) callback();
}
