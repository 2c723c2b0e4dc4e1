// The real nvimport program against the cluster emulator on loopback: JSON
// lines, a JSON list, CSV and a sample set loaded into a bucket and compared
// byte for byte (key, value, flags, expiry, datatype) with the input; rejected
// documents in the errors file; bucket creation and editing; TLS with a CA file;
// and the failure lines of bad credentials and missing buckets.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/utils/temp_dir_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"
#include "testing/program/run_program.h"

namespace {

namespace fs = std::filesystem;
using testcluster::Document;
using testcluster::TestClusterOptions;

constexpr uint32_t kJsonFlags = 0x02000006;

using testprogram::Outcome;

Document Doc(std::string key, std::string value) {
  Document d;
  d.key = std::move(key);
  d.value = std::move(value);
  d.flags = kJsonFlags;
  return d;
}

class NvimportE2ETest : public testcluster::LoopbackClusterTest {
 protected:
  void StartCluster(bool tls = false) {
    TestClusterOptions options = LoopbackOptions(2, "beer", 64);
    options.tls = tls;
    options.spec.nodes[1].query = true;
    options.spec.buckets[0].settings = {{"ramQuotaMB", 300},
                                        {"evictionPolicy", "valueOnly"},
                                        {"threadsNumber", 3},
                                        {"conflictResolutionType", "seqno"}};
    options.spec.users.push_back({"admin", "password", {}});
    options.spec.log_data_requests = false;
    options.created_bucket_partitions = 64;
    StartLoopback(std::move(options));
  }

  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  std::string Read(const std::string& name) {
    return testprogram::ReadFile((dir_.path() / name).string());
  }

  // Runs nvimport with a clean environment; what it prints is captured.
  Outcome Run(const std::vector<std::string>& args) {
    testprogram::Invocation run;
    run.exe = NVIMPORT_BIN;
    run.args = args;
    run.merge_stderr = true;
    return testprogram::Run(run);
  }

