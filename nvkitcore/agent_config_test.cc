/*
 * Tests AgentConfig::FromConnStr, String and NormalizeAgentConfig. Connection strings are filled
 * through a resolver that knows only the SRV names a test registers, so no DNS is used. The cases
 * cover address lists and default ports, bootstrap_on, the accepted and refused form of each
 * option, alias order, and partial writes after a failure. They also cover TLS settings built from
 * certificate and key files written to a temporary directory at fixture set-up.
 */
#include "nvkitcore/agent_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "backup/utils/url.h"
#include "nvkitcore/certs_for_test.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

using namespace std::chrono_literals;

// No DNS in unit tests: every SRV look-up finds nothing, except the names set up.
class FakeSrv final : public nvconnstr::SrvResolver {
 public:
  // Keyed by the full look-up name, e.g. "_norvelle._tcp.cluster".
  std::map<std::string, std::vector<nvconnstr::SrvRecord>> records;
  backup::utils::Result<std::vector<nvconnstr::SrvRecord>> LookupSrv(
      std::string_view service, std::string_view proto, std::string_view name) const override {
    auto it = records.find("_" + std::string(service) + "._" + std::string(proto) + "." +
                           std::string(name));
    // The tests show that a failed look-up does not fail the fill: the host is then used as
    // written.
    if (it == records.end()) return backup::utils::NewError("no such host");
    return it->second;
  }
};

backup::utils::Error Fill(AgentConfig& config, const std::string& connstr) {
  // One resolver with no records, shared by every Fill call.
  static const FakeSrv no_srv;
  return config.FromConnStr(connstr, no_srv);
}

TEST(AgentConfigTest, AddressesBucketAndTls) {
  AgentConfig config;
  // Each host gets the default KV port 11210 and HTTP port 8091, and the path supplies the bucket.
  ASSERT_FALSE(Fill(config, "norvelle://h1,h2:11210/travel"));
  EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"h1:11210", "h2:11210"}));
  EXPECT_EQ(config.HttpAddrs, (std::vector<std::string>{"h1:8091", "h2:8091"}));
  EXPECT_EQ(config.BucketName, "travel");
  EXPECT_FALSE(config.TlsConfig);

  // With an explicit port only the KV list is built, and the HTTP list ends up empty.
  ASSERT_FALSE(Fill(config, "norvelle://[::1]:12000"));
  EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"[::1]:12000"}));
  EXPECT_TRUE(config.HttpAddrs.empty());
  EXPECT_EQ(config.BucketName, "travel");  // no bucket: the earlier one stays

  // The secure scheme switches the default KV port to 11207.
  ASSERT_FALSE(Fill(config, "norvelles://h"));
  EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"h:11207"}));
  ASSERT_TRUE(config.TlsConfig);
  // No CA given: the system's roots, verification on.
  EXPECT_TRUE(config.TlsConfig->RootCAs.empty());
  EXPECT_FALSE(config.TlsConfig->InsecureSkipVerify);
  EXPECT_TRUE(config.TlsConfig->ClientCertChain.empty());

  ASSERT_FALSE(Fill(config, "norvelle://h"));
  EXPECT_FALSE(config.TlsConfig);  // a plain scheme clears earlier TLS settings
}

TEST(AgentConfigTest, SrvTargetsBecomeAddresses) {
  FakeSrv srv;
  // SRV targets become the KV list as written, trailing dot included, and no HTTP addresses are
  // produced.
  srv.records["_norvelle._tcp.cluster"] = {{"n1.example.", 11210, 0, 0}, {"n2", 12000, 0, 0}};
  AgentConfig config;
  ASSERT_FALSE(config.FromConnStr("norvelle://cluster", srv));
  EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"n1.example.:11210", "n2:12000"}));
  EXPECT_TRUE(config.HttpAddrs.empty());
}

TEST(AgentConfigTest, ConnectionStringErrorsLeaveTheRecordAlone) {
  // Each string fails while being parsed or resolved, so the preset fields must still hold
  // afterwards.
  for (std::string bad : {"https://h", "h:9000", "norvelle://h:8091", "h/%zz"}) {
    AgentConfig config;
    config.MemdAddrs = {"keep:1"};
    config.BucketName = "keep";
    EXPECT_TRUE(Fill(config, bad)) << bad;
    EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"keep:1"}));
    EXPECT_EQ(config.BucketName, "keep");
  }
}

