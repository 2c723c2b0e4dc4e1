/*
 * Turns a connection string into AgentConfig fields. The string is parsed and resolved through the
 * given SRV resolver, then formatted into host:port lists. bootstrap_on may drop one of the lists,
 * TLS settings are built for secure schemes, and then the duration, integer, boolean and float
 * options are read in a fixed order through OptionReader. Each reader writes its field only when
 * the option is present, and the first value that does not convert ends the fill. String renders
 * the record for logs, and NormalizeAgentConfig fills credential defaults on a copy.
 */
#include "nvkitcore/agent_config.h"

#include <fmt/format.h>

#include <functional>

#include "nvconnstr/conn_spec.h"
#include "nvkitcore/option_values.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;

// The options of a connection string as read by the configuration: the last
// value of each, an option written without "=" reading as empty text.
class OptionReader {
 public:
  // Keeps a reference to the resolved options, so the reader must not outlive the ResolvedConnSpec
  // it reads from.
  explicit OptionReader(const std::optional<nvconnstr::OptionMap>& options) : options_(options) {}

  // A repeated option yields its last value: kv_pool_size=2&kv_pool_size=3 reads "3". An entry
  // with no values counts as absent.
  std::optional<std::string> Last(const std::string& name) const {
    if (!options_) return std::nullopt;
    auto it = options_->find(name);
    if (it == options_->end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  // Points into the map, so the pointer is valid only while the options live. It returns every
  // value in order and is used where each value names a file.
  const std::vector<std::string>* All(const std::string& name) const {
    if (!options_) return nullptr;
    auto it = options_->find(name);
    if (it == options_->end() || it->second.empty()) return nullptr;
    return &it->second;
  }

  // Each reader leaves the field alone when the option is absent.
  Error Millis(const std::string& name, AgentConfig::Duration& field, const char* error) const {
    // The value is taken as milliseconds: config_total_timeout=1500 becomes 1500ms, while "1.5" or
    // an empty value fails to parse.
    if (auto value = Last(name)) {
      auto n = ParseOptionInt(*value);
      // On failure the field keeps its old value and the caller's message becomes the error text.
      if (!n) return NewError(error);
      field = MillisToDuration(*n);
    }
    return Error();
  }
  Error Int(const std::string& name, std::int64_t& field, const char* error) const {
    if (auto value = Last(name)) {
      auto n = ParseOptionInt(*value);
      if (!n) return NewError(error);
      field = *n;
    }
    return Error();
  }
  Error Bool(const std::string& name, bool& field, const char* error) const {
    if (auto value = Last(name)) {
      // The tests show T, t, 1, true, True and TRUE accepted, and yes, on, 2 and tRue refused.
      auto b = ParseOptionBool(*value);
      if (!b) return NewError(error);
      field = *b;
    }
    return Error();
  }
  Error Float(const std::string& name, double& field, const char* error) const {
    if (auto value = Last(name)) {
      // The tests show Infinity and nan accepted, and -nan refused.
      auto f = ParseOptionFloat(*value);
      if (!f) return NewError(error);
      field = *f;
    }
    return Error();
  }

 private:
  const std::optional<nvconnstr::OptionMap>& options_;
};

// TLS settings from cacertpath, certpath and keypath. A lone certpath names CA
// files (that is how the tools pass --cacert); with no CA file the system's
// roots are trusted, and tls_skip_verify alone turns the check off.
Result<TlsSettings> BuildTlsSettings(const OptionReader& options) {
  std::vector<std::string> ca_files;
  std::string cert_file;
  std::string key_file;
  // cacertpath takes priority. All its values are CA files, and certpath and keypath then name the
  // client pair.
  if (const auto* cacerts = options.All("cacertpath")) {
    ca_files = *cacerts;
    cert_file = options.Last("certpath").value_or("");
    key_file = options.Last("keypath").value_or("");
  } else if (options.All("keypath")) {
    cert_file = options.Last("certpath").value_or("");
    key_file = options.Last("keypath").value_or("");
  } else if (const auto* certs = options.All("certpath")) {
    ca_files = *certs;
  }

  TlsSettings settings;
  for (const std::string& file : ca_files) {
    // One file can add several roots. For example, a file with two certificates plus another file
    // with one gives three. A failing file ends the build with its error.
    auto certs = LoadCertPool(file);
    if (!certs.ok()) return certs.error();
    settings.RootCAs.insert(settings.RootCAs.end(), certs->begin(), certs->end());
  }
  // The client pair is loaded only when both names are non-empty; a certpath given without a
  // keypath adds no client certificate here.
  if (!cert_file.empty() && !key_file.empty()) {
    auto pair = LoadX509KeyPair(cert_file, key_file);
    if (!pair.ok()) return pair.error();
    settings.ClientCertChain = std::move(pair->chain);
    settings.ClientKey = std::move(pair->key);
  }
  // Starts false, so verification stays on unless tls_skip_verify is present and true.
  bool skip = false;
  if (Error err =
          options.Bool("tls_skip_verify", skip, "tls_skip_verify option must be a boolean")) {
    return err;
  }
  settings.InsecureSkipVerify = skip;
  return settings;
}

std::string JoinAddrs(const std::vector<std::string>& addrs) {
  // Space-separated inside brackets: {"h:11210", "h2:1"} becomes "[h:11210 h2:1]".
  return fmt::format("[{}]", fmt::join(addrs, " "));
}

}  // namespace

// Parsing and resolving come before any field is written, so their errors leave the record as it
// was.
Error AgentConfig::FromConnStr(std::string_view connstr, const nvconnstr::SrvResolver& resolver) {
  Result<nvconnstr::ConnSpec> spec = nvconnstr::Parse(connstr);
  if (!spec.ok()) return spec.error();
  Result<nvconnstr::ResolvedConnSpec> resolved = nvconnstr::Resolve(*spec, resolver);
  if (!resolved.ok()) return resolved.error();
  OptionReader options(resolved->Options);

  std::vector<std::string> http_hosts;
  std::vector<std::string> memd_hosts;
  for (const auto& host : resolved->HttpHosts) {
    http_hosts.push_back(fmt::format("{}:{}", host.Host, host.Port));
  }
  for (const auto& host : resolved->MemdHosts) {
    memd_hosts.push_back(fmt::format("{}:{}", host.Host, host.Port));
  }

  // Absent, empty and "both" keep both lists. The match is case-sensitive, so "MCFG" is refused,
  // and with repeated values only the last is checked.
  std::string bootstrap_on = options.Last("bootstrap_on").value_or("");
  if (bootstrap_on == "http") {
    memd_hosts.clear();
    // These errors return before MemdAddrs and HttpAddrs are assigned, so the previous address
    // lists survive.
    if (http_hosts.empty())
      return NewError("bootstrap_on=http but no HTTP hosts in connection string");
  } else if (bootstrap_on == "mcfg") {
    http_hosts.clear();
    if (memd_hosts.empty()) {
      return NewError("bootstrap_on=mcfg but no MCFG/Memcached hosts in connection string");
    }
  } else if (!bootstrap_on.empty() && bootstrap_on != "both") {
    return NewError("bootstrap_on={http,mcfg,both}");
  }
  MemdAddrs = std::move(memd_hosts);
  HttpAddrs = std::move(http_hosts);

  // TLS options are read only for a secure scheme. Otherwise TlsConfig is cleared, so a plain fill
  // after a TLS fill drops the earlier settings and certificate paths are never opened.
  if (resolved->UseSsl) {
    Result<TlsSettings> tls = BuildTlsSettings(options);
    if (!tls.ok()) return tls.error();
    TlsConfig = std::move(*tls);
  } else {
    TlsConfig.reset();
  }

  // An empty bucket in the string keeps the BucketName already in the record.
  if (!resolved->Bucket.empty()) BucketName = resolved->Bucket;

  // In this order, so config_poll_floor_interval wins over mcfg_max_wait and
  // config_poll_interval over mcfg_poll_period.
  const std::function<Error()> steps[] = {
      [&] {
        return options.Millis("config_total_timeout", ConnectTimeout,
                              "config_total_timeout option must be a number");
      },
      [&] {
        return options.Millis("config_node_timeout", ServerConnectTimeout,
                              "config_node_timeout option must be a number");
      },
      [&] {
        return options.Millis("http_redial_period", HttpRedialPeriod,
                              "http redial period option must be a number");
      },
      [&] {
        return options.Millis("http_retry_delay", HttpRetryDelay,
                              "http retry delay option must be a number");
      },
      [&] {
        return options.Millis("mcfg_max_wait", McfgMaxWait,
                              "mcfg max wait option must be a number");
      },
      [&] {
        // Same field as mcfg_max_wait and read after it, so mcfg_max_wait=100 with
        // config_poll_floor_interval=200 gives 200ms in either order.
        return options.Millis("config_poll_floor_interval", McfgMaxWait,
                              "config pool floor interval option must be a number");
      },
      [&] {
        return options.Millis("mcfg_poll_period", McfgPollPeriod,
                              "mcfg pool period option must be a number");
      },
      [&] {
        // Likewise, mcfg_poll_period=300 with config_poll_interval=400 gives 400ms.
        return options.Millis("config_poll_interval", McfgPollPeriod,
                              "config pool interval option must be a number");
      },
      [&] {
        // ParseOptionInt takes signs: "+4" gives 4 and "-1" stays -1, while "1e3" and "two" are
        // refused.
        return options.Int("kv_pool_size", KvPoolSize, "kv pool size option must be a number");
      },
      [&] {
        return options.Int("max_queue_size", MaxQueueSize,
                           "max queue size option must be a number");
      },
      [&] {
        return options.Bool("use_kverrmaps", UseKvErrorMaps,
                            "use_kverrmaps option must be a boolean");
      },
      [&] {
        return options.Bool("use_enhanced_errors", UseEnhancedErrors,
                            "use_enhanced_errors option must be a boolean");
      },
      [&] {
        return options.Bool("fetch_mutation_tokens", UseMutationTokens,
                            "fetch_mutation_tokens option must be a boolean");
      },
      [&] {
        return options.Bool("compression", UseCompression, "compression option must be a boolean");
      },
      [&] {
        return options.Int("compression_min_size", CompressionMinSize,
                           "compression_min_size option must be an int");
      },
      [&] {
        return options.Float("compression_min_ratio", CompressionMinRatio,
                             "compression_min_ratio option must be a number");
      },
      [&] {
        return options.Bool("server_duration", UseDurations,
                            "server_duration option must be a boolean");
      },
      [&] {
        // No range check is made here; a negative value such as -1 is stored as given.
        return options.Int("http_max_idle_conns", HttpMaxIdleConns,
                           "http max idle connections option must be a number");
      },
      [&] {
        return options.Int("http_max_idle_conns_per_host", HttpMaxIdleConnsPerHost,
                           "http max idle connections per host option must be a number");
      },
      [&] {
        return options.Millis("http_idle_conn_timeout", HttpIdleConnTimeout,
                              "http idle connection timeout option must be a number");
      },
      [&] {
        return options.Bool("orphaned_response_logging", UseZombieLogger,
                            "orphaned_response_logging option must be a boolean");
      },
      [&] {
        return options.Millis("orphaned_response_logging_interval", ZombieLoggerInterval,
                              "orphaned_response_logging_interval option must be a number");
      },
      [&] {
        return options.Int("orphaned_response_logging_sample_size", ZombieLoggerSampleSize,
                           "orphaned_response_logging_sample_size option must be a number");
      },
  };
  // Stops at the first failing step. Fields from earlier steps stay written and later ones keep
  // their old values: a bad kv_pool_size leaves config_node_timeout applied but max_queue_size and
  // network not.
  for (const auto& step : steps) {
    if (Error err = step()) return err;
  }

  // Read after every step succeeded. "default" maps to the empty string and any other value is
  // stored as is.
  if (auto network = options.Last("network")) {
    NetworkType = *network == "default" ? std::string() : *network;
  }
  return Error();
}

std::string AgentConfig::String() const {
  // Prints the raw nanosecond count: 1500ms is shown as "1500000000ns".
  auto ms = [](Duration d) { return fmt::format("{}ns", d.count()); };
  std::string tls = "none";
  if (TlsConfig) {
    // Doubled braces are literal braces in fmt. Empty RootCAs is shown as "system", otherwise as
    // the number of roots.
    tls = fmt::format("{{roots:{} clientCert:{} skipVerify:{}}}",
                      TlsConfig->RootCAs.empty() ? std::string("system")
                                                 : std::to_string(TlsConfig->RootCAs.size()),
                      TlsConfig->ClientCertChain.empty() ? "no" : "yes",
                      TlsConfig->InsecureSkipVerify);
  }
  // Callables and pointers appear only as set or none. An empty password prints as empty text, any
  // other as "***".
  return fmt::format(
      "{{UserString:{} MemdAddrs:{} HttpAddrs:{} TlsConfig:{} BucketName:{} NetworkType:{} "
      "AuthHandler:{} Auth:{} UseMutationTokens:{} UseKvErrorMaps:{} UseEnhancedErrors:{} "
      "UseCompression:{} UseDurations:{} CompressionMinSize:{} CompressionMinRatio:{} "
      "HttpRedialPeriod:{} HttpRetryDelay:{} McfgMaxWait:{} McfgPollPeriod:{} ConnectTimeout:{} "
      "ServerConnectTimeout:{} NmvRetryDelay:{} KvPoolSize:{} MaxQueueSize:{} "
      "HttpMaxIdleConns:{} HttpMaxIdleConnsPerHost:{} HttpIdleConnTimeout:{} Tracer:{} "
      "NoRootTraceSpans:{} UseZombieLogger:{} ZombieLoggerInterval:{} ZombieLoggerSampleSize:{} "
      "Username:{} Password:{}}}",
      UserString, JoinAddrs(MemdAddrs), JoinAddrs(HttpAddrs), tls, BucketName, NetworkType,
      AuthHandler ? "set" : "none", Auth ? "set" : "none", UseMutationTokens, UseKvErrorMaps,
      UseEnhancedErrors, UseCompression, UseDurations, CompressionMinSize, CompressionMinRatio,
      ms(HttpRedialPeriod), ms(HttpRetryDelay), ms(McfgMaxWait), ms(McfgPollPeriod),
      ms(ConnectTimeout), ms(ServerConnectTimeout), ms(NmvRetryDelay), KvPoolSize, MaxQueueSize,
      HttpMaxIdleConns, HttpMaxIdleConnsPerHost, ms(HttpIdleConnTimeout), Tracer ? "set" : "none",
      NoRootTraceSpans, UseZombieLogger, ms(ZombieLoggerInterval), ZombieLoggerSampleSize, Username,
      Password.empty() ? "" : "***");
}

AgentConfig NormalizeAgentConfig(const AgentConfig& config,
                                 const DefaultAuthHandlerFactory& make_default_handler) {
  // All changes go to the copy; the caller's record is never modified.
  AgentConfig out = config;
  // Auth is filled first, so the factory below receives the provider just built and not an empty
  // pointer.
  if (!out.Auth) out.Auth = std::make_shared<PasswordAuthProvider>(out.Username, out.Password);
  // With an empty factory, AuthHandler stays empty.
  if (!out.AuthHandler && make_default_handler) {
    out.AuthHandler = make_default_handler(out.Auth, out.BucketName);
  }
  return out;
}

}  // namespace nvkitcore
