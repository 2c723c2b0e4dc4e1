// The real nvimport program fed hostile input against the cluster emulator on
// loopback. Each run ends by itself, never by a signal: bad input with status 1
// and a failure line that names the cause, the input's good documents stored
// all the same; a non-regular file in a sample folder is named in a warning.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/jsondata/zip_for_test.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "testing/cluster/test_cluster.h"
#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"
#include "testing/program/spawn_program.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

using hostile::kJsonFlags;
using testcluster::Document;
using testcluster::TestClusterOptions;
using testprogram::Outcome;

// The readers' document limit: the largest value stored (20 MiB) plus 1 MiB.
constexpr size_t kLimit = (size_t{20} << 20) + (size_t{1} << 20);

Document Doc(std::string key, std::string value) {
  Document d;
  d.key = std::move(key);
  d.value = std::move(value);
  d.flags = kJsonFlags;
  return d;
}

class NvimportHostileTest : public hostile::ToolsOnLoopbackTest {
 protected:
  void SetUp() override { StartCluster(); }

  // A new cluster with one empty bucket "beer".
  void StartCluster() {
    StopLoopback();
    TestClusterOptions options = ToolsOptions(64);
    options.spec.buckets[0].settings = {{"ramQuotaMB", 300},
                                        {"evictionPolicy", "valueOnly"},
                                        {"threadsNumber", 3},
                                        {"conflictResolutionType", "seqno"}};
    StartLoopback(std::move(options));
  }

  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    testprogram::Invocation run;
    run.exe = NVIMPORT_BIN;
    run.args = WithCluster(args);
    run.env = std::move(env);
    run.merge_stderr = true;
    return testprogram::Run(run);
  }

  // Run, with the program's peak resident memory in KiB (0 when none was reported).
  Outcome RunMeasured(const std::vector<std::string>& args, long* peak_kib) {
    testprogram::Invocation run;
    run.exe = NVIMPORT_BIN;
    run.args = WithCluster(args);
    run.merge_stderr = true;
    return testprogram::RunMeasured(run, Path("peak"), peak_kib);
  }
};

const char* kFailed = "Some errors occurred while transfering data, see logs for more details";

// A line, a list element and a CSV record over the limit (an unterminated
// quote among them) are passed over and named; the others are stored.
TEST_F(NvimportHostileTest, RecordsOverTheLimitFailTheRunAfterTheRest) {
  const std::string huge(kLimit, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string log_line;
    std::vector<Document> stored;
  };
  const std::vector<Case> cases = {
      {"lines",
       {"json", "-f", "lines", "-g", "%id%", "-d",
        "file://" + Write("in.lines", "{\"id\":\"a\"}\n[\"" + huge + "\"]\n{\"id\":\"b\"}\n")},
       "line 2 is too large to be a document: " + std::to_string(kLimit + 5) + " bytes",
       {Doc("a", "{\"id\":\"a\"}\n"), Doc("b", "{\"id\":\"b\"}\n")}},
      {"list",
       {"json", "-f", "list", "-g", "%id%", "-d",
        "file://" + Write("in.list", "[{\"id\":\"a\"},\"" + huge + "\",{\"id\":\"b\"}]")},
       "element 2 is too large to be a document: " + std::to_string(kLimit + 2) + " bytes",
       {Doc("a", "{\"id\":\"a\"}"), Doc("b", "{\"id\":\"b\"}")}},
      {"csv",
       {"csv", "-g", "%id%", "-d",
        "file://" + Write("in.csv", "id,v\na,1\nb,\"" + huge + "\"\nc,3\n")},
       "record on line 3 is too large to be a document: " + std::to_string(kLimit + 5) + " bytes",
       {Doc("a", "{\"id\":\"a\",\"v\":\"1\"}"), Doc("c", "{\"id\":\"c\",\"v\":\"3\"}")}},
      {"csv unterminated quote",
       {"csv", "-g", "%id%", "-d",
        "file://" + Write("open.csv", "id,v\na,1\nb,\"" + huge + "\nc,3\n")},
       "record on line 3 is too large to be a document: " + std::to_string(kLimit + 8) + " bytes",
       {Doc("a", "{\"id\":\"a\",\"v\":\"1\"}")}},
  };
  for (const Case& c : cases) {
    StartCluster();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-l", Path(c.name + ".log")});
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.out;
    EXPECT_NE(o.out.find(std::string(" import failed: ") + kFailed), std::string::npos)
        << c.name << ": " << o.out;
    EXPECT_NE(testprogram::ReadFile(Path(c.name + ".log")).find(c.log_line), std::string::npos)
        << c.name;
    EXPECT_EQ(Differences(c.stored), std::vector<std::string>()) << c.name;
  }
}

