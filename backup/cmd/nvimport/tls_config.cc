#include "backup/cmd/nvimport/tls_config.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "backup/utils/file.h"

namespace nvimport {
namespace {

using backup::utils::MakeError;
using backup::utils::TlsClientConfig;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Appends every certificate block of `pem` that parses as X.509 to `config`,
// skipping anything else the file holds (keys, text, broken blocks).
void AddCertificates(std::string_view pem, TlsClientConfig& config) {
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!in) continue;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) continue;
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    config.root_cas_pem.append(data, static_cast<size_t>(len));
    ++config.root_ca_count;
  }
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  backup::utils::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // a directory fails here with EISDIR
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

backup::utils::Result<std::optional<TlsClientConfig>> GetTLSConfig(const std::string& path,
                                                                   bool no_tls_verify) {
  if (path.empty() && !no_tls_verify) return std::optional<TlsClientConfig>();
  TlsClientConfig config;
  config.insecure_skip_verify = no_tls_verify;
  if (path.empty()) return std::optional<TlsClientConfig>(config);

  std::string bytes;
  if (!ReadWholeFile(path, bytes)) {
    return MakeError<InvalidParameterError>("Unable to read cacert file at " + path);
  }
  AddCertificates(bytes, config);
  if (config.root_ca_count == 0) {
    return MakeError<InvalidParameterError>("File at " + path +
                                            " doesn't appear to be a valid certificate");
  }
  return std::optional<TlsClientConfig>(config);
}

}  // namespace nvimport
