// The real nvexport program against the cluster emulator on loopback: every live JSON
// document of a bucket reaches the file, byte for byte as the output formats say, and a
// failed export says why and exits 1.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"
#include "testing/program/run_program.h"

namespace nvexport {
namespace {

namespace fs = std::filesystem;
using testcluster::BucketSpec;
using testcluster::DocState;
using testcluster::Document;
using testcluster::FaultSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;

using testprogram::ReadFile;

struct Outcome : testprogram::Outcome {
  // The result line: what follows the last log line.
  std::string ResultLine() const { return LastLine(); }
  // Keys named by "Value of key `%s` is not valid json, skipping" warnings.
  std::set<std::string> Skipped() const {
    std::set<std::string> keys;
    const std::string lead = "WARN: Value of key `", tail = "` is not valid json, skipping";
    for (size_t pos = out.find(lead); pos != std::string::npos; pos = out.find(lead, pos + 1)) {
      size_t end = out.find(tail, pos);
      if (end != std::string::npos)
        keys.insert(out.substr(pos + lead.size(), end - pos - lead.size()));
    }
    return keys;
  }
};

// A stored document and what each output form must hold for it (empty: left out).
struct Expected {
  std::string key;
  std::string list;            // list format, no key field: the stored bytes
  std::string lines;           // lines format, no key field: compacted
  std::string lines_with_key;  // lines format with --include-key "key"
};

class ExportIntegrationTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvexport_it_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    out_ = tmp_ + "/out.json";
  }
  void TearDown() override {
    StopLoopback();
    fs::remove_all(tmp_);
  }

  void StartCluster(std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(2, "beer", 16);
    BucketSpec cache;
    cache.name = "cache";
    cache.type = "memcached";
    options.spec.buckets.push_back(cache);
    options.spec.users.push_back({"alice", "secret", {}});
    options.spec.log_data_requests = false;
    if (tweak) tweak(options);
    StartLoopback(std::move(options));
  }

  // JSON objects in every shape the writers treat differently, values that are not
  // objects, binary values, deletions and an expiration, spread over every partition.
  void Preload() {
    auto add = [&](const std::string& key, const std::string& value, uint8_t datatype,
                   const std::string& list, const std::string& lines, const std::string& with_key) {
      docs_.push_back({key, value, 0x02000006, 0, datatype});
      expected_.push_back({key, list, lines, with_key});
    };
    for (int i = 0; i < 200; ++i) {
      const std::string k = "doc-" + std::to_string(i);
      const std::string v =
          "{\"n\": " + std::to_string(i) + ", \"name\": \"d" + std::to_string(i) + "\"}";
      add(k, v, 1, v, "{\"n\":" + std::to_string(i) + ",\"name\":\"d" + std::to_string(i) + "\"}",
          "{\"key\":\"" + k + "\",\"n\":" + std::to_string(i) + ",\"name\":\"d" +
              std::to_string(i) + "\"}");
    }
    add("spaced", "{ \"b\" : [1, 2],\n  \"a\" : {\"z\": true, \"y\": \"x y\"} }", 1,
        "{ \"b\" : [1, 2],\n  \"a\" : {\"z\": true, \"y\": \"x y\"} }",
        "{\"b\":[1,2],\"a\":{\"z\":true,\"y\":\"x y\"}}",
        "{\"a\":{\"y\":\"x y\",\"z\":true},\"b\":[1,2],\"key\":\"spaced\"}");
    add("marks", "{\"t\": \"<a & b>\", \"key\": \"old\"}", 1,
        "{\"t\": \"<a & b>\", \"key\": \"old\"}", "{\"t\":\"<a & b>\",\"key\":\"old\"}",
        "{\"key\":\"marks\",\"t\":\"\\u003ca \\u0026 b\\u003e\"}");
    add("big", "{\"id\": 12345678901234567891, \"f\": 1.50}", 1,
        "{\"id\": 12345678901234567891, \"f\": 1.50}", "{\"id\":12345678901234567891,\"f\":1.50}",
        "{\"f\":1.5,\"id\":12345678901234567891,\"key\":\"big\"}");
    add("nothing", "null", 1, "null", "null", "");
    add("array", "[1, 2, 3]", 1, "", "", "");
    add("text", "\"just text\"", 1, "", "", "");
    add("binary", std::string("\x00\x01\xfe\xff", 4), 0, "", "", "");
    add("number", "42", 0, "", "", "");
    // Deleted and expired documents are not written.
    for (int i = 0; i < 6; ++i) {
      Document d{"gone-" + std::to_string(i), "{\"gone\":1}", 0, 0, 1};
      d.state = DocState::kDeleted;
      docs_.push_back(d);
    }
    docs_.push_back({"expiring", "{\"e\":1}", 0, 0, 1});
    auto bucket = cluster_->cluster()->FindBucket("beer");
    bucket->Preload(docs_);
    ASSERT_TRUE(bucket->Expire("expiring"));
    std::set<int> partitions;
    for (const auto& d : bucket->Dump()) partitions.insert(d.partition);
    ASSERT_EQ(partitions.size(), 16u);
  }

