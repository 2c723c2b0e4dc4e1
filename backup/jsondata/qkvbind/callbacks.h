#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "backup/jsondata/qkvbind/records.h"

namespace backup::jsondata::qkvbind {

// Callbacks the engine calls back into through the exported functions below.
// The registries start empty and the tools never fill them; the Register*
// functions exist so the dispatch can be exercised. Registration and dispatch
// are safe from any thread (one read-write lock; dispatch takes the read side).
using CompactionCallback =
    std::function<int(File file, int status, const std::string& store, Doc doc,
                      size_t last_old_offset, size_t last_new_offset)>;
using LogCallback =
    std::function<void(const std::string& name, int code, const std::string& message, void* ctx)>;
using FatalErrorCallback = std::function<void()>;

// Returns the context number the engine must pass back.
size_t RegisterCompactionCallback(CompactionCallback callback);
// `name` is the context text the engine passes back to LogCallbackInternal.
void RegisterLogCallback(const std::string& name, LogCallback callback, void* ctx);
void RegisterFatalErrorCallback(FatalErrorCallback callback);
// Empties every registry (tests).
void ResetCallbacksForTesting();

}  // namespace backup::jsondata::qkvbind

// Exported for the engine. A callback for a context with nothing registered is
// ignored (compaction answers 0).
extern "C" {
__attribute__((visibility("default"))) int CompactionCallbackInternal(
    qkv_file_handle* handle, int status, const char* kvs_name, qkv_doc* doc,
    size_t last_oldfile_offset, size_t last_newfile_offset, void* ctx);
__attribute__((visibility("default"))) void LogCallbackInternal(int err_code, const char* err_msg,
                                                                const char* ctx);
__attribute__((visibility("default"))) void FatalErrorCallbackInternal();
}
