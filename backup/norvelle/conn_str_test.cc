#include "backup/norvelle/conn_str.h"

#include <gtest/gtest.h>

namespace backup::norvelle {
namespace {

TEST(ServiceConnStrTest, AddsEscapedCaFileAndSkipVerify) {
  EXPECT_EQ(ServiceConnStr("norvelle://h:11210", "", false), "norvelle://h:11210");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", "/tmp/my ca&x.pem", false),
            "norvelles://h:11207?certpath=%2Ftmp%2Fmy+ca%26x.pem");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", "a#b+c.pem", false),
            "norvelles://h:11207?certpath=a%23b%2Bc.pem");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", "", true),
            "norvelles://h:11207?tls_skip_verify=true");
  EXPECT_EQ(ServiceConnStr("norvelles://h:11207", "ca.pem", true),
            "norvelles://h:11207?certpath=ca.pem&tls_skip_verify=true");
}

}  // namespace
}  // namespace backup::norvelle