TEST(AgentConfigTest, BootstrapOn) {
  struct Case {
    std::string connstr;
    std::string error;
    std::vector<std::string> memd, http;
  };
  // "bootstrap_on" without "=" reads as empty text and behaves like "both". With repeated values
  // only the last one, "cccp", is checked.
  const std::vector<Case> cases = {
      {"norvelle://h?bootstrap_on=both", "", {"h:11210"}, {"h:8091"}},
      {"norvelle://h?bootstrap_on=", "", {"h:11210"}, {"h:8091"}},
      {"norvelle://h?bootstrap_on", "", {"h:11210"}, {"h:8091"}},
      {"norvelle://h?bootstrap_on=http", "", {}, {"h:8091"}},
      {"norvelle://h?bootstrap_on=mcfg", "", {"h:11210"}, {}},
      {"norvelles://h?bootstrap_on=http",
       "bootstrap_on=http but no HTTP hosts in connection string",
       {},
       {}},
      {"http://h:9000?bootstrap_on=mcfg",
       "bootstrap_on=mcfg but no MCFG/Memcached hosts in connection string",
       {},
       {}},
      {"norvelle://h?bootstrap_on=MCFG", "bootstrap_on={http,mcfg,both}", {}, {}},
      {"norvelle://h?bootstrap_on=mcfg&bootstrap_on=cccp", "bootstrap_on={http,mcfg,both}", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connstr);
    AgentConfig config;
    backup::utils::Error err = Fill(config, c.connstr);
    EXPECT_EQ(err.Message(), c.error);
    // Addresses are compared only on success, because a failed bootstrap_on returns before the
    // lists are assigned.
    if (c.error.empty()) {
      EXPECT_EQ(config.MemdAddrs, c.memd);
      EXPECT_EQ(config.HttpAddrs, c.http);
    }
  }
}

TEST(AgentConfigTest, EveryOptionAccepted) {
  AgentConfig config;
  // kv_pool_size appears twice and the last value, 3, wins. %2B4 decodes to "+4" and becomes 4, -1
  // is kept, and an explicit 0 is stored like any other value.
  ASSERT_FALSE(Fill(config,
                    "norvelle://h?config_total_timeout=1500&config_node_timeout=7000"
                    "&http_redial_period=11&http_retry_delay=12&mcfg_max_wait=13"
                    "&mcfg_poll_period=14&kv_pool_size=2&kv_pool_size=3&max_queue_size=5000"
                    "&use_kverrmaps=T&use_enhanced_errors=1&fetch_mutation_tokens=true"
                    "&compression=True&compression_min_size=64&compression_min_ratio=0.5"
                    "&server_duration=TRUE&http_max_idle_conns=-1&http_max_idle_conns_per_host=%2B4"
                    "&http_idle_conn_timeout=0&orphaned_response_logging=t"
                    "&orphaned_response_logging_interval=2000"
                    "&orphaned_response_logging_sample_size=20&network=external"
                    "&unknown_option=whatever"));
  EXPECT_EQ(config.ConnectTimeout, 1500ms);
  EXPECT_EQ(config.ServerConnectTimeout, 7s);
  EXPECT_EQ(config.HttpRedialPeriod, 11ms);
  EXPECT_EQ(config.HttpRetryDelay, 12ms);
  EXPECT_EQ(config.McfgMaxWait, 13ms);
  EXPECT_EQ(config.McfgPollPeriod, 14ms);
  EXPECT_EQ(config.KvPoolSize, 3);
  EXPECT_EQ(config.MaxQueueSize, 5000);
  EXPECT_TRUE(config.UseKvErrorMaps);
  EXPECT_TRUE(config.UseEnhancedErrors);
  EXPECT_TRUE(config.UseMutationTokens);
  EXPECT_TRUE(config.UseCompression);
  EXPECT_EQ(config.CompressionMinSize, 64);
  EXPECT_EQ(config.CompressionMinRatio, 0.5);
  EXPECT_TRUE(config.UseDurations);
  EXPECT_EQ(config.HttpMaxIdleConns, -1);
  EXPECT_EQ(config.HttpMaxIdleConnsPerHost, 4);
  EXPECT_EQ(config.HttpIdleConnTimeout, 0ms);
  EXPECT_TRUE(config.UseZombieLogger);
  EXPECT_EQ(config.ZombieLoggerInterval, 2s);
  EXPECT_EQ(config.ZombieLoggerSampleSize, 20);
  EXPECT_EQ(config.NetworkType, "external");

  // Refills the same record: only the options named here change, and network=default clears
  // NetworkType.
  ASSERT_FALSE(Fill(config, "norvelle://h?use_kverrmaps=0&network=default"));
  EXPECT_FALSE(config.UseKvErrorMaps);
  EXPECT_EQ(config.NetworkType, "");
  EXPECT_EQ(config.KvPoolSize, 3);  // absent options leave their fields
}

