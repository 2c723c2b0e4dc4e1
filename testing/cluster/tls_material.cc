/*
 * Generates throwaway TLS material for the test cluster. It makes one self-signed EC P-256 CA,
 * then one server certificate and key per distinct address, signed by the CA, all written as PEM
 * into one directory. Generate either creates a temporary directory, which the destructor deletes,
 * or uses a given one, which it leaves in place. cert_file and key_file then look the paths up by
 * address.
 */
#include "testing/cluster/tls_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

namespace testcluster {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Returns a null key when generation fails.
Pkey NewKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The context carries issuer and subject so that values such as keyid and hash can be derived.
// Returns false when OpenSSL rejects the value string, and frees the extension whether or not it
// was added.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuer (self-signed when issuer is null).
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
              bool ca, const std::string& san) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version field 2 denotes an X.509 v3 certificate, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour in the past to 30 days ahead (60·60·24·30 = 2592000 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Norvelle test cluster"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Leaf certificates are for servers only and carry the caller's subject alternative names.
    // They also point to the CA's subject key identifier, which the CA certificate gets through
    // "hash".
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san);
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return nullptr;
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Writes the certificate when one is given, otherwise the private key unencrypted; a failed
  // close also counts as failure.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::unique_ptr<TlsMaterial> TlsMaterial::Generate(const std::vector<std::string>& addresses,
                                                   std::string* error, const std::string& dir) {
  std::unique_ptr<TlsMaterial> m(new TlsMaterial());
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created path afterwards.
  if (dir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "nv-testcluster-tls-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      *error = "cannot create a temporary directory";
      return nullptr;
    }
    m->dir_ = tmpl;
    m->owns_dir_ = true;
  } else {
    std::error_code ec;
    // Errors creating a caller-given directory are ignored here; they surface when the first PEM
    // file cannot be written.
    std::filesystem::create_directories(dir, ec);
    m->dir_ = dir;
  }
  Pkey ca_key = NewKey();
  if (!ca_key) {
    *error = "cannot generate the CA key";
    return nullptr;
  }
  Cert ca = MakeCert(ca_key.get(), "Norvelle test cluster CA", nullptr, nullptr, 1, true, "");
  m->ca_file_ = m->dir_ + "/ca.pem";
  if (!ca || !WritePem(m->ca_file_, ca.get(), nullptr)) {
    *error = "cannot make the CA certificate";
    return nullptr;
  }
  // Serial 1 is the CA's, so node certificates count from 2.
  long serial = 2;
  for (const auto& address : addresses) {
    // A repeated address gets one certificate, made at its first occurrence.
    if (m->files_.count(address) != 0) continue;
    Pkey key = NewKey();
    if (!key) {
      *error = "cannot generate a node key";
      return nullptr;
    }
    Cert cert = MakeCert(key.get(), address, ca.get(), ca_key.get(), serial++, false,
                         "IP:" + address + ",DNS:localhost");
    std::string cert_path = m->dir_ + "/node-" + address + ".pem";
    std::string key_path = m->dir_ + "/node-" + address + ".key";
    if (!cert || !WritePem(cert_path, cert.get(), nullptr) ||
        !WritePem(key_path, nullptr, key.get())) {
      *error = "cannot make the certificate of " + address;
      return nullptr;
    }
    m->files_[address] = {cert_path, key_path};
  }
  return m;
}

// Only a directory created by Generate is removed, and removal errors are ignored.
TlsMaterial::~TlsMaterial() {
  if (owns_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TlsMaterial::cert_file(const std::string& address) const {
  auto it = files_.find(address);
  // An address without generated material yields an empty path.
  return it == files_.end() ? std::string() : it->second.first;
}

std::string TlsMaterial::key_file(const std::string& address) const {
  auto it = files_.find(address);
  return it == files_.end() ? std::string() : it->second.second;
}

}  // namespace testcluster
