#pragma once
#include "backup/jsondata/qkvbind/records.h"
#include "backup/utils/result.h"

namespace backup::jsondata::qkvbind {

// The engine's entry points that the binding itself calls. The engine library
// is looked up only when one of them is first needed, never at program start,
// so the tools run on machines without it.
struct EngineFunctions {
  int (*qkv_close)(qkv_file_handle* handle) = nullptr;
  int (*qkv_doc_free)(qkv_doc* doc) = nullptr;
};

// The 53 engine functions the binding is written against, in the binding's order.
extern const char* const kEngineFunctionNames[53];

// The loaded engine, or the reason it cannot be loaded. Thread-safe; the lookup
// happens once.
utils::Result<const EngineFunctions*> Engine();

// Replaces the engine (nullptr goes back to the real library). For tests.
void SetEngineForTesting(const EngineFunctions* engine);

}  // namespace backup::jsondata::qkvbind
