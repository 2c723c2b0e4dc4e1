#include "backup/value/backup_config.h"

#include <gtest/gtest.h>

namespace backup::value {
namespace {

TEST(BackupConfigTest, ShouldTransferBucket) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::string name;
    bool want;
  } cases[] = {
      {{}, {}, "any", true},      {{}, {}, "", true},
      {{}, {"a"}, "a", false},    {{}, {"a"}, "b", true},
      {{}, {"a"}, "A", true},   // case-sensitive
      {{}, {"a"}, "a ", true},  // no trimming
      {{"a"}, {}, "a", true},     {{"a"}, {}, "b", false},
      {{"a"}, {"a"}, "a", true},  // the include list ignores the exclude list
      {{"a"}, {"b"}, "b", false},
  };
  for (const auto& c : cases) {
    BackupConfig config;
    config.IncludeBuckets = c.include;
    config.ExcludeBuckets = c.exclude;
    EXPECT_EQ(config.ShouldTransferBucket(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace backup::value
