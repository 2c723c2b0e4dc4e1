#pragma once

#include <memory>
#include <string>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/auth_provider.h"
#include "nvkitcore/sync_client.h"

namespace nvkitcore {

// The one pair `provider` gives for `request`: a provider error comes back as is, and a
// list without exactly one pair is ErrInvalidCredentials(). Any thread.
backup::utils::Result<UserPassPair> GetSingleAuthCreds(const AuthProvider& provider,
                                                       const AuthCredsRequest& request);
// The same for the KV service (`endpoint` = host:port) and the management service
// (`endpoint` = the endpoint URL).
backup::utils::Result<UserPassPair> GetKvAuthCreds(const AuthProvider& provider,
                                                   const std::string& endpoint);
backup::utils::Result<UserPassPair> GetMgmtAuthCreds(const AuthProvider& provider,
                                                     const std::string& endpoint);

// One SASL PLAIN exchange: "\0user\0password" with mechanism "PLAIN"; the server's answer
// value is ignored. No mechanism list, no further step.
backup::utils::Error SaslAuthPlain(const std::string& username, const std::string& password,
                                   AuthClient& client, SyncDeadline deadline);

// The authentication handler every KV connection of an agent runs: the connection's one
// pair of credentials (GetKvAuthCreds), authentication when the user name or the password
// is set (over TLS with PLAIN; without TLS with the strongest SCRAM the server lists,
// PLAIN only when it lists none, so the password never crosses a plain connection in clear
// text unless the server allows nothing else), then bucket selection when the server
// accepted it (even for an empty bucket name). The handler may run on several dialling
// threads at once.
AuthFunc MakeDefaultAuthHandler(std::shared_ptr<AuthProvider> provider, std::string bucket,
                                bool tls);

}  // namespace nvkitcore