  Outcome Run(const std::vector<std::string>& args) {
    testprogram::Invocation run;
    run.exe = NVEXPORT_BIN;
    run.args = args;
    return Outcome{testprogram::Run(run)};
  }

  std::vector<std::string> Export(const std::string& format, std::vector<std::string> extra = {},
                                  const std::string& bucket = "beer",
                                  const std::string& password = "secret", bool tls = false) {
    std::vector<std::string> a = {"json",   "-c",    cluster_->RestUrl(0, tls),
                                  "-u",     "alice", "-p",
                                  password, "-b",    bucket,
                                  "-f",     format,  "-o",
                                  out_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::vector<std::string> Want(std::string Expected::*field) {
    std::vector<std::string> want;
    for (const auto& e : expected_) {
      if (!(e.*field).empty()) want.push_back(e.*field);
    }
    return want;
  }

  // The lines file must be the wanted values, one per line, in some order.
  void ExpectLines(const std::vector<std::string>& want) {
    const std::string file = ReadFile(out_);
    std::vector<std::string> got;
    std::stringstream ss(file);
    for (std::string line; std::getline(ss, line, '\n');) got.push_back(line);
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file.back(), '\n');  // no line feed after the last value
    std::vector<std::string> sorted_got = got, sorted_want = want;
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_got, sorted_want);
  }

  // The list file must be "[", the wanted values in some order separated by ",\n", "]".
  void ExpectList(std::vector<std::string> want) {
    const std::string file = ReadFile(out_);
    ASSERT_GE(file.size(), 2u);
    ASSERT_EQ(file.front(), '[');
    std::vector<std::string> order;
    size_t pos = 1;
    while (!want.empty()) {
      auto it = std::find_if(want.begin(), want.end(), [&](const std::string& v) {
        if (file.compare(pos, v.size(), v) != 0) return false;
        const size_t after = pos + v.size();
        return file.compare(after, 2, ",\n") == 0 || after == file.size() - 1;
      });
      ASSERT_NE(it, want.end()) << "unexpected value at byte " << pos << ": "
                                << file.substr(pos, 60);
      order.push_back(*it);
      pos += it->size() + 2;
      want.erase(it);
    }
    std::string rebuilt = "[";
    for (size_t i = 0; i < order.size(); ++i) rebuilt += (i ? ",\n" : "") + order[i];
    rebuilt += "]";
    EXPECT_EQ(file, rebuilt);
  }

  std::string Success() { return "Json exported to `" + out_ + "` successfully\n"; }

  std::string tmp_, out_;
  std::vector<Document> docs_;
  std::vector<Expected> expected_;
};

