/*
 * Client side of a SCRAM exchange, built on OpenSSL for hashing, HMAC, PBKDF2, base64 and random
 * bytes. The constructor fixes the nonce. ClientFirst sends it. ClientFinal checks the server's
 * first message, derives the salted password, builds the proof and keeps the server signature it
 * expects. VerifyServerFinal compares the server's final signature with that value. ClientFinal
 * must succeed before VerifyServerFinal, because an empty expected signature always fails the
 * check.
 */
#include "nvkitcore/sasl_scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

// Reached only for a value outside the enum, which falls back to SHA-512.
const EVP_MD* Digest(ScramHash hash) {
  switch (hash) {
    case ScramHash::kSha1:
      return EVP_sha1();
    case ScramHash::kSha256:
      return EVP_sha256();
    case ScramHash::kSha512:
      return EVP_sha512();
  }
  return EVP_sha512();
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the extra
// byte: 24 bytes give 32 characters in a 33-byte buffer. A negative count yields an empty string.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// False for text that is not canonical padded base64.
bool Unbase64(std::string_view text, std::string& out) {
  // Text whose length is not a multiple of 4 is refused up front; otherwise every 4 characters
  // decode to 3 bytes before padding is subtracted.
  if (text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  // For example, 24 characters ending in "==" decode to a count of 18, which both checks trim to
  // 16.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

// The result is the digest length for md: 20, 32 or 64 bytes.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// "a=b,c" becomes "a=3Db=2Cc". "=" and "," would otherwise end the attribute or be misread as an
// escape.
std::string EscapeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// The value of attribute `name` ("r", "s", ...) among the comma-separated attributes.
bool Attribute(std::string_view message, char name, std::string_view& value) {
  // The first part that starts with the letter and "=" wins. Because the loop runs while pos <=
  // size, the empty text and a trailing comma are still scanned as one empty part, and an empty
  // part never matches. value points into message, so it is valid only as long as message is.
  std::size_t pos = 0;
  while (pos <= message.size()) {
    std::size_t end = message.find(',', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view part = message.substr(pos, end - pos);
    if (part.size() >= 2 && part[0] == name && part[1] == '=') {
      value = part.substr(2);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Bytes of a beyond the length of b stay as they are. Here both operands are digests of the same
// length.
std::string Xor(std::string a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

}  // namespace

// Allocated once and never freed, so the reference stays valid during static destruction.
const Error& ErrScramProtocol() {
  static const Error& err = *new Error(backup::utils::NewError("invalid SCRAM exchange"));
  return err;
}

const char* ScramMechanismName(ScramHash hash) {
  switch (hash) {
    case ScramHash::kSha1:
      return "SCRAM-SHA1";
    case ScramHash::kSha256:
      return "SCRAM-SHA256";
    case ScramHash::kSha512:
      return "SCRAM-SHA512";
  }
  return "SCRAM-SHA512";
}

// An empty nonce is drawn as 24 random bytes, which base64 turns into 32 characters. A
// caller-supplied nonce is used unchanged.
ScramClient::ScramClient(ScramHash hash, std::string username, std::string password,
                         std::string nonce)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      nonce_(std::move(nonce)) {
  if (nonce_.empty()) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      // Without the system generator the exchange must not go on with a guessable nonce;
      // an empty nonce makes the server's answer fail the nonce check.
      return;
    }
    nonce_ = Base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }
}

// "n,," is the header for a client that uses no channel binding and no authorisation identity.
std::string ScramClient::ClientFirst() const {
  return "n,,n=" + EscapeName(username_) + ",r=" + nonce_;
}

Result<std::string> ScramClient::ClientFinal(std::string_view server_first) {
  std::string_view nonce, salt_text, iter_text;
  // The server's nonce must be strictly longer than ours and start with it. An empty nonce_ (the
  // generator failed) refuses every server message.
  if (nonce_.empty() || !Attribute(server_first, 'r', nonce) ||
      !Attribute(server_first, 's', salt_text) || !Attribute(server_first, 'i', iter_text) ||
      nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_) {
    return ErrScramProtocol();
  }
  std::string salt;
  if (!Unbase64(salt_text, salt) || salt.empty()) return ErrScramProtocol();
  // The count is the server's to choose, but it costs the client that many hash rounds:
  // far above what servers use, it would hold the connection's bootstrap for minutes.
  long iterations = 0;
  // Refusing once the value already exceeds the limit, before the next multiplication, keeps it
  // below 10 × 1000000 + 9, so long cannot overflow. With "99999999999999999999" the eighth digit
  // is refused, because 9999999 already exceeds the limit.
  for (char c : iter_text) {
    if (c < '0' || c > '9' || iterations > kMaxScramIterations) return ErrScramProtocol();
    iterations = iterations * 10 + (c - '0');
  }
  if (iter_text.empty() || iterations < 1 || iterations > kMaxScramIterations) {
    return ErrScramProtocol();
  }

  const EVP_MD* md = Digest(hash_);
  // The derived key is one digest long.
  std::string salted(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(salted.size()),
                        reinterpret_cast<unsigned char*>(salted.data())) != 1) {
    return ErrScramProtocol();
  }
  std::string client_key = Hmac(md, salted, "Client Key");
  std::string stored_key = Hash(md, client_key);
  // The channel-binding attribute is fixed text matching the "n,," header sent in ClientFirst.
  std::string without_proof = "c=biws,r=" + std::string(nonce);
  // substr(3) strips the "n,," header. The signed message is the bare first message, the server's
  // first message and the final message without proof, joined by commas.
  std::string auth_message =
      ClientFirst().substr(3) + "," + std::string(server_first) + "," + without_proof;
  std::string client_signature = Hmac(md, stored_key, auth_message);
  std::string proof = Xor(client_key, client_signature);
  std::string server_key = Hmac(md, salted, "Server Key");
  // Set only after every check above has passed, so VerifyServerFinal keeps failing for an
  // exchange that was refused.
  expected_server_signature_ = Hmac(md, server_key, auth_message);
  return without_proof + ",p=" + Base64(proof);
}

Error ScramClient::VerifyServerFinal(std::string_view server_final) const {
  std::string_view verifier;
  if (expected_server_signature_.empty() || !Attribute(server_final, 'v', verifier)) {
    return ErrScramProtocol();
  }
  std::string signature;
  // The length check comes first, so CRYPTO_memcmp compares equal sizes, and it takes the same
  // time wherever the bytes differ.
  if (!Unbase64(verifier, signature) || signature.size() != expected_server_signature_.size() ||
      CRYPTO_memcmp(signature.data(), expected_server_signature_.data(), signature.size()) != 0) {
    return ErrScramProtocol();
  }
  // An empty Error means the server proved it knows the password.
  return Error();
}

}  // namespace nvkitcore