  // The json sub-command with the cluster's address and credentials.
  Outcome Json(const std::string& dataset, const std::string& format,
               std::vector<std::string> extra, const std::string& bucket = "beer") {
    std::vector<std::string> args = {"json",     "-c",    cluster_->RestUrl(0),
                                     "-u",       "admin", "-p",
                                     "password", "-b",    bucket,
                                     "-d",       dataset, "-f",
                                     format};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  std::string Success(const std::string& what, const std::string& dataset) {
    return what + " `" + dataset + "` imported to `" + cluster_->RestUrl(0) + "` successfully\n";
  }

  backup::utils::TempDir dir_;
};

TEST_F(NvimportE2ETest, JsonLinesAreStoredAsRead) {
  StartCluster();
  const std::vector<std::string> lines = {
      "{\"id\":1,\"name\":\"ann\"}\n",
      "{\"id\":2,\"text\":\"caf\\u00e9 \xe2\x98\x95\",\"nested\":{\"a\":[1, 2.50, 3e2]}}\r\n",
      "  {\"id\":\"three\"}  \n",
      "{\"id\":12345678901234567893,\"big\":true}\n",
      "{\"id\":5}",  // no line end after the last document
  };
  std::string input;
  for (const auto& l : lines) input += l;
  const std::string dataset = "file://" + Write("docs.json", input);
  Outcome o = Json(dataset, "lines", {"-g", "k::%id%", "-t", "3"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Success("Json", dataset));
  EXPECT_EQ(Differences({Doc("k::1", lines[0]), Doc("k::2", lines[1]), Doc("k::three", lines[2]),
                         Doc("k::12345678901234567893", lines[3]), Doc("k::5", lines[4])}),
            std::vector<std::string>());
}

TEST_F(NvimportE2ETest, JsonListElementsAreStoredAsWritten) {
  StartCluster();
  const std::string dataset =
      "file://" +
      Write("list.json",
            "[ {\"id\":\"a\",\"v\":1},\n  {\"id\":\"b\", \"v\":[1, 2]} ,{\"id\":\"c\"}]");
  Outcome o = Json(dataset, "list", {"-g", "%id%::#MONO_INCR#", "-t", "1"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Success("Json", dataset));
  EXPECT_EQ(
      Differences({Doc("a::1", "{\"id\":\"a\",\"v\":1}"),
                   Doc("b::2", "{\"id\":\"b\", \"v\":[1, 2]}"), Doc("c::3", "{\"id\":\"c\"}")}),
      std::vector<std::string>());
}

// Two list files joined into one (what `cat a.json b.json` gives): the first list
// is stored, and the run fails naming where the second begins rather than calling
// half an import a success.
TEST_F(NvimportE2ETest, JsonListWithDataAfterItFailsTheRun) {
  StartCluster();
  const std::string dataset =
      "file://" + Write("joined.json", "[{\"id\":\"a\"}]\n[{\"id\":\"b\"}]\n");
  Outcome o = Json(dataset, "list", {"-g", "%id%", "-t", "2"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.LastLine(),
            "Json import failed: Input JSON is invalid, data after the end of the list at byte "
            "offset 13\n");
  EXPECT_EQ(Differences({Doc("a", "{\"id\":\"a\"}")}), std::vector<std::string>());
}

TEST_F(NvimportE2ETest, CsvRowsBecomeDocuments) {
  StartCluster();
  const std::string dataset =
      "file://" + Write("rows.csv", "id,name,score\n1,\"Smith, J\",4.5\n2,ann,007\n3,bob,\n");
  Outcome o = Run({"csv", "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "password", "-b", "beer",
                   "-d", dataset, "-g", "row::%id%", "--infer-types", "-t", "2"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Success("CSV", dataset));
  EXPECT_EQ(Differences({Doc("row::1", "{\"id\":1,\"name\":\"Smith, J\",\"score\":4.5}"),
                         Doc("row::2", "{\"id\":2,\"name\":\"ann\",\"score\":7}"),
                         Doc("row::3", "{\"id\":3,\"name\":\"bob\",\"score\":\"\"}")}),
            std::vector<std::string>());
}

// With types inferred, cells that spell NaN or an infinity (any case, any sign) stay
// text: their rows are stored like the others, not refused.
TEST_F(NvimportE2ETest, CsvNaNAndInfinitySpellingsStayText) {
  StartCluster();
  const std::string dataset =
      "file://" + Write("names.csv",
                        "id,name,score\n1,Nan,NaN\n2,Inf,-inf\n3,nan,+Infinity\n4,inF,0x1p3\n"
                        "5,Ann,1.5\n");
  Outcome o = Run({"csv", "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "password", "-b", "beer",
                   "-d", dataset, "-g", "row::%id%", "--infer-types"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Success("CSV", dataset));
  EXPECT_EQ(Differences({Doc("row::1", "{\"id\":1,\"name\":\"Nan\",\"score\":\"NaN\"}"),
                         Doc("row::2", "{\"id\":2,\"name\":\"Inf\",\"score\":\"-inf\"}"),
                         Doc("row::3", "{\"id\":3,\"name\":\"nan\",\"score\":\"+Infinity\"}"),
                         Doc("row::4", "{\"id\":4,\"name\":\"inF\",\"score\":\"0x1p3\"}"),
                         Doc("row::5", "{\"id\":5,\"name\":\"Ann\",\"score\":1.5}")}),
            std::vector<std::string>());
}

// A sample set into a bucket that does not exist: the bucket is created with
// the sample's default settings, its design documents stored and its index
// statements run, and its documents are keyed by file name.
TEST_F(NvimportE2ETest, SampleSetCreatesTheBucket) {
  StartCluster();
  Write("sample/docs/a.json", "{\"name\":\"a\"}");
  Write("sample/docs/b.json", "{\"name\": \"b\",\n \"n\": 1.0}\n");
  Write("sample/design_docs/indexes.json",
        "{\"statements\":[{\"statement\":\"CREATE PRIMARY INDEX ON `travel`\",\"args\":\"\"}]}");
  Write("sample/design_docs/dd.json",
        "{\"_id\":\"_design/dd\",\"language\":\"javascript\",\"views\":{\"v\":{\"map\":"
        "\"function(d){emit(d.n, 1.50)}\",\"limit\":10.0}}}");
  const std::string dataset = (dir_.path() / "sample").string();
  Outcome o = Json(dataset, "sample", {}, "travel");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, Success("Json", dataset));
  EXPECT_EQ(
      Differences({Doc("a", "{\"name\":\"a\"}"), Doc("b", "{\"name\": \"b\",\n \"n\": 1.0}\n")},
                  "travel"),
      std::vector<std::string>());
  auto spec = cluster_->cluster()->FindBucket("travel")->Spec();
  EXPECT_EQ(spec.replicas, 1);
  EXPECT_EQ(spec.settings.value("ramQuotaMB", 0), 250);
  auto queries = cluster_->rest().Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].value("statement", ""), "CREATE PRIMARY INDEX ON `travel`");
  auto ddocs = cluster_->rest().DesignDocs("travel");
  ASSERT_EQ(ddocs.size(), 1u);
  EXPECT_EQ(ddocs[0].id, "_design/dd");
  EXPECT_EQ(ddocs[0].body,
            "{\"views\":{\"v\":{\"limit\":10.0,\"map\":\"function(d){emit(d.n, 1.50)}\"}}}");
}

// What the cluster receives for a sample set's design documents, byte for byte: the
// members sorted, a repeated one keeping its last value, numbers digit for digit, HTML
// characters escaped, the language passed on only beside "spatial"; nesting up to the
// bound is passed on whole.
TEST_F(NvimportE2ETest, SampleSetDesignDocumentsReachTheClusterAsWritten) {
  StartCluster();
  const std::string deep = std::string(9998, '[') + "1.50" + std::string(9998, ']');
  Write("sample/docs/a.json", "{\"name\":\"a\"}");
  Write("sample/design_docs/a.json",
        "{\"_id\":\"_design/a\",\"language\":\"javascript\",\"views\":{\"v\":{\"map\":"
        "\"function(d){if(d.a<1&&d.b>2){emit(d.n, 1.50)}}\",\"reduce\":\"_count\"},"
        "\"b\":{\"map\":\"\\u00e9Ã©\"}, \"b\" : {\"map\": \"last\", \"z\": 1e2}}}");
  Write("sample/design_docs/b.json",
        "{\"language\":\"js\",\"_id\":\"_design/b\",\"views\":{\"x\":{}},"
        "\"spatial\":{\"p\":\"function(d){}\",\"n\":12345678901234567890}}");
  Write("sample/design_docs/c.json", "{\"_id\":\"_design/c\",\"views\":{\"d\":" + deep + "}}");
  const std::string dataset = (dir_.path() / "sample").string();
  Outcome o = Json(dataset, "sample", {});
  EXPECT_EQ(o.status, 0) << o.out;
  auto ddocs = cluster_->rest().DesignDocs("beer");
  ASSERT_EQ(ddocs.size(), 3u);
  EXPECT_EQ(ddocs[0].id, "_design/a");
  EXPECT_EQ(ddocs[0].body,
            "{\"views\":{\"b\":{\"map\":\"last\",\"z\":1e2},\"v\":{\"map\":\"function(d){if(d.a"
            "\\u003c1\\u0026\\u0026d.b\\u003e2){emit(d.n, 1.50)}}\",\"reduce\":\"_count\"}}}");
  EXPECT_EQ(ddocs[1].id, "_design/b");
  EXPECT_EQ(ddocs[1].body,
            "{\"id\":\"_design/b\",\"language\":\"js\",\"spatial\":{\"n\":12345678901234567890,"
            "\"p\":\"function(d){}\"}}");
  EXPECT_EQ(ddocs[2].id, "_design/c");
  EXPECT_EQ(ddocs[2].body, "{\"views\":{\"d\":" + deep + "}}");
}

// An existing bucket whose settings differ from the sample's is edited to match,
// keeping its memory quota.
TEST_F(NvimportE2ETest, SampleSetEditsAnExistingBucket) {
  StartCluster();
  Write("sample/a.json", "{\"x\":1}");
  const std::string dataset = (dir_.path() / "sample").string();
  Outcome o = Json(dataset, "sample", {"--verbose"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Editing bucket to conform with settings provided"), std::string::npos);
  auto spec = cluster_->cluster()->FindBucket("beer")->Spec();
  EXPECT_EQ(spec.replicas, 1);
  EXPECT_EQ(spec.settings.value("ramQuotaMB", 0), 300);
  EXPECT_EQ(Differences({Doc("a", "{\"x\":1}")}), std::vector<std::string>());
}

// Lines that are not JSON, or whose key cannot be made, go to the errors file;
// the rest is loaded and the run fails.
TEST_F(NvimportE2ETest, RejectedDocumentsGoToTheErrorsFile) {
  StartCluster();
  const std::string dataset =
      "file://" + Write("docs.json", "{\"id\":1}\nnot json\n{\"id\":3}\n{ \"other\" : 4 }\n");
  const std::string errors = (dir_.path() / "errors.json").string();
  Outcome o = Json(dataset, "lines", {"-g", "%id%", "-e", errors, "-t", "2"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.LastLine(),
            "Json import failed: Some errors occurred while transfering data, see logs for more "
            "details\n");
  EXPECT_EQ(Differences({Doc("1", "{\"id\":1}\n"), Doc("3", "{\"id\":3}\n")}),
            std::vector<std::string>());
  std::string rejected = Read("errors.json");
  // One document per line, in either order (two loader threads).
  EXPECT_TRUE(rejected == "not json\n\n{\"other\":4}" || rejected == "{\"other\":4}\nnot json\n")
      << rejected;
  EXPECT_EQ(fs::status(errors).permissions() & fs::perms::all, testprogram::NewFilePerms());
}

TEST_F(NvimportE2ETest, WrongPasswordAndMissingBucketFail) {
  StartCluster();
  const std::string dataset = "file://" + Write("docs.json", "{\"id\":1}\n");
  Outcome wrong = Run({"json", "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "nope", "-b",
                       "beer", "-d", dataset, "-f", "lines", "-g", "%id%"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.LastLine().rfind("Json import failed: Authentication error executing \"GET ", 0),
            0u)
      << wrong.out;
  EXPECT_NE(wrong.LastLine().find("\" check username and password\n"), std::string::npos);
  EXPECT_EQ(wrong.out.find("nope"), std::string::npos);

  Outcome missing = Json(dataset, "lines", {"-g", "%id%"}, "nosuch");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.LastLine(), "Json import failed: Bucket nosuch doesn't exist\n");

  Outcome csv = Run({"csv", "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "password", "-b",
                     "nosuch", "-d", "file://" + Write("r.csv", "id\n1\n"), "-g", "%id%"});
  EXPECT_EQ(csv.status, 1);
  EXPECT_EQ(csv.LastLine(), "CSV import failed: Bucket nosuch doesn't exist\n");
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 0u);
}

// Temporary failures and locked documents on the data service are retried
// until every document is stored; a data service that refuses the credentials
// fails the run.
TEST_F(NvimportE2ETest, DataServiceFaults) {
  StartCluster();
  std::string input;
  std::vector<Document> expected;
  for (int i = 0; i < 300; ++i) {
    std::string line = "{\"id\":" + std::to_string(i) + "}\n";
    input += line;
    expected.push_back(Doc("k" + std::to_string(i), line));
  }
  const std::string dataset = "file://" + Write("docs.json", input);
  auto faults = cluster_->cluster()->Faults();
  faults.tmpfail_fraction = 0.3;
  faults.locked_fraction = 0.1;
  cluster_->cluster()->SetFaults(faults);
  Outcome o = Json(dataset, "lines", {"-g", "k%id%", "-t", "4"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Differences(expected), std::vector<std::string>());

  faults = {};
  faults.refuse_auth = true;
  cluster_->cluster()->SetFaults(faults);
  Outcome refused = Json(dataset, "lines", {"-g", "other%id%"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.LastLine(), "Json import failed: authentication error\n") << refused.out;
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 300u);
}

// Over HTTPS the CA file is trusted by the REST client and by the data
// service's connections, read once for all of them (a pipe gives it once);
// without it the cluster's certificates are not trusted, unless
// --no-ssl-verify turns the checks off for both.
TEST_F(NvimportE2ETest, TlsWithCaFileOrWithoutVerification) {
  StartCluster(true);
  const std::string dataset = "file://" + Write("docs.json", "{\"id\":1}\n{\"id\":2}");
  Outcome o =
      Run({"json", "-c", cluster_->RestUrl(0, true), "-u", "admin", "-p", "password", "-b", "beer",
           "-d", dataset, "-f", "lines", "-g", "%id%", "--cacert", cluster_->CaFile()});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Differences({Doc("1", "{\"id\":1}\n"), Doc("2", "{\"id\":2}")}),
            std::vector<std::string>());
  testprogram::Invocation piped;
  piped.exe = "/bin/sh";
  piped.args = {"-c",
                "cat \"$0\" | \"$@\"",
                cluster_->CaFile(),
                NVIMPORT_BIN,
                "json",
                "-c",
                cluster_->RestUrl(0, true),
                "-u",
                "admin",
                "-p",
                "password",
                "-b",
                "beer",
                "-d",
                dataset,
                "-f",
                "lines",
                "-g",
                "piped::%id%",
                "-t",
                "3",
                "--cacert",
                "/dev/stdin"};
  piped.merge_stderr = true;
  Outcome once = testprogram::Run(piped);
  EXPECT_EQ(once.status, 0) << once.out;
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 4u);
  Outcome untrusted = Run({"json", "-c", cluster_->RestUrl(0, true), "-u", "admin", "-p",
                           "password", "-b", "beer", "-d", dataset, "-f", "lines", "-g", "%id%"});
  EXPECT_EQ(untrusted.status, 1) << untrusted.out;
  // --no-ssl-verify reaches both the REST client and the data service.
  Outcome unverified =
      Run({"json", "-c", cluster_->RestUrl(0, true), "-u", "admin", "-p", "password", "-b", "beer",
           "-d", dataset, "-f", "lines", "-g", "again::%id%", "--no-ssl-verify"});
  EXPECT_EQ(unverified.status, 0) << unverified.out;
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 6u);
}

}  // namespace
