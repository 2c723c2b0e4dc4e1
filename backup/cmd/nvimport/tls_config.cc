/*
 * Turns --cacert and --no-ssl-verify into TLS client settings. GetTLSConfig reads at most
 * kMaxCaFileBytes of the CA file, hands the still-open file to the caller, and passes the bytes to
 * AddCertificates, which finds each certificate block by its markers, parses it with OpenSSL and
 * appends the re-encoded certificate to the trusted roots, counting them. A file in which no block
 * parses is refused.
 */
#include "backup/cmd/nvimport/tls_config.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "backup/utils/read_up_to.h"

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
    // A begin marker with no end marker after it stops the scan, so a cut-off last block is
    // dropped.
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    // The block keeps both markers: with pos 10, end 100 and the 25-character end marker, it runs
    // from 10 up to 124.
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    // Advancing before any parsing lets each continue below move on to the next block instead of
    // parsing the same one again.
    pos = end + kEnd.size();
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!in) continue;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) continue;
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    // Writing the parsed certificate back out stores OpenSSL's own PEM form of it, not the block's
    // original bytes.
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    config.root_cas_pem.append(data, static_cast<size_t>(len));
    ++config.root_ca_count;
  }
}

}  // namespace

backup::utils::Result<std::optional<TlsClientConfig>> GetTLSConfig(const std::string& path,
                                                                   bool no_tls_verify,
                                                                   backup::utils::File* ca_file) {
  // Neither flag: the empty optional tells the client to use the system's roots, verified.
  if (path.empty() && !no_tls_verify) return std::optional<TlsClientConfig>();
  TlsClientConfig config;
  config.insecure_skip_verify = no_tls_verify;
  // Only --no-ssl-verify: settings with no roots and verification off.
  if (path.empty()) return std::optional<TlsClientConfig>(config);

  // The reading error's own text is not shown (a folder fails here, with EISDIR).
  auto read = backup::utils::ReadUpTo(path, kMaxCaFileBytes);
  if (!read.ok()) return MakeError<InvalidParameterError>("Unable to read cacert file at " + path);
  // The file is handed over before the size and content checks, so the caller holds it even when
  // one of them refuses it.
  if (ca_file != nullptr) *ca_file = std::move(read->file);
  if (read->more) {
    return MakeError<InvalidParameterError>("Unable to read cacert file at " + path +
                                            ": it holds more than " +
                                            std::to_string(kMaxCaFileBytes >> 20) + " MiB");
  }
  AddCertificates(read->bytes, config);
  if (config.root_ca_count == 0) {
    return MakeError<InvalidParameterError>("File at " + path +
                                            " doesn't appear to be a valid certificate");
  }
  return std::optional<TlsClientConfig>(config);
}

}  // namespace nvimport
