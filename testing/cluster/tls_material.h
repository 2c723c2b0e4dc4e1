#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testcluster {

// TlsMaterial: a throw-away certificate authority and one server certificate per loopback address,
// written as PEM files into a private directory for the emulator's TLS listeners and the clients
// of a test. Nothing here is a secret of any real system; the keys live only as long as the object.
// Owns the directory it created (removed with its files in the destructor). Immutable after
// Generate, so any thread may read it.
class TlsMaterial {
 public:
  // Makes a CA and, for each address, a certificate whose subject common name and IP
  // subjectAltName are that address, plus "localhost" as a DNS name. `dir` empty: a new temporary
  // directory. On failure returns null and sets *error.
  static std::unique_ptr<TlsMaterial> Generate(const std::vector<std::string>& addresses,
                                               std::string* error, const std::string& dir = "");
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }
  // PEM files of the certificate and key of one address; empty when the address has none.
  std::string cert_file(const std::string& address) const;
  std::string key_file(const std::string& address) const;

 private:
  TlsMaterial() = default;

  std::string dir_;
  bool owns_dir_ = false;
  std::string ca_file_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // address -> cert, key
};

}  // namespace testcluster