// A zip entry that inflates past the limit (a 20 KiB archive of 30 MiB) and
// a FIFO in a sample folder are passed over and named; the rest is stored.
TEST_F(NvimportHostileTest, SampleSetsPassOverWhatTheyCannotRead) {
  const std::string zip = Path("bomb.zip");
  ASSERT_TRUE(backup::jsondata::WriteZip(zip, {{"docs/", ""},
                                               {"docs/a.json", "{\"a\":1}"},
                                               {"docs/bomb.json", std::string(30u << 20, ' ')},
                                               {"docs/c.json", "{\"c\":1}"}}));
  Outcome o = Run({"json", "-f", "sample", "-d", zip, "-l", Path("zip.log")});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(std::string("Json import failed: ") + kFailed), std::string::npos) << o.out;
  EXPECT_NE(testprogram::ReadFile(Path("zip.log"))
                .find("entry docs/bomb.json is too large to be a document"),
            std::string::npos);
  EXPECT_EQ(Differences({Doc("a", "{\"a\":1}"), Doc("c", "{\"c\":1}")}),
            std::vector<std::string>());

  StartCluster();
  Write("folder/a.json", "{\"a\":2}");
  ASSERT_EQ(::mkfifo(Path("folder/b.json").c_str(), 0600), 0);
  o = Run({"json", "-f", "sample", "-d", Path("folder"), "-l", Path("folder.log")});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(testprogram::ReadFile(Path("folder.log"))
                .find(Path("folder/b.json") + " is not a regular file, skipping it"),
            std::string::npos);
  EXPECT_EQ(Differences({Doc("a", "{\"a\":2}")}), std::vector<std::string>());
}

// Documents whose key cannot be stored: a key field whose text is not UTF-8 (read as
// U+FFFD, both Latin-1 names below would become one key and one document would be
// lost), and keys longer than the 250 bytes a cluster stores (one of 70,000 bytes, more
// than a request can carry, was retried for three minutes and failed as a network
// error). Each fails its document at once, into the errors file as it was read; the
// others are stored and the run fails.
TEST_F(NvimportHostileTest, KeysThatCannotBeStoredFailTheirDocumentsAlone) {
  const std::string latin_a =
      "{\"id\":\"M\xFC"
      "ller\",\"v\":1}";
  const std::string latin_b =
      "{\"id\":\"M\xF6"
      "ller\",\"v\":2}";
  const std::string lone = R"({"id":"\ud800","v":3})";
  const std::string k250 = "{\"id\":\"" + std::string(247, 'a') + "\"}";
  const std::string k300 = "{\"id\":\"" + std::string(297, 'b') + "\"}";
  const std::string k70000 = "{\"id\":\"" + std::string(69997, 'c') + "\"}";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errors_file;  // empty: no errors file
    std::vector<std::string> log_lines;
    std::vector<Document> stored;
  };
  const std::vector<Case> cases = {
      {"latin-1 lines",
       {"json", "-f", "lines", "-g", "LAT:%id%", "-t", "1", "-d",
        "file://" + Write("latin.json", latin_a + "\n" + latin_b + "\n" + lone +
                                            "\n{\"id\":\"M\xC3\xBCller\",\"v\":4}\n")},
       latin_a + "\n" + latin_b + "\n" + lone,
       {"field with id holds text that is not valid UTF-8"},
       {Doc("LAT:M\xC3\xBCller", "{\"id\":\"M\xC3\xBCller\",\"v\":4}\n")}},
      {"latin-1 csv",
       {"csv", "-g", "LAT:%id%", "-d",
        "file://" + Write("latin.csv",
                          "id,v\nM\xFC"
                          "ller,1\nM\xF6"
                          "ller,2\nM\xC3\xBCller,4\n")},
       "",
       {"Unable to generate key for document"},
       {Doc("LAT:M\xC3\xBCller", "{\"id\":\"M\xC3\xBCller\",\"v\":\"4\"}")}},
      {"long keys",
       {"json", "-f", "lines", "-g", "k::%id%", "-t", "1", "-d",
        "file://" + Write("long.json", k250 + "\n" + k300 + "\n" + k70000 + "\n")},
       k300 + "\n" + k70000,
       {"Generated key is 300 bytes long, longer than the 250 bytes a key may have",
        "Generated key is 70000 bytes long, longer than the 250 bytes a key may have"},
       {Doc("k::" + std::string(247, 'a'), k250 + "\n")}},
      {"long csv key",
       {"csv", "-g", "%id%", "-d",
        "file://" + Write("long.csv", "id,v\n" + std::string(250, 'a') + ",1\n" +
                                          std::string(251, 'b') + ",2\n")},
       "",
       {"Unable to generate key for document"},
       {Doc(std::string(250, 'a'), "{\"id\":\"" + std::string(250, 'a') + "\",\"v\":\"1\"}")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCluster();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-l", Path(c.name + ".log")});
    if (!c.errors_file.empty()) args.insert(args.end(), {"-e", Path(c.name + ".errors")});
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find(std::string(" import failed: ") + kFailed), std::string::npos) << o.out;
    const std::string log = testprogram::ReadFile(Path(c.name + ".log"));
    for (const std::string& line : c.log_lines) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("network error"), std::string::npos);
    if (!c.errors_file.empty()) {
      EXPECT_EQ(testprogram::ReadFile(Path(c.name + ".errors")), c.errors_file);
    }
    EXPECT_EQ(Differences(c.stored), std::vector<std::string>());
  }
}