TEST(AgentConfigTest, LaterAliasWins) {
  // Both orders of the same four options must give the later alias's values.
  for (std::string connstr :
       {"norvelle://h?mcfg_max_wait=100&config_poll_floor_interval=200&mcfg_poll_period=300"
        "&config_poll_interval=400",
        "norvelle://h?config_poll_floor_interval=200&mcfg_max_wait=100&config_poll_interval=400"
        "&mcfg_poll_period=300"}) {
    AgentConfig config;
    ASSERT_FALSE(Fill(config, connstr));
    EXPECT_EQ(config.McfgMaxWait, 200ms);
    EXPECT_EQ(config.McfgPollPeriod, 400ms);
  }
}

TEST(AgentConfigTest, CompressionMinRatioSpecialValues) {
  AgentConfig config;
  // Special float spellings are accepted and stored as infinity and NaN.
  ASSERT_FALSE(Fill(config, "norvelle://h?compression_min_ratio=Infinity"));
  EXPECT_TRUE(std::isinf(config.CompressionMinRatio));
  ASSERT_FALSE(Fill(config, "norvelle://h?compression_min_ratio=nan"));
  EXPECT_TRUE(std::isnan(config.CompressionMinRatio));
}

TEST(AgentConfigTest, EveryOptionRefused) {
  // Empty values, values without "=", floats where integers are needed, and a bad last duplicate
  // all fail with that option's own message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"config_total_timeout=abc", "config_total_timeout option must be a number"},
      {"config_node_timeout=1.5", "config_node_timeout option must be a number"},
      {"http_redial_period=", "http redial period option must be a number"},
      {"http_retry_delay", "http retry delay option must be a number"},
      {"mcfg_max_wait=x", "mcfg max wait option must be a number"},
      {"config_poll_floor_interval=x", "config pool floor interval option must be a number"},
      {"mcfg_poll_period=x", "mcfg pool period option must be a number"},
      {"config_poll_interval=x", "config pool interval option must be a number"},
      {"kv_pool_size=two", "kv pool size option must be a number"},
      {"max_queue_size=1e3", "max queue size option must be a number"},
      {"use_kverrmaps=yes", "use_kverrmaps option must be a boolean"},
      {"use_enhanced_errors=on", "use_enhanced_errors option must be a boolean"},
      {"fetch_mutation_tokens=2", "fetch_mutation_tokens option must be a boolean"},
      {"compression=tRue", "compression option must be a boolean"},
      {"compression_min_size=1.5", "compression_min_size option must be an int"},
      {"compression_min_ratio=half", "compression_min_ratio option must be a number"},
      {"compression_min_ratio=-nan", "compression_min_ratio option must be a number"},
      {"server_duration=", "server_duration option must be a boolean"},
      {"http_max_idle_conns=x", "http max idle connections option must be a number"},
      {"http_max_idle_conns_per_host=x",
       "http max idle connections per host option must be a number"},
      {"http_idle_conn_timeout=x", "http idle connection timeout option must be a number"},
      {"orphaned_response_logging=x", "orphaned_response_logging option must be a boolean"},
      {"orphaned_response_logging_interval=x",
       "orphaned_response_logging_interval option must be a number"},
      {"orphaned_response_logging_sample_size=x",
       "orphaned_response_logging_sample_size option must be a number"},
      {"kv_pool_size=1&kv_pool_size=bad", "kv pool size option must be a number"},
  };
  for (const auto& [option, want] : cases) {
    AgentConfig config;
    // A fresh record per case; only the error text is compared.
    EXPECT_EQ(Fill(config, "norvelle://h?" + option).Message(), want) << option;
  }
}

TEST(AgentConfigTest, FailureKeepsEarlierFieldsOnly) {
  AgentConfig config;
  config.MaxQueueSize = 9;
  // kv_pool_size is refused after config_node_timeout was already applied; max_queue_size and
  // network come after the failure.
  backup::utils::Error err = Fill(
      config, "norvelle://h/b?config_node_timeout=250&kv_pool_size=bad&max_queue_size=7&network=x");
  EXPECT_EQ(err.Message(), "kv pool size option must be a number");
  EXPECT_EQ(config.ServerConnectTimeout, 250ms);  // read before the failure
  EXPECT_EQ(config.BucketName, "b");
  EXPECT_EQ(config.MemdAddrs, (std::vector<std::string>{"h:11210"}));
  EXPECT_EQ(config.MaxQueueSize, 9);  // after it: untouched
  EXPECT_EQ(config.NetworkType, "");
}

