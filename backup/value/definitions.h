#pragma once

#include <cstdint>
#include <string>

#include "backup/value/any_json.h"

namespace backup::value {

// A view design document.
struct DDoc {
  std::string Id;
  std::string Rev;
  AnyJson Views;  // the design document's definition body
};

// One query-service statement.
struct ZQLQuery {
  std::string Statement;
  std::string Args;
};

// A full-text index definition.
struct FullTextIndex {
  std::string Name;
  AnyJson Param;
  AnyJson PlanParams;
  std::string SourceName;
  AnyJson SourceParams;
  std::string SourceType;
  std::string Type;
};

// Secondary-index definitions as the index service reports them.
struct GSIIndexes {
  uint64_t Version = 0;
  std::string Code;
  std::string Error;
  AnyJson Result;
};

}  // namespace backup::value
