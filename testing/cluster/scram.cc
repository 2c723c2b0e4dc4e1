/*
 * Implements the server side of a SCRAM exchange with OpenSSL. Helpers in the unnamed namespace
 * wrap HMAC, digest, PBKDF2 and random bytes for the chosen hash, split messages into attributes
 * and unescape user names. A ScramServer gets a password lookup, iteration count and optional salt
 * and nonce. Start must run on the client-first message before Finish gets the client-final
 * message. Start stores the header, bare message, user, password and combined nonce that Finish
 * needs to rebuild the auth message, check the proof and sign the reply.
 */
#include "testing/cluster/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace testcluster {

namespace {

const EVP_MD* Md(ScramHash h) {
  switch (h) {
    case ScramHash::kSha1:
      return EVP_sha1();
    case ScramHash::kSha256:
      return EVP_sha256();
    case ScramHash::kSha512:
      return EVP_sha512();
  }
  // Reached only for a value outside the three enumerators.
  return EVP_sha1();
}

std::string Hmac(ScramHash h, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(h), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Digest(ScramHash h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, Md(h), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Pbkdf2(ScramHash h, std::string_view password, std::string_view salt, int iter) {
  // The output is one digest long: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
  std::string out(static_cast<size_t>(EVP_MD_get_size(Md(h))), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iter, Md(h), static_cast<int>(out.size()),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// "a=value" attributes of a SCRAM message, in order.
std::vector<std::pair<char, std::string>> Attributes(std::string_view msg) {
  std::vector<std::pair<char, std::string>> out;
  size_t pos = 0;
  // Looping while pos <= size makes a trailing comma or an empty message yield an empty last part,
  // which fails the check below. Any malformed part empties the whole result, so "n=u,r=ab" gives
  // {('n',"u"),('r',"ab")}.
  while (pos <= msg.size()) {
    size_t comma = msg.find(',', pos);
    if (comma == std::string_view::npos) comma = msg.size();
    std::string_view part = msg.substr(pos, comma - pos);
    if (part.size() < 2 || part[1] != '=') return {};
    out.emplace_back(part[0], std::string(part.substr(2)));
    pos = comma + 1;
  }
  return out;
}

std::optional<std::string> UnescapeUser(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
      continue;
    }
    // Only =2C and =3D are accepted; any other '=' sequence, including one cut short at the end,
    // rejects the name. i += 2 skips the two escape characters, so "a=3Db" becomes "a=b".
    if (s.substr(i, 3) == "=2C") {
      out.push_back(',');
    } else if (s.substr(i, 3) == "=3D") {
      out.push_back('=');
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<ScramHash> ScramHashOf(std::string_view m) {
  if (m == "SCRAM-SHA1") return ScramHash::kSha1;
  if (m == "SCRAM-SHA256") return ScramHash::kSha256;
  if (m == "SCRAM-SHA512") return ScramHash::kSha512;
  return std::nullopt;
}

std::string Base64Encode(std::string_view in) {
  // The buffer holds four characters per started group of three bytes plus the terminator
  // EVP_EncodeBlock writes; resize drops the terminator. For example, 5 bytes need 8 characters
  // plus 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

ScramServer::ScramServer(ScramHash hash, PasswordLookup lookup, int iterations, std::string salt,
                         std::string nonce)
    : hash_(hash),
      lookup_(std::move(lookup)),
      iterations_(iterations),
      salt_(std::move(salt)),
      nonce_(std::move(nonce)) {
  // An empty salt becomes 16 random bytes. An empty nonce becomes 18 random bytes, which encode to
  // 24 characters with no padding.
  if (salt_.empty()) salt_ = RandomBytes(16);
  if (nonce_.empty()) {
    nonce_ = Base64Encode(RandomBytes(18));
  }
}

std::optional<std::string> ScramServer::Start(std::string_view client_first) {
  // gs2-header: no channel binding ("n" or "y"), no authzid.
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first[1] != ',') {
    return std::nullopt;
  }
  // The header runs through the second comma, so "n,,n=u,r=x" splits into "n,," and "n=u,r=x".
  // Finish compares the header with the c= attribute and signs the bare part.
  size_t second = client_first.find(',', 2);
  if (second == std::string_view::npos) return std::nullopt;
  gs2_header_ = std::string(client_first.substr(0, second + 1));
  client_first_bare_ = std::string(client_first.substr(second + 1));
  auto attrs = Attributes(client_first_bare_);
  if (attrs.size() < 2 || attrs[0].first != 'n' || attrs[1].first != 'r' ||
      attrs[1].second.empty()) {
    return std::nullopt;
  }
  auto user = UnescapeUser(attrs[0].second);
  if (!user) return std::nullopt;
  user_ = *user;
  // An unknown user still gets a random password and an ordinary server-first reply. The failure
  // shows only in Finish, through known_user_.
  auto pw = lookup_(user_);
  known_user_ = pw.has_value();
  password_ = pw.value_or(RandomBytes(16));
  combined_nonce_ = attrs[1].second + nonce_;
  server_first_ =
      "r=" + combined_nonce_ + ",s=" + Base64Encode(salt_) + ",i=" + std::to_string(iterations_);
  return server_first_;
}

std::optional<std::string> ScramServer::Finish(std::string_view client_final) {
  // Finish without a successful Start fails here.
  if (server_first_.empty()) return std::nullopt;
  // The proof must be the last attribute; everything before ",p=" is the signed
  // client-final-without-proof.
  size_t p = client_final.rfind(",p=");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view without_proof = client_final.substr(0, p);
  auto attrs = Attributes(without_proof);
  if (attrs.size() < 2 || attrs[0].first != 'c' || attrs[1].first != 'r') return std::nullopt;
  if (Base64Decode(attrs[0].second) != gs2_header_) return std::nullopt;
  if (attrs[1].second != combined_nonce_) return std::nullopt;
  auto proof = Base64Decode(client_final.substr(p + 3));
  if (!proof) return std::nullopt;

  std::string salted = Pbkdf2(hash_, password_, salt_, iterations_);
  std::string client_key = Hmac(hash_, salted, "Client Key");
  std::string stored_key = Digest(hash_, client_key);
  // Both sides sign this same comma-joined text, so any change to the stored messages breaks
  // verification.
  std::string auth_message =
      client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string client_sig = Hmac(hash_, stored_key, auth_message);
  if (proof->size() != client_sig.size()) return std::nullopt;
  std::string recovered(client_sig.size(), '\0');
  // XOR of proof and client signature yields the client's key; its digest must equal stored_key
  // for the proof to hold.
  for (size_t i = 0; i < recovered.size(); ++i) recovered[i] = (*proof)[i] ^ client_sig[i];
  if (!known_user_ || Digest(hash_, recovered) != stored_key) return std::nullopt;
  std::string server_key = Hmac(hash_, salted, "Server Key");
  // The server signature lets the client check that the server derived the same salted password.
  return "v=" + Base64Encode(Hmac(hash_, server_key, auth_message));
}

}  // namespace testcluster