class AgentConfigTlsTest : public ::testing::Test {
 protected:
  // Two self-signed CA certificates and a client certificate made with ca_ and ca_key_. both.pem
  // puts non-PEM text before two certificates, empty.pem holds no PEM at all, and wrong.pem holds
  // the CA key, which does not belong to the client certificate.
  AgentConfigTlsTest() {
    ca_key_ = MakeKey();
    ca_ = MakeCert("root", "", ca_key_.get(), nullptr, nullptr, true);
    other_ca_key_ = MakeKey();
    other_ca_ = MakeCert("other", "", other_ca_key_.get(), nullptr, nullptr, true);
    client_key_ = MakeKey();
    client_ = MakeCert("client", "", client_key_.get(), ca_.get(), ca_key_.get(), false);
    ca_path_ = dir_.Write("ca.pem", ToPem(ca_.get()));
    both_path_ = dir_.Write("both.pem", "junk\n" + ToPem(ca_.get()) + ToPem(other_ca_.get()));
    other_path_ = dir_.Write("other.pem", ToPem(other_ca_.get()));
    empty_path_ = dir_.Write("empty.pem", "no certificates here\n");
    key_only_path_ = dir_.Write("key.pem", ToPem(client_key_.get()));
    client_path_ = dir_.Write("client.pem", ToPem(client_.get()));
    wrong_key_path_ = dir_.Write("wrong.pem", ToPem(ca_key_.get()));
  }

  AgentConfig Filled(const std::string& connstr) {
    AgentConfig config;
    backup::utils::Error err = Fill(config, connstr);
    // A failure is recorded but the record is still returned, so callers assert on TlsConfig
    // before using it.
    EXPECT_FALSE(err) << err.Message();
    return config;
  }

  TempDir dir_;
  std::shared_ptr<EVP_PKEY> ca_key_, other_ca_key_, client_key_;
  std::shared_ptr<X509> ca_, other_ca_, client_;
  std::string ca_path_, both_path_, other_path_, empty_path_, key_only_path_, client_path_,
      wrong_key_path_;
};

TEST_F(AgentConfigTlsTest, LoneCertpathNamesTheCaFile) {
  AgentConfig config = Filled("norvelles://h?certpath=" + ca_path_);
  ASSERT_TRUE(config.TlsConfig);
  ASSERT_EQ(config.TlsConfig->RootCAs.size(), 1u);
  // X509_cmp returns 0 for the same certificate.
  EXPECT_EQ(X509_cmp(config.TlsConfig->RootCAs[0].get(), ca_.get()), 0);
  EXPECT_TRUE(config.TlsConfig->ClientCertChain.empty());
  EXPECT_FALSE(config.TlsConfig->InsecureSkipVerify);
}

TEST_F(AgentConfigTlsTest, CaFilesAndKeyPair) {
  AgentConfig config =
      Filled("norvelles://h?cacertpath=" + both_path_ + "&cacertpath=" + other_path_ +
             "&certpath=" + client_path_ + "&keypath=" + key_only_path_);
  ASSERT_TRUE(config.TlsConfig);
  // Two roots from both.pem and one from other.pem make three, so the leading non-PEM text is
  // skipped.
  EXPECT_EQ(config.TlsConfig->RootCAs.size(), 3u);
  ASSERT_EQ(config.TlsConfig->ClientCertChain.size(), 1u);
  EXPECT_EQ(X509_cmp(config.TlsConfig->ClientCertChain[0].get(), client_.get()), 0);
  EXPECT_TRUE(config.TlsConfig->ClientKey);
}

TEST_F(AgentConfigTlsTest, KeypathWithoutCaTrustsSystemRoots) {
  AgentConfig config =
      Filled("norvelles://h?certpath=" + client_path_ + "&keypath=" + key_only_path_);
  ASSERT_TRUE(config.TlsConfig);
  EXPECT_TRUE(config.TlsConfig->RootCAs.empty());
  EXPECT_EQ(config.TlsConfig->ClientCertChain.size(), 1u);
}

TEST_F(AgentConfigTlsTest, SkipVerifyOnlyWhenAsked) {
  // Both accepted spellings map to the expected flag; the third call checks the refusal message.
  EXPECT_TRUE(Filled("norvelles://h?tls_skip_verify=true").TlsConfig->InsecureSkipVerify);
  EXPECT_FALSE(Filled("norvelles://h?tls_skip_verify=0").TlsConfig->InsecureSkipVerify);
  AgentConfig config;
  EXPECT_EQ(Fill(config, "norvelles://h?tls_skip_verify=please").Message(),
            "tls_skip_verify option must be a boolean");
}

