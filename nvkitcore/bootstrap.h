#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/auth_provider.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/sync_client.h"
#include "nvkitcore/tls_config.h"

namespace nvkitcore {

using HelloFeature = std::uint16_t;

// The agent name the HELLO client information carries.
inline constexpr const char* kAgentName = "nvkitcore/v7.1.3";

// What a new KV connection negotiates; the agent fills it from its settings.
struct MemdBootstrapOptions {
  std::string user_string;
  bool use_kv_error_maps = false;
  bool use_mutation_tokens = false;
  bool use_compression = false;
  bool use_durations = false;
  std::chrono::milliseconds server_connect_timeout{7000};
};

// The HELLO features to request, in sending order.
std::vector<HelloFeature> HelloFeatures(const MemdBootstrapOptions& options);
// Compact JSON {"a":<agent name[ user string]>,"i":<connection id>}.
std::string HelloClientInfo(const std::string& user_string, const std::string& conn_id);
bool CheckSupportsFeature(const std::vector<HelloFeature>& features, HelloFeature code);

// Authenticates one KV connection with `creds`. Nothing is sent when both the user name and
// the password are empty. Over TLS the password goes with PLAIN; without TLS the server's
// mechanisms are listed and the strongest SCRAM it offers is used (its final signature is
// checked), PLAIN only when it offers no SCRAM or listing fails. A refused SCRAM exchange is
// ErrAuthError().
backup::utils::Error AuthenticateMemd(AuthClient& client, const UserPassPair& creds, bool tls,
                                      SyncDeadline deadline);
// Selects `bucket` when the connection negotiated bucket selection (0x08); else does nothing.
backup::utils::Error SelectMemdBucket(AuthClient& client, const std::string& bucket,
                                      SyncDeadline deadline);

// Receives the error map text a connection fetched; an error means it could not be parsed
// (logged; the dial goes on). Called on the dialling thread.
using ErrorMapSink = std::function<backup::utils::Error(const std::string& error_map_json)>;

// Everything a dial needs besides the address. `tls` empty = plain TCP.
struct MemdDialSettings {
  MemdBootstrapOptions options;
  const TlsConfig* tls = nullptr;
  std::shared_ptr<MemdClientParent> parent;
  AuthFunc init;              // may be empty: no per-connection hook
  ErrorMapSink on_error_map;  // may be empty
  // The clock of the bootstrap's deadline; empty: the steady clock. Connecting the socket
  // itself is bounded by the steady clock.
  std::shared_ptr<backup::utils::Clock> clock;
};

// Dials `address` ("host:port") and bootstraps the connection under one deadline: HELLO,
// the error map when negotiated, then the per-connection hook. A failed HELLO or error map
// only leaves features or the map out; a failed hook closes the connection and is returned.
// Runs on the caller's thread; the returned client belongs to the caller.
backup::utils::Result<std::shared_ptr<MemdClient>> DialMemdClient(const std::string& address,
                                                                  const MemdDialSettings& settings);

}  // namespace nvkitcore
