/*
 * File and Doc release their engine handles. Each traces the call, fetches the lazily loaded
 * engine, calls it and traces the returned status. If the engine cannot be loaded, its error is
 * returned after only the first trace.
 */
#include "backup/jsondata/qkvbind/records.h"

#include <fmt/format.h>

#include "backup/jsondata/qkvbind/engine_library.h"
#include "backup/jsondata/qkvbind/logger.h"
#include "backup/jsondata/qkvbind/status.h"

namespace backup::jsondata::qkvbind {
namespace {

std::string Pointer(const void* p) { return fmt::format("{}", p); }

// Status 0 is success; any other value, such as -6, becomes a QkvError carrying that status.
utils::Error FromStatus(int status) { return status == 0 ? utils::Error() : MakeQkvError(status); }

}  // namespace

utils::Error File::Close() {
  Log().Tracef("qkv_close call f:%p dbfile:%p", {Pointer(this), Pointer(dbfile)});
  auto engine = Engine();
  if (!engine.ok()) return engine.error();
  int status = (*engine)->qkv_close(dbfile);
  Log().Tracef("qkv_close retn f:%p errNo:%v", {Pointer(this), std::to_string(status)});
  return FromStatus(status);
}

utils::Error Doc::Close() {
  Log().Tracef("qkv_doc_free call d:%p doc:%v", {Pointer(this), Pointer(doc)});
  auto engine = Engine();
  if (!engine.ok()) return engine.error();
  int status = (*engine)->qkv_doc_free(doc);
  Log().Tracef("qkv_doc_free retn d:%p errNo:%v", {Pointer(this), std::to_string(status)});
  return FromStatus(status);
}

}  // namespace backup::jsondata::qkvbind