TEST_F(AgentConfigTlsTest, TlsOptionsIgnoredWithoutTlsScheme) {
  // The path does not exist, yet the fill succeeds because a plain scheme never reads TLS options.
  AgentConfig config = Filled("norvelle://h?certpath=/does/not/exist");
  EXPECT_FALSE(config.TlsConfig);
}

TEST_F(AgentConfigTlsTest, EscapedCertpathWithAwkwardCharacters) {
  // Callers percent-encode the path they put after "?certpath=", so any file name works.
  std::string path = dir_.Write("ca &;+ x=%.pem", ToPem(ca_.get()));
  // QueryEscape encodes &, ;, +, = and %, so the query parser gives back the exact file name.
  AgentConfig config = Filled("norvelles://h:11207?certpath=" + backup::utils::QueryEscape(path));
  ASSERT_TRUE(config.TlsConfig);
  EXPECT_EQ(config.TlsConfig->RootCAs.size(), 1u);
}

TEST_F(AgentConfigTlsTest, Failures) {
  AgentConfig config;
  // A readable file with no certificates yields ErrInvalidCert.
  EXPECT_EQ(Fill(config, "norvelles://h?certpath=" + empty_path_), ErrInvalidCert());
  std::string missing = dir_.Path("missing.pem");
  // The message carries the path and the operating system's reason.
  EXPECT_EQ(Fill(config, "norvelles://h?certpath=" + missing).Message(),
            "open " + missing + ": No such file or directory");
  // The CA key does not match the client certificate, so loading the pair fails.
  EXPECT_EQ(Fill(config, "norvelles://h?cacertpath=" + ca_path_ + "&certpath=" + client_path_ +
                             "&keypath=" + wrong_key_path_)
                .Message(),
            "tls: private key does not match public key");
  // Without cacertpath, certpath is read as the client certificate, so the empty file fails as
  // certificate input.
  EXPECT_EQ(Fill(config, "norvelles://h?certpath=" + empty_path_ + "&keypath=" + key_only_path_)
                .Message(),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(
      Fill(config, "norvelles://h?certpath=" + client_path_ + "&keypath=" + empty_path_).Message(),
      "tls: failed to find any PEM data in key input");
}

TEST(AgentConfigStringTest, MasksThePassword) {
  AgentConfig config;
  config.Username = "admin";
  config.Password = "s3cret-pass";
  config.MemdAddrs = {"h:11210"};
  std::string text = config.String();
  // No part of the password may appear anywhere in the text.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("Password:***"), std::string::npos);
  EXPECT_NE(text.find("Username:admin"), std::string::npos);
  EXPECT_NE(text.find("MemdAddrs:[h:11210]"), std::string::npos);
}

TEST(NormalizeAgentConfigTest, FillsCredentialDefaults) {
  AgentConfig config;
  config.Username = "u";
  config.Password = "p";
  config.BucketName = "b";
  std::shared_ptr<AuthProvider> seen_auth;
  std::string seen_bucket;
  // Records what NormalizeAgentConfig passes in and returns a handler that always succeeds.
  auto factory = [&](std::shared_ptr<AuthProvider> auth, std::string bucket) -> AuthFunc {
    seen_auth = auth;
    seen_bucket = bucket;
    return
        [](AuthClient&, std::chrono::steady_clock::time_point) { return backup::utils::Error(); };
  };
  AgentConfig normalized = NormalizeAgentConfig(config, factory);
  // Normalizing works on a copy, so the input keeps its empty Auth and AuthHandler.
  EXPECT_FALSE(config.Auth);  // the caller's record is unchanged
  EXPECT_FALSE(config.AuthHandler);
  ASSERT_TRUE(normalized.Auth);
  EXPECT_TRUE(normalized.AuthHandler);
  EXPECT_EQ(seen_auth, normalized.Auth);
  EXPECT_EQ(seen_bucket, "b");
  // The built PasswordAuthProvider gives its one pair whatever service or endpoint is asked for.
  auto creds = normalized.Auth->Credentials({ServiceType::kMgmt, "http://x:8091"});
  ASSERT_TRUE(creds.ok());
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0].Username, "u");
  EXPECT_EQ((*creds)[0].Password, "p");

  AgentConfig custom = config;
  custom.Auth = std::make_shared<PasswordAuthProvider>("x", "y");
  AgentConfig normalized_custom = NormalizeAgentConfig(custom, factory);
  EXPECT_EQ(normalized_custom.Auth, custom.Auth);
  // A caller's provider is kept, and the factory is called with that same provider.
  EXPECT_EQ(seen_auth, custom.Auth);  // the default handler is bound to the caller's provider
}

}  // namespace
}  // namespace nvkitcore
