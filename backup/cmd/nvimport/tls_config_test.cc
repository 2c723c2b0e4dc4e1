/*
 * Checks how GetTLSConfig turns a CA file path and a skip-verification flag into optional TLS
 * settings. With neither input there are no settings. The flag alone keeps zero roots. A CA file
 * supplies the roots, counting only well-formed certificates. Files up to kMaxCaFileBytes are read
 * whole, and empty, non-certificate, unreadable or oversized files fail with an
 * InvalidParameterError carrying an exact message. WriteTemp creates each input file, and every
 * test unlinks its files afterwards.
 */
#include "backup/cmd/nvimport/tls_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backup/utils/self_signed_pem_for_test.h"

namespace nvimport {
namespace {

using backup::utils::SelfSignedPem;

std::string WriteTemp(const std::string& name, const std::string& content) {
  // The process id in the name keeps test processes that run at the same time from writing the
  // same file.
  std::string path = ::testing::TempDir() + "/" + name + "." + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is returned.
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
  // Leading text, a good certificate, a malformed PEM block and a second good certificate: a count
  // of 2 shows that the text and the broken block are passed over rather than failing the load.
  std::string path = WriteTemp(
      "ca.pem", "leading text\n" + pem +
                    "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" + pem);
  // The CA file is loaded the same way whether or not verification is skipped; only the flag in
  // the result differs.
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
  // Pads the front with '#' so the file is exactly the bound; the padding is shorter than one more
  // copy, so the integer division below recovers the number of certificates.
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
  // A directory can be opened by path but not read as a file, so it fails as unreadable.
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
    // The failure must carry the error type as well as the text.
    EXPECT_NE(r.error().As<InvalidParameterError>(), nullptr);
  }
  ::unlink(empty.c_str());
  ::unlink(text.c_str());
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace nvimport
