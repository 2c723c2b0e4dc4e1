#pragma once

#include <string>
#include <vector>

namespace testcluster {

// What the emulated query service understands of a statement: the index statements of sample
// sets (CREATE [PRIMARY] INDEX, BUILD INDEX, DROP INDEX) and SELECT, which it answers without
// rows. Plain value type.
struct QueryStatement {
  enum class Kind { kCreateIndex, kCreatePrimaryIndex, kBuildIndex, kDropIndex, kSelect, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string keyspace;           // bucket name, without backquotes or "default:"
  std::string index;              // index name (create/drop)
  std::vector<std::string> keys;  // index keys (create) or index names (build), as written
  bool deferred = false;          // WITH {"defer_build":true}
  std::string error_near;         // kInvalid: the text where reading stopped
};

QueryStatement ParseQueryStatement(const std::string& statement);

}  // namespace testcluster
