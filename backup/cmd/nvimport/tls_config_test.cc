#include "backup/cmd/nvimport/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>

namespace nvimport {
namespace {

// A throwaway self-signed certificate made for the test.
std::string SelfSignedPem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test-ca"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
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

std::string WriteTemp(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + "/" + name + "." + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(TLSConfigTest, NeitherFlagMeansNoSettings) {
  auto r = GetTLSConfig("", false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(TLSConfigTest, NoVerifyAloneSkipsVerificationWithSystemRoots) {
  auto r = GetTLSConfig("", true);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->insecure_skip_verify);
  EXPECT_EQ((*r)->root_ca_count, 0);
}

TEST(TLSConfigTest, CaFileBecomesTheOnlyRoots) {
  std::string pem = SelfSignedPem();
  std::string path = WriteTemp(
      "ca.pem", "leading text\n" + pem +
                    "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" + pem);
  for (bool no_verify : {false, true}) {
    auto r = GetTLSConfig(path, no_verify);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->root_ca_count, 2);
    EXPECT_EQ((*r)->insecure_skip_verify, no_verify);
    EXPECT_NE((*r)->root_cas_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  }
  ::unlink(path.c_str());
}

// A bundle as large as a CA file may be is read whole, certificates to its last
// byte.
TEST(TLSConfigTest, ACaFileUpToTheBoundIsRead) {
  const std::string pem = SelfSignedPem();
  std::string bundle = "\n" + pem;
  while (bundle.size() + pem.size() <= kMaxCaFileBytes) bundle += pem;
  bundle.insert(0, kMaxCaFileBytes - bundle.size(), '#');
  ASSERT_EQ(bundle.size(), kMaxCaFileBytes);
  const std::string path = WriteTemp("bundle.pem", bundle);
  auto r = GetTLSConfig(path, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->root_ca_count, static_cast<int>(bundle.size() / pem.size()));
  ::unlink(path.c_str());
}

TEST(TLSConfigTest, UnusableCaFiles) {
  std::string empty = WriteTemp("empty.pem", "");
  std::string text = WriteTemp("text.pem", "not a certificate\n");
  // Certificates, then more than any bundle holds.
  std::string big = WriteTemp("big.pem", SelfSignedPem() + std::string(4 << 20, '#'));
  std::string dir = ::testing::TempDir();
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {empty,
       "Invalid parameter error, File at " + empty + " doesn't appear to be a valid certificate"},
      {text,
       "Invalid parameter error, File at " + text + " doesn't appear to be a valid certificate"},
      {"/nonexistent/ca.pem",
       "Invalid parameter error, Unable to read cacert file at /nonexistent/ca.pem"},
      {dir, "Invalid parameter error, Unable to read cacert file at " + dir},
      {big, "Invalid parameter error, Unable to read cacert file at " + big +
                ": it holds more than 4 MiB"},
      // A device that never ends is read no further than the bound.
      {"/dev/zero",
       "Invalid parameter error, Unable to read cacert file at /dev/zero: it holds more than 4 "
       "MiB"},
  };
  for (const auto& c : cases) {
    auto r = GetTLSConfig(c.path, false);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_NE(r.error().As<InvalidParameterError>(), nullptr);
  }
  ::unlink(empty.c_str());
  ::unlink(text.c_str());
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace nvimport
