/*
 * Opens and bootstraps one KV connection. DialMemdClient connects, using a per-address copy of the
 * TLS settings, then sends HELLO with the features from HelloFeatures and the JSON from
 * HelloClientInfo. It stores whatever the server accepted on the client, fetches the error map
 * when 0x07 was accepted, and finally runs the per-connection hook. AuthenticateMemd and
 * SelectMemdBucket are steps a hook can run through an AuthClient, and SelectMemdBucket reads the
 * features stored here. Every step after the socket connect shares one deadline, and only a hook
 * failure closes the connection and fails the dial.
 */
#include "nvkitcore/bootstrap.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_conn.h"
#include "nvkitcore/sasl_scram.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

void AppendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Host part of "host:port" (brackets of an IPv6 host removed); false when it has no port.
bool SplitHost(const std::string& address, std::string& host) {
  // The last colon separates host from port, so "[::1]:11210" gives "[::1]" and "db1:11210" gives
  // "db1". A colon at position 0 would leave an empty host, so it is rejected.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = address.substr(0, colon);
  // An IPv6 host must be bracketed: "[::1]" is stripped to "::1". An unbracketed host that still
  // holds a colon, as in "::1:11210", is rejected.
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

// Compares the error's cause, not the outer error, so a server status wrapped in another error
// still matches.
bool IsStatus(const Error& err, const Error& status) { return ErrorCause(err).Is(status); }

Error AuthPlain(AuthClient& client, const UserPassPair& creds, SyncDeadline deadline) {
  std::string value;
  // A SASL PLAIN message with an empty authorization identity: a zero byte, the user, a zero byte,
  // the password; alice/secret becomes zero byte, "alice", zero byte, "secret".
  value += '\0';
  value += creds.Username;
  value += '\0';
  value += creds.Password;
  std::optional<std::string> response;
  return client.ExecSaslAuth("PLAIN", value, deadline, response);
}

// Logs the hint about externally authenticated users, then maps every refused SCRAM exchange to
// the same ErrAuthError().
Error ScramRefused() {
  LogWarnf(
      "SCRAM authentication was refused by the server; users authenticated externally "
      "(for example through LDAP) can only authenticate over a TLS connection");
  return ErrAuthError();
}

Error AuthScram(AuthClient& client, ScramHash hash, const UserPassPair& creds,
                SyncDeadline deadline) {
  const std::string mech = ScramMechanismName(hash);
  ScramClient scram(hash, creds.Username, creds.Password);
  std::optional<std::string> response;
  Error err = client.ExecSaslAuth(mech, scram.ClientFirst(), deadline, response);
  if (!err) {
    // A SCRAM exchange cannot end after its first message.
    LogErrorf("Server ended {} authentication after the first message", mech);
    return ErrAuthError();
  }
  // A refusal of the first message gets the TLS hint. Only an auth-continue status that carries a
  // challenge lets the exchange go on; any other error, such as a timeout, is returned unchanged.
  if (IsStatus(err, ErrAuthError())) return ScramRefused();
  if (!IsStatus(err, ErrAuthContinue()) || !response) return err;
  auto final_msg = scram.ClientFinal(*response);
  if (!final_msg.ok()) {
    LogErrorf("Invalid {} challenge from the server ({})", mech, final_msg.error().Message());
    return ErrAuthError();
  }
  // Cleared so that a missing final reply is checked as an empty string rather than as the first
  // challenge.
  response.reset();
  err = client.ExecSaslStep(mech, *final_msg, deadline, response);
  if (IsStatus(err, ErrAuthError())) return ScramRefused();
  if (err) return err;
  // A successful step alone does not prove the server knows the password; this check of the
  // server's signature does.
  if (Error bad = scram.VerifyServerFinal(response.value_or(""))) {
    LogErrorf("The server's {} signature did not verify; the server does not know the password",
              mech);
    return ErrAuthError();
  }
  return Error();
}

}  // namespace

std::vector<HelloFeature> HelloFeatures(const MemdBootstrapOptions& options) {
  // Three codes are always requested first, then each switched-on option in a fixed order. With
  // error maps and mutation tokens on, the list is 0x02 0x06 0x08 0x07 0x04.
  std::vector<HelloFeature> features{0x02, 0x06, 0x08};
  if (options.use_kv_error_maps) features.push_back(0x07);
  if (options.use_mutation_tokens) features.push_back(0x04);
  if (options.use_compression) features.push_back(0x0a);
  if (options.use_durations) features.push_back(0x0f);
  return features;
}

std::string HelloClientInfo(const std::string& user_string, const std::string& conn_id) {
  // The user string follows a space, so "nvimport 7.1" gives "nvkitcore/v7.1.3 nvimport 7.1". Both
  // values then go through JSON escaping.
  std::string agent = kAgentName;
  if (!user_string.empty()) agent += " " + user_string;
  std::string out = "{\"a\":";
  AppendJsonString(out, agent);
  out += ",\"i\":";
  AppendJsonString(out, conn_id);
  out += '}';
  return out;
}

bool CheckSupportsFeature(const std::vector<HelloFeature>& features, HelloFeature code) {
  for (HelloFeature f : features) {
    if (f == code) return true;
  }
  return false;
}

