/*
 * Fetches credentials from an AuthProvider and uses them to authenticate a connection through an
 * AuthClient. The provider must return exactly one credential pair. GetKvAuthCreds and
 * GetMgmtAuthCreds only set the service type and pass through to GetSingleAuthCreds.
 * MakeDefaultAuthHandler captures a provider, a bucket and a TLS flag in a handler. For each
 * connection that handler looks up the KV pair for the client's address, authenticates, and then
 * selects the bucket.
 */
#include "nvkitcore/agent_auth.h"

#include <optional>
#include <utility>

#include "nvkitcore/bootstrap.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

Result<UserPassPair> GetSingleAuthCreds(const AuthProvider& provider,
                                        const AuthCredsRequest& request) {
  auto creds = provider.Credentials(request);
  if (!creds.ok()) return creds.error();
  // An empty list and a list of several pairs are both refused, so a provider that answers per
  // endpoint has to give exactly one pair.
  if (creds->size() != 1) return ErrInvalidCredentials();
  return creds->front();
}

Result<UserPassPair> GetKvAuthCreds(const AuthProvider& provider, const std::string& endpoint) {
  return GetSingleAuthCreds(provider, AuthCredsRequest{ServiceType::kMemd, endpoint});
}

Result<UserPassPair> GetMgmtAuthCreds(const AuthProvider& provider, const std::string& endpoint) {
  return GetSingleAuthCreds(provider, AuthCredsRequest{ServiceType::kMgmt, endpoint});
}

Error SaslAuthPlain(const std::string& username, const std::string& password, AuthClient& client,
                    SyncDeadline deadline) {
  std::string payload;
  // Room for both strings plus the two separator bytes. For example, "user" and "pw" reserve 4 + 2
  // + 2 = 8.
  payload.reserve(username.size() + password.size() + 2);
  payload += '\0';
  payload += username;
  payload += '\0';
  payload += password;
  std::optional<std::string> ignored;
  return client.ExecSaslAuth("PLAIN", payload, deadline, ignored);
}

AuthFunc MakeDefaultAuthHandler(std::shared_ptr<AuthProvider> provider, std::string bucket,
                                bool tls) {
  // The handler owns its provider, bucket and flag, so every copy of the AuthFunc keeps the shared
  // provider alive.
  return [provider = std::move(provider), bucket = std::move(bucket), tls](
             AuthClient& client, SyncDeadline deadline) -> Error {
    UserPassPair creds;
    // With a null provider the lookup is skipped and the default-constructed pair goes to
    // AuthenticateMemd.
    if (provider) {
      auto pair = GetKvAuthCreds(*provider, client.Address());
      if (!pair.ok()) return pair.error();
      creds = std::move(*pair);
    }
    // An authentication error returns here, so no bucket is selected on a connection that failed
    // authentication.
    if (Error err = AuthenticateMemd(client, creds, tls, deadline)) return err;
    return SelectMemdBucket(client, bucket, deadline);
  };
}

}  // namespace nvkitcore