TEST_F(ExportIntegrationTest, LinesHoldEveryLiveJsonDocumentCompacted) {
  StartCluster();
  Preload();
  Outcome o = Run(Export("lines"));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.Skipped(), (std::set<std::string>{"array", "text", "binary", "number"}));
  ExpectLines(Want(&Expected::lines));
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all, testprogram::NewFilePerms());
}

TEST_F(ExportIntegrationTest,
       ListKeepsTheStoredBytesOverSeveralConnectionSetsAndCompressedStreams) {
  StartCluster();
  Preload();
  SetFaults([](FaultSpec& f) { f.dcp_force_compression = true; });
  Outcome o = Run(Export("list", {"-t", "3"}));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.Skipped(), (std::set<std::string>{"array", "text", "binary", "number"}));
  EXPECT_EQ(o.status, 0);
  ExpectList(Want(&Expected::list));
}

TEST_F(ExportIntegrationTest, IncludeKeyReencodesEachObject) {
  StartCluster();
  Preload();
  Outcome o = Run(Export("lines", {"--include-key", "key", "-t", "2"}));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.Skipped(), (std::set<std::string>{"nothing", "array", "text", "binary", "number"}));
  EXPECT_EQ(o.status, 0);
  ExpectLines(Want(&Expected::lines_with_key));
}

TEST_F(ExportIntegrationTest, StreamsTheServerEndsEarlyAreResumedWithoutDuplicates) {
  StartCluster();
  Preload();
  SetFaults([](FaultSpec& f) { f.dcp_end_early_after = 3; });
  Outcome o = Run(Export("list", {"-t", "2", "-v"}));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("will reconnect"), std::string::npos);
  ExpectList(Want(&Expected::list));
}

// The CA file is read once, for the REST client and every change-stream
// connection: whatever its path holds, and also when a pipe gives it only once.
TEST_F(ExportIntegrationTest, OverTlsWithTheClustersCaFile) {
  StartCluster([](TestClusterOptions& o) { o.tls = true; });
  Preload();
  const std::string ca = tmp_ + "/my ca&x.pem";
  fs::copy_file(cluster_->CaFile(), ca);
  Outcome o = Run(Export("list", {"--cacert", ca, "-t", "2"}, "beer", "secret", true));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.status, 0);
  ExpectList(Want(&Expected::list));
  bool tls_kv = false;
  for (const auto& r : cluster_->cluster()->RequestLog()) tls_kv |= r.service == "kv-tls";
  EXPECT_TRUE(tls_kv);

  fs::remove(out_);
  testprogram::Invocation piped;
  piped.exe = "/bin/sh";
  piped.args = {"-c", "cat \"$0\" | \"$@\"", ca, NVEXPORT_BIN};
  for (const std::string& a :
       Export("list", {"--cacert", "/dev/stdin", "-t", "3"}, "beer", "secret", true)) {
    piped.args.push_back(a);
  }
  Outcome once{testprogram::Run(piped)};
  EXPECT_EQ(once.ResultLine(), Success());
  EXPECT_EQ(once.status, 0);
  ExpectList(Want(&Expected::list));
}

TEST_F(ExportIntegrationTest, TlsWithoutTrustedRootsNeedsNoSslVerify) {
  StartCluster([](TestClusterOptions& o) { o.tls = true; });
  Preload();
  Outcome refused = Run(Export("lines", {}, "beer", "secret", true));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.rfind("Json export failed: ", 0), 0u) << refused.out;
  Outcome o = Run(Export("lines", {"--no-ssl-verify"}, "beer", "secret", true));
  EXPECT_EQ(o.ResultLine(), Success());
  EXPECT_EQ(o.status, 0);
  ExpectLines(Want(&Expected::lines));
}

TEST_F(ExportIntegrationTest, EmptyBucketGivesAnEmptyList) {
  StartCluster();
  Outcome o = Run(Export("list"));
  EXPECT_EQ(o.out, Success());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(ReadFile(out_), "[]");
}

