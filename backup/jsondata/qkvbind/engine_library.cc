/*
 * Resolves the engine's shared library on first demand and caches either the two entry points the
 * binding calls or the reason loading failed. A test override, when set, is returned ahead of the
 * library. The 53-name list records the engine functions the binding is written against, though
 * only qkv_close and qkv_doc_free are looked up here.
 */
#include "backup/jsondata/qkvbind/engine_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace backup::jsondata::qkvbind {

const char* const kEngineFunctionNames[53] = {
    "qkv_abort_transaction",
    "qkv_end_transaction",
    "qkv_begin_transaction",
    "qkv_kvs_close",
    "qkv_kvs_open",
    "qkv_free_kvs_name_list",
    "qkv_get_kvs_name_list",
    "qkv_get_kvs_ops_info",
    "qkv_get_kvs_info",
    "qkv_iterator_close",
    "qkv_iterator_seek_to_max",
    "qkv_iterator_seek_to_min",
    "qkv_iterator_seek",
    "qkv_iterator_get_metaonly",
    "qkv_iterator_get",
    "qkv_iterator_next",
    "qkv_iterator_prev",
    "qkv_iterator_sequence_init",
    "qkv_iterator_init",
    "qkv_shutdown",
    "qkv_destroy",
    "qkv_close",
    "qkv_switch_compaction_mode",
    "qkv_free_snap_markers",
    "qkv_get_all_snap_markers",
    "qkv_get_file_info",
    "qkv_estimate_space_used",
    "qkv_compact_upto",
    "qkv_compact",
    "qkv_rollback",
    "qkv_snapshot_open",
    "qkv_commit",
    "qkv_del",
    "qkv_set",
    "qkv_get_byoffset",
    "qkv_get_metaonly_byseq",
    "qkv_get_byseq",
    "qkv_get_metaonly",
    "qkv_get",
    "qkv_doc_free",
    "qkv_doc_set_seqnum",
    "qkv_doc_update",
    "qkv_doc_create",
    "qkv_set_fatal_error_callback",
    "qkv_set_log_callback",
    "qkv_open",
    "qkv_get_default_kvs_config",
    "qkv_get_default_config",
    "qkv_init",
    "qkv_free_block",
    "qkv_del_kv",
    "qkv_set_kv",
    "qkv_get_kv",
};

namespace {

// Read with acquire and written with release, so function pointers filled in before the store are
// seen filled in by Engine.
std::atomic<const EngineFunctions*> g_override{nullptr};

struct Loaded {
  EngineFunctions functions;
  std::string failure;
};

const Loaded& LoadOnce() {
  // The lambda-initialized static runs the lookup once, even with concurrent first callers, and
  // its outcome is never retried.
  static const Loaded loaded = [] {
    Loaded l;
    // RTLD_NOW binds all symbols at load, so a broken library fails here. The handle is never
    // closed, so the resolved pointers stay valid for the process.
    void* lib = dlopen("libquarrykv.so", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      l.failure = std::string("quarrykv library is not available: ") + (why ? why : "unknown");
      return l;
    }
    l.functions.qkv_close = reinterpret_cast<int (*)(qkv_file_handle*)>(dlsym(lib, "qkv_close"));
    l.functions.qkv_doc_free = reinterpret_cast<int (*)(qkv_doc*)>(dlsym(lib, "qkv_doc_free"));
    // If either symbol is missing, the failure text is set, and Engine returns the error even if
    // the other pointer was found.
    if (l.functions.qkv_close == nullptr || l.functions.qkv_doc_free == nullptr) {
      l.failure = "quarrykv library lacks qkv_close or qkv_doc_free";
    }
    return l;
  }();
  return loaded;
}

}  // namespace

utils::Result<const EngineFunctions*> Engine() {
  if (const EngineFunctions* e = g_override.load(std::memory_order_acquire)) return e;
  const Loaded& loaded = LoadOnce();
  if (!loaded.failure.empty()) {
    // Built on the first failed call and returned by reference afterwards, so every caller gets
    // the same error.
    static const utils::Error& unavailable = *new utils::Error(utils::NewError(loaded.failure));
    return unavailable;
  }
  return &loaded.functions;
}

void SetEngineForTesting(const EngineFunctions* engine) {
  g_override.store(engine, std::memory_order_release);
}

}  // namespace backup::jsondata::qkvbind
