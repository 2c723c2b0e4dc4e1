#include "backup/norvelle/conn_str.h"

#include <gtest/gtest.h>

namespace backup::norvelle {
namespace {

// The CA file never travels in the connection string: its certificates reach
// the agents already read (TrustedRoots).
TEST(ServiceConnStrTest, AddsOnlySkipVerify) {
  EXPECT_EQ(ServiceConnStr("norvelle://h:11210", false), "norvelle://h:11210");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", false), "norvelles://h:11207");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", true),
            "norvelles://h:11207?tls_skip_verify=true");
}

}  // namespace
}  // namespace backup::norvelle