TEST_F(ExportIntegrationTest, RollbackFailsTheExport) {
  StartCluster();
  Preload();
  SetFaults([](FaultSpec& f) { f.dcp_rollback = true; });
  Outcome o = Run(Export("lines"));
  EXPECT_EQ(o.ResultLine(),
            "Json export failed: Some errors occurred while transfering data, see logs for more "
            "details\n");
  EXPECT_EQ(o.status, 1);
}

// A list export that fails (every partition refuses its stream; one stream
// sends a packet the export cannot take) does not close its list: the file
// cannot be read as a whole export. One that succeeds does.
TEST_F(ExportIntegrationTest, OnlyAnExportThatSucceedsClosesItsList) {
  StartCluster();
  Preload();
  struct Case {
    const char* name;
    std::function<void(FaultSpec&)> fault;
  } cases[] = {
      {"streams refused", [](FaultSpec& f) { f.dcp_rollback = true; }},
      {"a packet refused",
       [](FaultSpec& f) {
         f.dcp_malformed_key = "doc-7";
         f.dcp_malformed_kind = "oversized_body";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults([&](FaultSpec& f) {
      f = FaultSpec();
      c.fault(f);
    });
    Outcome o = Run(Export("list", {"-t", "2"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.ResultLine().rfind("Json export failed: ", 0), 0u) << o.ResultLine();
    const std::string file = ReadFile(out_);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.front(), '[');
    EXPECT_NE(file.back(), ']');
  }
  SetFaults([](FaultSpec& f) { f = FaultSpec(); });
  Outcome o = Run(Export("list", {"-t", "2"}));
  EXPECT_EQ(o.ResultLine(), Success());
  ExpectList(Want(&Expected::list));
}

// A stream packet the export cannot take (here the stored value of one document: a body
// announced as about 4 GiB, or a compressed value claiming as much) fails the export
// instead of reconnecting for ever; the log names the partition, the key and the cause.
TEST_F(ExportIntegrationTest, MalformedPacketFailsTheExportAndIsNamed) {
  StartCluster();
  Preload();
  const uint16_t vb = cluster_->cluster()->FindBucket("beer")->PartitionOf("doc-7");
  for (const char* kind : {"oversized_body", "snappy_claim"}) {
    SCOPED_TRACE(kind);
    SetFaults([&](FaultSpec& f) {
      f.dcp_malformed_key = "doc-7";
      f.dcp_malformed_kind = kind;
    });
    Outcome o = Run(Export("lines", {"-t", "2", "-v"}));
    EXPECT_EQ(o.ResultLine(),
              "Json export failed: Some errors occurred while transfering data, see logs for "
              "more details\n");
    EXPECT_EQ(o.status, 1);
    const std::string named = "(DCP) (vb " + std::to_string(vb) + ") Stream closed due to `";
    const size_t at = o.out.find(named);
    ASSERT_NE(at, std::string::npos) << o.out;
    const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
    EXPECT_NE(line.find("malformed packet"), std::string::npos) << line;
    EXPECT_NE(line.find("`doc-7`"), std::string::npos) << line;
  }
}

TEST_F(ExportIntegrationTest, MissingOrMemcachedBucket) {
  StartCluster();
  for (const char* bucket : {"nope", "cache"}) {
    Outcome o = Run(Export("lines", {}, bucket));
    EXPECT_EQ(o.out, std::string("Json export failed: Bucket `") + bucket + "` does not exist\n");
    EXPECT_EQ(o.status, 1);
  }
}

TEST_F(ExportIntegrationTest, WrongPassword) {
  StartCluster();
  std::ofstream(out_) << "an earlier export";
  Outcome o = Run(Export("lines", {}, "beer", "wrong"));
  // The bucket list is the first request: the REST client's refusal, before the file.
  EXPECT_EQ(o.out, "Json export failed: Authentication error executing \"GET " +
                       cluster_->RestUrl(0) +
                       "/pools/default/buckets\" check username and password\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(ReadFile(out_), "an earlier export");
}

}  // namespace
}  // namespace nvexport
