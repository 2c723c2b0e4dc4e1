#pragma once

#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace nvkitcore {

enum class ScramHash { kSha1, kSha256, kSha512 };

// The largest iteration count a server may ask the client to hash its password with.
inline constexpr long kMaxScramIterations = 1000000;

// The mechanism name a server lists for the hash ("SCRAM-SHA512", ...).
const char* ScramMechanismName(ScramHash hash);

// ScramClient runs the client side of one SCRAM exchange (without channel
// binding): first message, proof for the server's first message, and the check
// of the server's final signature, so a server that does not know the password
// cannot pass for one that does. One object per exchange, used by one thread.
class ScramClient {
 public:
  // An empty `nonce` draws 24 random bytes (base64) from the system generator; tests
  // pass a fixed one.
  ScramClient(ScramHash hash, std::string username, std::string password, std::string nonce = "");

  // "n,,n=<user>,r=<nonce>"; the user name has "=" and "," escaped.
  std::string ClientFirst() const;
  // The client's final message for the server's first message, or an error when the
  // message is malformed or its nonce does not extend ours.
  backup::utils::Result<std::string> ClientFinal(std::string_view server_first);
  // Empty when the server's final message carries the signature only a server that
  // knows the password can produce.
  backup::utils::Error VerifyServerFinal(std::string_view server_final) const;

 private:
  ScramHash hash_;
  std::string username_;
  std::string password_;
  std::string nonce_;
  std::string expected_server_signature_;
};

// The error of a SCRAM exchange that did not follow the protocol.
const backup::utils::Error& ErrScramProtocol();

}  // namespace nvkitcore
