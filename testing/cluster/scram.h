// Server side of one SCRAM exchange (RFC 5802) with SHA-1, SHA-256 or SHA-512,
// as the KV service runs it over SASL auth and SASL step. One object per
// exchange, used by one connection thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testcluster {

enum class ScramHash { kSha1, kSha256, kSha512 };

// "SCRAM-SHA1", "SCRAM-SHA256", "SCRAM-SHA512" (the names the KV service lists).
std::optional<ScramHash> ScramHashOf(std::string_view mechanism);

std::string Base64Encode(std::string_view in);
std::optional<std::string> Base64Decode(std::string_view in);

class ScramServer {
 public:
  using PasswordLookup = std::function<std::optional<std::string>(std::string_view user)>;
  // salt (raw bytes) and nonce are drawn at random when empty; tests inject them.
  ScramServer(ScramHash hash, PasswordLookup lookup, int iterations, std::string salt = {},
              std::string nonce = {});

  // Takes the client-first message ("n,,n=user,r=..."); returns the
  // server-first message, or nothing when the message is malformed.
  std::optional<std::string> Start(std::string_view client_first);
  // Takes the client-final message; returns the server-final message
  // ("v=...") when the proof is right, else nothing.
  std::optional<std::string> Finish(std::string_view client_final);
  // The user named in the client-first message.
  const std::string& User() const { return user_; }

 private:
  ScramHash hash_;
  PasswordLookup lookup_;
  int iterations_;
  std::string salt_, nonce_;
  std::string user_;
  bool known_user_ = false;
  std::string password_;
  std::string client_first_bare_, server_first_, combined_nonce_, gs2_header_;
};

}  // namespace testcluster
