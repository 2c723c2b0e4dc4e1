#include "backup/norvelle/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "nvkitcore/errors.h"

namespace backup::norvelle {
namespace {

// A throwaway self-signed certificate made for the test.
std::string SelfSignedPem(const char* name) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// The CA file's certificates, as the run read them, become the only roots of
// every TLS agent: the same certificates, parsed once, shared by all.
TEST(TrustedRootsTest, TheRunsCertificatesBecomeEveryTlsAgentsRoots) {
  utils::TlsClientConfig tls;
  tls.root_cas_pem = SelfSignedPem("one") + SelfSignedPem("two");
  tls.root_ca_count = 2;
  auto roots = TrustedRoots::Of(&tls);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  ASSERT_NE(*roots, nullptr);
  ASSERT_EQ((*roots)->certs().size(), 2u);

  nvkitcore::AgentConfig first;
  nvkitcore::AgentConfig second;
  ASSERT_FALSE(first.FromConnStr("norvelles://h:11207"));
  ASSERT_FALSE(second.FromConnStr("norvelles://h:11207?tls_skip_verify=true"));
  (*roots)->ApplyTo(first);
  (*roots)->ApplyTo(second);
  ASSERT_TRUE(first.TlsConfig && second.TlsConfig);
  EXPECT_EQ(first.TlsConfig->RootCAs, (*roots)->certs());
  EXPECT_EQ(second.TlsConfig->RootCAs, (*roots)->certs());
  EXPECT_FALSE(first.TlsConfig->InsecureSkipVerify);
  EXPECT_TRUE(second.TlsConfig->InsecureSkipVerify);
  // Without TLS there is nothing to trust.
  nvkitcore::AgentConfig plain;
  ASSERT_FALSE(plain.FromConnStr("norvelle://h:11210"));
  (*roots)->ApplyTo(plain);
  EXPECT_FALSE(plain.TlsConfig);
}

TEST(TrustedRootsTest, NoCaFileMeansNoRoots) {
  auto none = TrustedRoots::Of(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  utils::TlsClientConfig unverified;
  unverified.insecure_skip_verify = true;
  auto skip = TrustedRoots::Of(&unverified);
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(*skip, nullptr);
  utils::TlsClientConfig broken;
  broken.root_cas_pem = "not a certificate";
  auto refused = TrustedRoots::Of(&broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(nvkitcore::ErrInvalidCert()));
}

}  // namespace
}  // namespace backup::norvelle
