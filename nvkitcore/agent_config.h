#pragma once

#include <opentracing/tracer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"
#include "nvconnstr/resolve.h"
#include "nvkitcore/auth_provider.h"
#include "nvkitcore/tls_settings.h"

namespace nvkitcore {

// Defaults the agent applies to fields left at zero, negative or empty.
inline constexpr std::int64_t kDefaultCompressionMinSize = 32;
inline constexpr double kDefaultCompressionMinRatio = 0.83;
inline constexpr std::chrono::seconds kDefaultHttpRedialPeriod{10};
inline constexpr std::chrono::seconds kDefaultHttpRetryDelay{10};
inline constexpr std::chrono::seconds kDefaultMcfgMaxWait{3};
inline constexpr std::chrono::milliseconds kDefaultMcfgPollPeriod{2500};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{60};
inline constexpr std::chrono::seconds kDefaultServerConnectTimeout{7};
inline constexpr std::chrono::milliseconds kDefaultNmvRetryDelay{100};
inline constexpr std::int64_t kDefaultKvPoolSize = 1;
inline constexpr std::int64_t kDefaultMaxQueueSize = 2048;

// AgentConfig is everything an agent is built from: addresses, TLS, bucket,
// credentials, switches, time-outs and sizes. Zero, negative and empty values
// mean "the agent's default" (the constants above). A plain value: copy it
// freely; not for concurrent modification.
struct AgentConfig {
  using Duration = std::chrono::nanoseconds;

  std::string UserString;                // extra text in the HELLO client name
  std::vector<std::string> MemdAddrs;    // host:port, tried in order
  std::vector<std::string> HttpAddrs;    // host:port
  std::optional<TlsSettings> TlsConfig;  // absent: plain TCP
  std::string BucketName;
  std::string NetworkType;
  AuthFunc AuthHandler;                // empty: the default handler
  std::shared_ptr<AuthProvider> Auth;  // empty: Username and Password
  bool UseMutationTokens = false;
  bool UseKvErrorMaps = false;
  bool UseEnhancedErrors = false;
  bool UseCompression = false;
  bool UseDurations = false;
  std::int64_t CompressionMinSize = 0;
  double CompressionMinRatio = 0;
  Duration HttpRedialPeriod{0};
  Duration HttpRetryDelay{0};
  Duration McfgMaxWait{0};
  Duration McfgPollPeriod{0};
  Duration ConnectTimeout{0};
  Duration ServerConnectTimeout{0};
  Duration NmvRetryDelay{0};
  std::int64_t KvPoolSize = 0;
  std::int64_t MaxQueueSize = 0;
  std::int64_t HttpMaxIdleConns = 0;
  std::int64_t HttpMaxIdleConnsPerHost = 0;
  Duration HttpIdleConnTimeout{0};
  std::shared_ptr<opentracing::Tracer> Tracer;  // empty: the no-op tracer
  bool NoRootTraceSpans = false;
  bool UseZombieLogger = false;
  Duration ZombieLoggerInterval{0};
  std::int64_t ZombieLoggerSampleSize = 0;
  std::string Username;
  std::string Password;

  // Fills this record from a connection string: addresses, TLS, bucket and
  // options. Connection-string errors come back unchanged and leave the record
  // as it was; an option that does not convert ends the call with its own
  // text, after the fields before it were already written. Unknown options
  // are ignored. The TLS options (when the scheme asks for TLS): cacertpath,
  // certpath, keypath, and tls_skip_verify, a boolean that turns the server
  // check off (the only way to do so).
  backup::utils::Error FromConnStr(
      std::string_view connstr,
      const nvconnstr::SrvResolver& resolver = nvconnstr::SystemSrvResolver());

  // A one-line dump for diagnostics; the password is written as "***".
  std::string String() const;
};

// Builds the default authentication handler of an agent from its credential
// source and bucket (the agent supplies it).
using DefaultAuthHandlerFactory =
    std::function<AuthFunc(std::shared_ptr<AuthProvider> auth, std::string bucket)>;

// A copy of `config` with credential defaults filled in: a PasswordAuthProvider
// of Username and Password when Auth is empty, then, when AuthHandler is empty,
// the handler `make_default_handler` builds for Auth and BucketName.
AgentConfig NormalizeAgentConfig(const AgentConfig& config,
                                 const DefaultAuthHandlerFactory& make_default_handler);

}  // namespace nvkitcore
