/*
 * Checks that the parsed roots reach every TLS agent configuration, whether or not it skips
 * verification, and that a plain connection gets none. Also checks that missing CA text gives no
 * roots and that unparsable text is refused with the parser's error.
 */
#include "backup/norvelle/trusted_roots.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/utils/self_signed_pem_for_test.h"
#include "nvkitcore/errors.h"

namespace backup::norvelle {
namespace {

using utils::SelfSignedPem;

// The CA file's certificates, as the run read them, become the only roots of
// every TLS agent: the same certificates, parsed once, shared by all.
TEST(TrustedRootsTest, TheRunsCertificatesBecomeEveryTlsAgentsRoots) {
  utils::TlsClientConfig tls;
  tls.root_cas_pem = SelfSignedPem("one") + SelfSignedPem("two");
  tls.root_ca_count = 2;
  auto roots = TrustedRoots::Of(&tls);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  ASSERT_NE(*roots, nullptr);
  // Two concatenated PEM certificates parse into two entries.
  ASSERT_EQ((*roots)->certs().size(), 2u);

  nvkitcore::AgentConfig first;
  nvkitcore::AgentConfig second;
  ASSERT_FALSE(first.FromConnStr("norvelles://h:11207"));
  // The second connection skips verification; ApplyTo must leave that flag as the connection
  // string set it.
  ASSERT_FALSE(second.FromConnStr("norvelles://h:11207?tls_skip_verify=true"));
  (*roots)->ApplyTo(first);
  (*roots)->ApplyTo(second);
  ASSERT_TRUE(first.TlsConfig && second.TlsConfig);
  // Vector equality compares the shared_ptr values, so both agents hold the very X509 objects
  // parsed once, not copies of them.
  EXPECT_EQ(first.TlsConfig->RootCAs, (*roots)->certs());
  EXPECT_EQ(second.TlsConfig->RootCAs, (*roots)->certs());
  EXPECT_FALSE(first.TlsConfig->InsecureSkipVerify);
  EXPECT_TRUE(second.TlsConfig->InsecureSkipVerify);
  // Without TLS there is nothing to trust.
  nvkitcore::AgentConfig plain;
  ASSERT_FALSE(plain.FromConnStr("norvelle://h:11210"));
  (*roots)->ApplyTo(plain);
  // A non-TLS scheme leaves TlsConfig empty, and ApplyTo does not create one.
  EXPECT_FALSE(plain.TlsConfig);
}

TEST(TrustedRootsTest, NoCaFileMeansNoRoots) {
  auto none = TrustedRoots::Of(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  utils::TlsClientConfig unverified;
  unverified.insecure_skip_verify = true;
  // Skipping verification without CA text still gives no roots, because Of looks only at the PEM
  // text.
  auto skip = TrustedRoots::Of(&unverified);
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(*skip, nullptr);
  utils::TlsClientConfig broken;
  broken.root_cas_pem = "not a certificate";
  auto refused = TrustedRoots::Of(&broken);
  ASSERT_FALSE(refused.ok());
  // The parser's own error is passed through unchanged, so it still matches ErrInvalidCert.
  EXPECT_TRUE(refused.error().Is(nvkitcore::ErrInvalidCert()));
}

}  // namespace
}  // namespace backup::norvelle