// A key field nested ten million levels deep (a 20 MB line) is refused for its kind
// without its tree being built: eight such lines, loaded by eight threads, stay under
// 400 MB at the peak (the tree cost 906 MB for one line, 6.6 GB for eight).
TEST_F(NvimportHostileTest, DeepKeyFieldsAreRefusedWithinBoundedMemory) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  const size_t depth = 10000000;
  const std::string deep = "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  {
    std::ofstream out(Path("deep.json"), std::ios::binary);
    out << "{\"id\":\"a\"}\n";
    for (int i = 0; i < 8; ++i) out << deep;
    out << "{\"id\":\"b\"}\n";
  }
  long peak_kib = 0;
  Outcome o = RunMeasured({"json", "-f", "lines", "-g", "%id%", "-t", "8", "-d",
                           "file://" + Path("deep.json"), "-l", Path("deep.log")},
                          &peak_kib);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(std::string("Json import failed: ") + kFailed), std::string::npos) << o.out;
  EXPECT_NE(testprogram::ReadFile(Path("deep.log")).find("Unknown type to convert: array"),
            std::string::npos);
  EXPECT_EQ(Differences({Doc("a", "{\"id\":\"a\"}\n"), Doc("b", "{\"id\":\"b\"}\n")}),
            std::vector<std::string>());
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib * 1024, 400L * 1000 * 1000) << "peak resident memory of the import, KiB";
}

// A sample set's design document or index file nested ten million levels deep (20 MB)
// is refused, named, before it is decoded: the import fails within 400 MB at the peak
// (decoding the design document cost 1.34 GB).
TEST_F(NvimportHostileTest, DeepDefinitionFilesAreRefusedWithinBoundedMemory) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  const size_t depth = 10000000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    std::string file;
    std::string content;
    std::string refused;
  } cases[] = {
      {"deep.json", "{\"_id\":\"_design/deep\",\"views\":" + deep + "}", "design document"},
      {"indexes.json", "{\"statements\":" + deep + "}", "index file"},
  };
  for (const Case& c : cases) {
    StartCluster();
    const std::string set = "sample-" + c.file;
    Write(set + "/docs/a.json", "{\"a\":1}");
    Write(set + "/design_docs/" + c.file, c.content);
    long peak_kib = 0;
    Outcome o = RunMeasured({"json", "-f", "sample", "-d", Path(set)}, &peak_kib);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(
        o.out.find("Json import failed: " + c.refused + " " + Path(set + "/design_docs/" + c.file) +
                   " is nested deeper than 10000 levels\n"),
        std::string::npos)
        << o.out;
    EXPECT_TRUE(cluster_->rest().DesignDocs("beer").empty());
    EXPECT_TRUE(cluster_->rest().Queries().empty());
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib * 1024, 400L * 1000 * 1000)
        << c.file << ": peak resident memory of the import, KiB";
  }
}