Error AuthenticateMemd(AuthClient& client, const UserPassPair& creds, bool tls,
                       SyncDeadline deadline) {
  // With no credentials at all the connection stays unauthenticated: success is returned without
  // sending any request.
  if (creds.Username.empty() && creds.Password.empty()) return Error();
  // Over TLS the mechanism list is never fetched, and PLAIN is sent straight away.
  if (tls) return AuthPlain(client, creds, deadline);
  std::vector<std::string> mechs;
  if (Error err = client.ExecSaslListMechs(deadline, mechs)) {
    // A timeout, whether it is the cause or the error itself, ends authentication because the
    // shared deadline has passed. Any other listing failure, such as an unknown command, falls
    // back to PLAIN.
    if (IsStatus(err, ErrTimeout()) || err.Is(ErrTimeout())) return err;
    LogDebugf("Failed to list SASL mechanisms ({}); using PLAIN", err.Message());
    return AuthPlain(client, creds, deadline);
  }
  static constexpr std::array<ScramHash, 3> kStrongestFirst{ScramHash::kSha512, ScramHash::kSha256,
                                                            ScramHash::kSha1};
  // The client's order wins over the server's. If "PLAIN SCRAM-SHA1 SCRAM-SHA256" is offered,
  // SHA512 is absent, so SCRAM-SHA256 is chosen ahead of the earlier-listed SCRAM-SHA1.
  for (ScramHash hash : kStrongestFirst) {
    for (const std::string& m : mechs) {
      if (m == ScramMechanismName(hash)) return AuthScram(client, hash, creds, deadline);
    }
  }
  return AuthPlain(client, creds, deadline);
}

Error SelectMemdBucket(AuthClient& client, const std::string& bucket, SyncDeadline deadline) {
  // When 0x08 was not negotiated (for example after a failed HELLO), nothing is sent and the
  // result is success.
  if (!client.SupportsFeature(0x08)) return Error();
  return client.ExecSelectBucket(bucket, deadline);
}

Result<std::shared_ptr<MemdClient>> DialMemdClient(const std::string& address,
                                                   const MemdDialSettings& settings) {
  std::shared_ptr<TlsConfig> tls;
  if (settings.tls) {
    // Only the copy is changed, so the caller's shared TLS settings never keep this address's
    // server name.
    tls = CloneTlsConfig(settings.tls);
    std::string host;
    if (SplitHost(address, host)) {
      // The host becomes the TLS server name. When the address cannot be split, the name is left
      // empty and the dial goes on.
      tls->server_name = host;
    } else {
      LogErrorf("Failed to parse address for TLS config ({})", "invalid address " + address);
      tls->server_name.clear();
    }
  }
  const std::shared_ptr<backup::utils::Clock>& clock =
      settings.clock ? settings.clock : backup::utils::Clock::Real();
  const SyncDeadline deadline = clock->Now() + settings.options.server_connect_timeout;

  // The socket connect has its own steady-clock bound, so a substituted settings clock does not
  // change how long connecting may take.
  auto conn =
      DialMemdConn(address, tls.get(),
                   std::chrono::steady_clock::now() + settings.options.server_connect_timeout);
  if (!conn.ok()) {
    LogDebugf("Failed to connect. {}", conn.error().Message());
    return conn.error();
  }
  std::shared_ptr<MemdClient> client = MemdClient::New(settings.parent, *conn);
  SyncClient sync(client, clock);
  LogDebugf("Fetching cluster client data");

  const std::vector<HelloFeature> requested = HelloFeatures(settings.options);
  const std::string info = HelloClientInfo(settings.options.user_string, client->ConnId());
  std::vector<HelloFeature> accepted;
  // A failed HELLO is not fatal. The accepted list is cleared, so the client records no features,
  // no error map is fetched and bucket selection sends nothing.
  if (Error err = sync.ExecHello(info, requested, deadline, accepted)) {
    LogDebugf("Failed to HELLO with server ({})", err.Message());
    accepted.clear();
  }
  LogDebugf("Client Features: [{}]", fmt::join(requested, " "));
  LogDebugf("Server Features: [{}]", fmt::join(accepted, " "));
  client->SetFeatures(accepted);

  if (CheckSupportsFeature(accepted, 0x07)) {
    std::string map;
    // Failures to fetch or parse the map are only logged; the sink is called only with text that
    // was actually fetched.
    if (Error err = sync.ExecGetErrorMap(1, deadline, map)) {
      LogDebugf("Failed to fetch kv error map ({})", err.Message());
    } else if (settings.on_error_map) {
      if (Error perr = settings.on_error_map(map)) {
        LogDebugf("Failed to parse kv error map ({})", perr.Message());
      }
    }
  }

  LogDebugf("Authenticating...");
  if (settings.init) {
    if (Error err = settings.init(sync, deadline)) {
      LogDebugf("Failed to authenticate. {}", err.Message());
      // A close failure is only logged, so the caller gets the hook's error rather than the close
      // error.
      if (Error cerr = client->Close()) {
        LogWarnf("Failed to close authentication client ({})", cerr.Message());
      }
      // Like a failed bootstrap, a refused login leaves no reader behind.
      client->WaitClosedFor(std::chrono::seconds(2));
      return err;
    }
  }
  // With no hook set, the connection is returned without any authentication.
  return client;
}

}  // namespace nvkitcore