// An errors file named through a symbolic link to an existing file of mode
// 0600 is written through the link and keeps that mode.
TEST_F(NvimportHostileTest, ErrorsFileThroughALinkKeepsItsMode) {
  const std::string target = Write("kept.json", "earlier");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), Path("errors.json").c_str()), 0);
  const std::string dataset = "file://" + Write("in.lines", "{\"id\":\"a\"}\n{bad\n");
  Outcome o = Run({"json", "-f", "lines", "-g", "%id%", "-d", dataset, "-e", Path("errors.json")});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(testprogram::ReadFile(target), "{bad\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An exception that leaves a loader thread (memory running out) ends the
// program with status 1 and the failure line, not with a signal.
TEST_F(NvimportHostileTest, LoaderOutOfMemoryEndsTheRunWithAFailureLine) {
#if NV_SANITIZED
  GTEST_SKIP() << "the allocation fault is injected by preloading, which sanitizers refuse";
#endif
  // The loader copies each document's text for the write: a document of an
  // unusual length makes that copy the one allocation that fails.
  const std::string doc = "{\"id\":\"big\",\"pad\":\"" + std::string(6123, 'p') + "\"}";
  const std::string dataset = "file://" + Write("in.lines", "{\"id\":\"a\"}\n" + doc);
  Outcome o = Run(
      {"json", "-f", "lines", "-g", "%id%", "-d", dataset, "-t", "2"},
      {{"LD_PRELOAD", FAIL_ALLOC_PRELOAD}, {"NV_FAIL_ALLOC_SIZE", std::to_string(doc.size() + 1)}});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.LastLine(), "Json import failed: out of memory (in json loader)\n") << o.out;
}

// The cluster refuses the import's user every write, so its writers give up at the
// first answer, while the input, a FIFO whose writer wrote what it had and holds it
// open, never ends: the run still ends by itself with the refusal's error, without a
// line for each document never attempted. The lines read that were no JSON are logged
// and in the errors file, written out, and nothing else is.
TEST_F(NvimportHostileTest, AnImportWhoseWritersGaveUpEndsThoughItsInputWaits) {
  StopLoopback();
  TestClusterOptions options = ToolsOptions(16);
  options.spec.users[0].refused = {"write"};
  StartLoopback(std::move(options));
  struct Case {
    std::string name, head, body, bad, bad_report, failure_line;
    std::vector<std::string> args;
  };
  const std::string refused =
      " import failed: Invalid permissions for `set` API in the data service\n";
  // Whole hand-overs of the readers (1000 lines, 500 rows), so that none waits for more.
  const std::vector<Case> cases = {
      {"json",
       "",
       "{\"id\":\"k\"}\n{bad\n",
       "{bad\n",
       "looking for beginning of object key",
       "Json" + refused,
       {"json", "-f", "lines", "-g", "%id%", "-e", Path("json-errors")}},
      {"csv", "id,v\n", "k,1\nk,2\n", "", "", "CSV" + refused, {"csv", "-g", "%id%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.head;
    for (int i = 0; i < 1000; ++i) input += c.body;
    backup::utils::FifoFeeder fifo(Path(c.name + ".in"), input);
    ASSERT_TRUE(fifo.ok());
    std::vector<std::string> args = c.args;
    args.insert(args.end(),
                {"-d", "file://" + Path(c.name + ".in"), "-t", "2", "-l", Path(c.name + ".log")});
    testprogram::Invocation run;
    run.exe = NVIMPORT_BIN;
    run.args = WithCluster(args);
    testprogram::Spawned import(run, Path(c.name + ".out"));
    ASSERT_TRUE(import.started());
    EXPECT_EQ(import.Wait(backup::utils::kTestPatience), 1) << "the run waits for its input";
    const std::string out = testprogram::ReadFile(Path(c.name + ".out"));
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), c.failure_line) << out;
    const std::string log = testprogram::ReadFile(Path(c.name + ".log"));
    EXPECT_EQ(log.find("The sink is closed"), std::string::npos);
    if (!c.bad.empty()) {
      // As many as the log reports, and each the line as read (the reading may have
      // stopped before the second half was handed over).
      size_t reported = 0;
      for (size_t at = log.find(c.bad_report); at != std::string::npos;
           at = log.find(c.bad_report, at + 1)) {
        ++reported;
      }
      EXPECT_GE(reported, 1u);
      std::string bad;
      for (size_t i = 0; i < reported; ++i) bad += (i ? "\n" : "") + c.bad;
      const std::string written = testprogram::ReadFile(Path("json-errors"));
      EXPECT_TRUE(written == bad) << written.size() << " bytes written, " << bad.size()
                                  << " expected";
    }
  }
}

}  // namespace
