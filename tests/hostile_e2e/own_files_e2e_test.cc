// The real programs given outputs that name their own input or each other,
// against the cluster emulator on loopback: the run is refused before any file
// is opened for writing, with status 1 and a failure line naming both paths,
// and every file is left as it was; also when a path is made to name another
// file while the run waits for the cluster.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/jsondata/zip_for_test.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "backup/utils/self_signed_pem_for_test.h"
#include "testing/program/run_program.h"
#include "testing/program/spawn_program.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

namespace fs = std::filesystem;
using hostile::kJsonFlags;
using testcluster::Document;
using testprogram::Outcome;

class OwnFilesTest : public hostile::ToolsOnLoopbackTest {
 protected:
  // Runs `exe` in the scratch folder with the cluster's flags after the
  // sub-command, under `umask`. A run that feeds on its own output would fill
  // the disk: the file size limit ends it first, and `timeout` ends one that
  // never ends.
  Outcome Run(const std::string& exe, std::vector<std::string> args,
              const std::string& umask = "022", const std::string& profile = "") const {
    const std::string shell = "cd " + testprogram::ShellQuote(dir_.path().string()) + " && umask " +
                              umask + " && ulimit -f 65536 && exec timeout -s KILL 120 \"$@\"";
    testprogram::Invocation run;
    run.exe = "/bin/sh";
    run.args = {"-c", shell, "sh"};
    for (const std::string& a : Command(exe, args, profile)) run.args.push_back(a);
    run.merge_stderr = true;
    return testprogram::Run(run);
  }

  // Starts `exe` as Run does, in the background, its output going to `output`.
  std::unique_ptr<testprogram::Spawned> Start(const std::string& exe,
                                              const std::vector<std::string>& args,
                                              const std::string& output,
                                              const std::string& profile = "") const {
    testprogram::Invocation run;
    run.exe = "/bin/sh";
    run.args = {"-c", "cd " + testprogram::ShellQuote(dir_.path().string()) + " && exec \"$@\"",
                "sh"};
    for (const std::string& a : Command(exe, args, profile)) run.args.push_back(a);
    return std::make_unique<testprogram::Spawned>(run, output);
  }

  // What a run printed and how it ended (nothing: not in time).
  struct Waited {
    std::optional<int> status;
    std::string printed;
  };

  // Runs `exe` as Start does and, once it is past its start-up checks and
  // waits for the cluster, does `meanwhile`; then lets the cluster answer.
  Waited RunWhileItWaits(const std::string& exe, const std::vector<std::string>& args,
                         const std::function<void()>& meanwhile, const std::string& profile = "") {
    backup::utils::TempDir outputs;
    const std::string out = (outputs.path() / "run.out").string();
    cluster_->rest().faults.hang = true;
    auto run = Start(exe, args, out, profile);
    Waited waited;
    if (run->started() &&
        backup::utils::Eventually([&] { return cluster_->rest().faults.held.load() > 0; })) {
      meanwhile();
    }
    cluster_->rest().faults.hang = false;
    waited.status = run->Wait(backup::utils::kTestPatience);
    waited.printed = testprogram::ReadFile(out);
    return waited;
  }

  // `exe` with the cluster's flags after the sub-command, as a user who is
  // not root: a folder of mode 000 is closed to it, whoever runs the tests.
  // With a CPU profile into `profile` when one is given.
  std::vector<std::string> Command(const std::string& exe, const std::vector<std::string>& args,
                                   const std::string& profile) const {
    std::vector<std::string> command = {"env"};
    if (!profile.empty()) command.push_back("NV_RUNTIME_PPROF=" + profile);
    if (::geteuid() == 0) {
      command.insert(command.end(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    command.push_back(exe);
    for (const std::string& a : WithCluster(args)) command.push_back(a);
    return command;
  }

  // Every entry under the scratch folder: a file's content, a link's target,
  // "dir" for a folder, each with its mode and its modification time.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string what = std::to_string(st.st_mode) + "@" + std::to_string(st.st_mtim.tv_sec) +
                         "." + std::to_string(st.st_mtim.tv_nsec) + ":";
      if (S_ISLNK(st.st_mode)) {
        what += fs::read_symlink(e.path()).string();
      } else if (S_ISDIR(st.st_mode)) {
        what += "dir";
      } else {
        what += testprogram::ReadFile(e.path().string());
      }
      out[e.path().string()] = what;
    }
    return out;
  }
};

// Each output named as the input (directly, through a link, as a hard link,
// through any spelling of the dataset's address, as a file of a sample set,
// as the CA file), as a new file where a sample
// folder's reader reads, or as another output (also one not made yet): refused, with nothing
// written, created or stored. Devices are no files to destroy: outputs there
// work, also two in one.
TEST_F(OwnFilesTest, AnOutputThatIsTheInputOrAnotherOutputIsRefusedUntouched) {
  const std::string lines = dir_.Write("x.json", "{\"id\":\"a\"}\n{bad\n{\"id\":\"b\"}\n");
  const std::string list = dir_.Write("l.json", "[{\"id\":\"a\"},{\"id\":\"b\"}]");
  const std::string csv = dir_.Write("y.csv", "id,v\na,1\nb\nc,3\n");
  const std::string doc = dir_.Write("folder/docs/a.json", "{\"a\":1}");
  dir_.Write("whole/a.json", "{\"a\":1}");
  const std::string zip = Path("s.zip");
  ASSERT_TRUE(backup::jsondata::WriteZip(zip, {{"docs/", ""}, {"docs/a.json", "{\"a\":1}"}}));
  const std::string out = dir_.Write("out.json", "an earlier export\n");
  const std::string ca = dir_.Write("ca.pem", "not a certificate\n");
  ASSERT_EQ(::symlink(lines.c_str(), Path("link-to-x").c_str()), 0);
  ASSERT_EQ(::link(list.c_str(), Path("hard-l").c_str()), 0);
  ASSERT_EQ(::symlink(Path("new.log").c_str(), Path("link-to-new").c_str()), 0);
  // "file://localhost/..." takes "localhost" for a folder of the working one.
  ASSERT_EQ(::symlink(".", Path("localhost").c_str()), 0);
  ASSERT_EQ(::symlink(zip.c_str(), Path("link.zip").c_str()), 0);
  // A document that links to a file not made yet: what creating it makes.
  dir_.Write("dangling/docs/a.json", "{\"a\":1}");
  ASSERT_EQ(::symlink("../../rej.json", Path("dangling/docs/x.json").c_str()), 0);
  FindBucket()->Preload({{"k1", "{\"k\":1}", kJsonFlags}});

  const std::string own_input = "`: a run never writes over its own input\n";
  const std::string own_output = "`: each output needs a file of its own\n";
  const std::string own_folder = "`: a run never writes into a folder it reads\n";
  struct Case {
    std::string name;
    std::string exe;
    std::vector<std::string> args;
    std::string line;
    int status = 1;
    bool line_ends_output = false;  // else the line is the whole output
  };
  const std::vector<Case> cases = {
      {"json lines, errors file is the input",
       NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + lines, "-e", lines},
       "Json import failed: --errors-log `" + lines + "` is the same file as --dataset `" + lines +
           own_input},
      {"json lines, errors file links to the input",
       NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + lines, "-e", Path("link-to-x")},
       "Json import failed: --errors-log `" + Path("link-to-x") +
           "` is the same file as --dataset `" + lines + own_input},
      {"json list, log file is a hard link of the input",
       NVIMPORT_BIN,
       {"json", "-f", "list", "-g", "%id%", "-d", "file://" + list, "-l", Path("hard-l")},
       "Json import failed: --log-file `" + Path("hard-l") + "` is the same file as --dataset `" +
           list + own_input},
      {"csv, log file is the input",
       NVIMPORT_BIN,
       {"csv", "-g", "%id%", "-d", "file://" + csv, "-l", csv},
       "CSV import failed: --log-file `" + csv + "` is the same file as --dataset `" + csv +
           own_input},
      {"json, errors file and log file one new file",
       NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + lines, "-e", Path("new.log"), "-l",
        Path("folder/../new.log")},
       "Json import failed: --log-file `" + Path("folder/../new.log") +
           "` is the same file as --errors-log `" + Path("new.log") + own_output},
      {"json list through localhost, errors file a hard link of the input",
       NVIMPORT_BIN,
       {"json", "-f", "list", "-g", "%id%", "-d", "file://localhost/l.json", "-e", Path("hard-l")},
       "Json import failed: --errors-log `" + Path("hard-l") +
           "` is the same file as --dataset `localhost/l.json" + own_input},
      {"csv spelled FILE://./, log file is the input",
       NVIMPORT_BIN,
       {"csv", "-g", "%id%", "-d", "FILE://./y.csv", "-l", csv},
       "CSV import failed: --log-file `" + csv + "` is the same file as --dataset `./y.csv" +
           own_input},
      {"sample zip through a link, log file is the archive",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", "link.zip", "-l", zip},
       "Json import failed: --log-file `" + zip + "` is the same file as --dataset `link.zip" +
           own_input},
      {"sample zip, errors file is the archive",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", zip, "-e", zip},
       "Json import failed: --errors-log `" + zip + "` is the same file as --dataset `" + zip +
           own_input},
      {"sample folder, log file is one of its documents",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", Path("folder"), "-l", doc},
       "Json import failed: --log-file `" + doc + "` is the same file as the sample file `" + doc +
           own_input},
      {"export, output and log file one file",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "-o", out, "-l", out},
       "Json export failed: --log-file `" + out + "` is the same file as --output `" + out +
           own_output},
      {"export, output through a dangling link to the new log file",
       NVEXPORT_BIN,
       {"json", "-f", "list", "-o", Path("link-to-new"), "-l", Path("new.log")},
       "Json export failed: --log-file `" + Path("new.log") + "` is the same file as --output `" +
           Path("link-to-new") + own_output},
      {"json lines, log file is the CA file",
       NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + lines, "--cacert", ca, "-l", ca},
       "Json import failed: --log-file `" + ca + "` is the same file as --cacert `" + ca +
           own_input},
      {"csv, log file is the CA file",
       NVIMPORT_BIN,
       {"csv", "-g", "%id%", "-d", "file://" + csv, "--cacert", ca, "-l", ca},
       "CSV import failed: --log-file `" + ca + "` is the same file as --cacert `" + ca +
           own_input},
      {"export, output is the CA file",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "--cacert", ca, "-o", ca},
       "Json export failed: --output `" + ca + "` is the same file as --cacert `" + ca + own_input},
      {"sample folder, new log file in its docs folder",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", Path("folder"), "-l", Path("folder/docs/new.json")},
       "Json import failed: --log-file `" + Path("folder/docs/new.json") +
           "` is in the sample folder `" + Path("folder/docs") + own_folder},
      {"sample folder, a document links to the errors file not made yet",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", "dangling", "-e", "rej.json"},
       "Json import failed: --errors-log `rej.json` is the same file as the sample file "
       "`dangling/docs/x.json" +
           own_input},
      {"sample folder read whole, new errors file at its top",
       NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", Path("whole"), "-e", Path("whole/rejected.json")},
       "Json import failed: --errors-log `" + Path("whole/rejected.json") + "` is in --dataset `" +
           Path("whole") + own_folder},
      {"json list, errors file and log file both /dev/null",
       NVIMPORT_BIN,
       {"json", "-f", "list", "-g", "%id%", "-d", "file://" + list, "-e", "/dev/null", "-l",
        "/dev/null"},
       "Json `file://" + list + "` imported to `" + cluster_->RestUrl(0) + "` successfully\n",
       0},
      {"export, output and log file both /dev/null",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "-o", "/dev/null", "-l", "/dev/null"},
       "Json exported to `/dev/null` successfully\n",
       0},
      // Standard output and standard error are one pipe here: the log's lines
      // would land among the documents.
      {"export, output and log file both the output pipe",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "-o", "/dev/stdout", "-l", "/dev/stderr"},
       "Json export failed: --log-file `/dev/stderr` is the same file as --output `/dev/stdout" +
           own_output},
      {"export, output and log file both standard output, a pipe",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "-o", "/dev/stdout", "-l", "/dev/stdout"},
       "Json export failed: --log-file `/dev/stdout` is the same file as --output `/dev/stdout" +
           own_output},
      {"export, output on the pipe and the log in a file",
       NVEXPORT_BIN,
       {"json", "-f", "lines", "-o", "/dev/stdout", "-l", "/dev/null"},
       "Json exported to `/dev/stdout` successfully\n",
       0,
       true},
  };
  const std::map<std::string, std::string> before = Snapshot();
  for (const Case& c : cases) {
    Outcome o = Run(c.exe, c.args);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.out;
    if (c.line_ends_output) {
      ASSERT_GE(o.out.size(), c.line.size()) << c.name << ": " << o.out;
      EXPECT_EQ(o.out.substr(o.out.size() - c.line.size()), c.line) << c.name;
      EXPECT_NE(o.out.find("{\"k\":1}\n"), std::string::npos) << c.name << ": " << o.out;
    } else {
      EXPECT_EQ(o.out, c.line) << c.name;
    }
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  EXPECT_EQ(Differences({{"k1", "{\"k\":1}", kJsonFlags},
                         {"a", "{\"id\":\"a\"}", kJsonFlags},
                         {"b", "{\"id\":\"b\"}", kJsonFlags}}),
            std::vector<std::string>());
}

// An input the run cannot open (an address its reader refuses, a file or
// sample set that is not there, a folder given as a file, an archive that is
// none, a CA file larger than any bundle) is refused before any output is
// opened, with the reader's own error, printed and not logged; and the input
// that opens is compared with the outputs as the file opened, whatever the
// spelling of its address. The errors file and the log that were there keep
// their bytes, no file is created, and every other file is left as it was.
TEST_F(OwnFilesTest, ARefusedDatasetAddressLeavesEveryFileAsItWas) {
  const std::string json = "{\"id\":\"a\"}\n";
  const std::string csv = "id,v\na,1\n";
  const std::string earlier = "earlier\n";
  // The same files afresh for each case, so that no case sees another's damage.
  auto fixture = [&] {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    dir_.Write("in.json", json);
    dir_.Write("in.csv", csv);
    dir_.Write("file:/in.json", json);
    // What "file:data.json" without its first seven characters names.
    dir_.Write("ta.json", json);
    dir_.Write("errors.json", earlier);
    dir_.Write("run.log", earlier);
    dir_.Write("folder/docs/a.json", "{\"a\":1}");
    dir_.Write("bad.zip", json);
    dir_.Write("big.pem", std::string(4 * 1024 * 1024 + 1, 'x'));
    // "file://localhost/..." takes "localhost" for a folder of the working one.
    ASSERT_EQ(::symlink(".", Path("localhost").c_str()), 0);
  };
  const std::string abs_json = Path("in.json");
  const std::string abs_csv = Path("in.csv");
  const std::string errors = Path("errors.json");
  const std::string scheme_error = "Invalid scheme error for `";
  const std::string own_input = "`: a run never writes over its own input\n";
  const std::string missing = ": no such file or directory\n";
  const std::vector<std::string> lines = {"json", "-f", "lines", "-g", "%id%"};
  const std::vector<std::string> list = {"json", "-f", "list", "-g", "%id%"};
  const std::vector<std::string> csv_run = {"csv", "-g", "%id%"};
  const std::vector<std::string> sample = {"json", "-f", "sample"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string exe = NVIMPORT_BIN;
  };
  const std::vector<Case> cases = {
      {with(lines, {"-d", "in.json", "-e", "in.json"}),
       "Json import failed: " + scheme_error + "in.json`, expected file://\n"},
      {with(lines, {"-d", "in.json", "-l", "in.json"}),
       "Json import failed: " + scheme_error + "in.json`, expected file://\n"},
      {with(list, {"-d", "in.json", "-e", "in.json", "-l", "in.json"}),
       "Json import failed: " + scheme_error + "in.json`, expected file://\n"},
      {with(lines, {"-d", abs_json, "-e", abs_json}),
       "Json import failed: " + scheme_error + abs_json + "`, expected file://\n"},
      {with(lines, {"-d", "file://in%2Ejson", "-e", "in.json"}),
       "Json import failed: parse \"file://in%2Ejson\": invalid URL escape \"%2E\"\n"},
      {with(lines, {"-d", "FILE://in%2Ejson", "-l", "in.json"}),
       "Json import failed: parse \"FILE://in%2Ejson\": invalid URL escape \"%2E\"\n"},
      {with(csv_run, {"-d", "in.csv", "-l", "in.csv"}),
       "CSV import failed: " + scheme_error + "in.csv`, expected file://\n"},
      {with(csv_run, {"-d", abs_csv, "-l", abs_csv}),
       "CSV import failed: " + scheme_error + abs_csv + "`, expected file://\n"},
      {with(csv_run, {"-d", "file://in%2Ecsv", "-l", "in.csv"}),
       "CSV import failed: parse \"file://in%2Ecsv\": invalid URL escape \"%2E\"\n"},
      // The scheme file without "//": the path would be the address less seven characters.
      {with(lines, {"-d", "file:data.json", "-e", "errors.json"}),
       "Json import failed: " + scheme_error + "file:data.json`, expected file://\n"},
      {with(list, {"-d", "file:" + abs_json, "-e", abs_json}),
       "Json import failed: " + scheme_error + "file:" + abs_json + "`, expected file://\n"},
      {with(csv_run, {"-d", "FILE:in.csv", "-l", "run.log"}),
       "CSV import failed: " + scheme_error + "FILE:in.csv`, expected file://\n"},
      // Addresses that open no file: the path is the address less its first
      // seven characters, escapes, queries and fragments included.
      {with(lines, {"-d", "file://localhost" + abs_json, "-e", abs_json, "-l", "run.log"}),
       "Json import failed: open localhost" + abs_json + missing},
      {with(list, {"-d", "file://127.0.0.1" + abs_json, "-l", abs_json}),
       "Json import failed: open 127.0.0.1" + abs_json + missing},
      {with(lines, {"-d", "file://" + Path("in%2Ejson"), "-e", abs_json}),
       "Json import failed: open " + Path("in%2Ejson") + missing},
      {with(lines, {"-d", "file://" + Path("in%20x.json"), "-e", errors, "-l", "run.log"}),
       "Json import failed: open " + Path("in%20x.json") + missing},
      {with(list, {"-d", "file://" + abs_json + "?x=1", "-e", abs_json}),
       "Json import failed: open " + abs_json + "?x=1" + missing},
      {with(csv_run, {"-d", "File://" + Path("in%2Ecsv"), "-l", "in.csv"}),
       "CSV import failed: open " + Path("in%2Ecsv") + missing},
      {with(csv_run, {"-d", "file://" + abs_csv + "#frag", "-l", abs_csv}),
       "CSV import failed: open " + abs_csv + "#frag" + missing},
      {with(lines, {"-d", "file://" + Path("missing.json"), "-e", "errors.json", "-l", "new.log"}),
       "Json import failed: open " + Path("missing.json") + missing},
      {with(csv_run, {"-d", "file://missing.csv", "-l", "run.log"}),
       "CSV import failed: open missing.csv" + missing},
      // A folder opens, but is no file of lines, of a list or of rows.
      {with(lines, {"-d", "file://" + Path("folder"), "-e", "errors.json", "-l", "new.log"}),
       "Json import failed: read " + Path("folder") + ": is a directory\n"},
      {with(csv_run, {"-d", "file://folder", "-l", "run.log"}),
       "CSV import failed: read folder: is a directory\n"},
      // The file opened is the output, however the address spells it.
      {with(lines, {"-d", "file://localhost/in.json", "-e", abs_json}),
       "Json import failed: --errors-log `" + abs_json +
           "` is the same file as --dataset `localhost/in.json" + own_input},
      {with(csv_run, {"-d", "file://localhost/in.csv", "-l", abs_csv}),
       "CSV import failed: --log-file `" + abs_csv + "` is the same file as --dataset `" +
           "localhost/in.csv" + own_input},
      {with(lines, {"-d", "file://file:/in.json", "-e", "file:/in.json"}),
       "Json import failed: --errors-log `file:/in.json` is the same file as --dataset "
       "`file:/in.json" +
           own_input},
      // Sample sets that are not there, or not archives.
      {with(sample, {"-d", "missing", "-l", "new.log"}),
       "Json import failed: open missing" + missing},
      {with(sample, {"-d", "missing.zip", "-l", "new.log", "-e", "errors.json"}),
       "Json import failed: open missing.zip" + missing},
      {with(sample, {"-d", "bad.zip", "-l", "run.log", "-e", "errors.json"}),
       "Json import failed: zip: not a valid zip file\n"},
      {with(sample, {"-d", "folder/", "-l", "folder/docs/a.json"}),
       "Json import failed: --log-file `folder/docs/a.json` is the same file as the sample file "
       "`folder/docs/a.json" +
           own_input},
      // A CA file is read no further than any bundle goes.
      {with(lines, {"-d", "file://in.json", "--cacert", "/dev/zero", "-e", "errors.json", "-l",
                    "new.log"}),
       "Json import failed: Invalid parameter error, Unable to read cacert file at /dev/zero: it "
       "holds more than 4 MiB\n"},
      {with(csv_run, {"-d", "file://in.csv", "--cacert", "big.pem", "-l", "run.log"}),
       "CSV import failed: Invalid parameter error, Unable to read cacert file at big.pem: it "
       "holds more than 4 MiB\n"},
      {{"json", "-f", "lines", "--cacert", "/dev/zero", "-o", "out.json", "-l", "run.log"},
       "Json export failed: Invalid parameter error, Unable to read cacert file at /dev/zero: it "
       "holds more than 4 MiB\n",
       NVEXPORT_BIN},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    fixture();
    const std::map<std::string, std::string> before = Snapshot();
    Outcome o = Run(c.exe, c.args);
    EXPECT_EQ(o.status, 1) << name << ": " << o.out;
    EXPECT_EQ(o.out, c.line) << name;
    EXPECT_EQ(testprogram::ReadFile(abs_json), json) << name;
    EXPECT_EQ(testprogram::ReadFile(abs_csv), csv) << name;
    EXPECT_EQ(testprogram::ReadFile(errors), earlier) << name;
    EXPECT_EQ(Snapshot(), before) << name;
  }
  EXPECT_EQ(Differences({}), std::vector<std::string>());
}

// A FIFO named as the input and as the errors file would have the run read
// its own rejects and never see its input end: it is refused at once, also
// while its writer holds it open.
TEST_F(OwnFilesTest, AFifoNamedAsInputAndErrorsFileIsRefusedAtOnce) {
  backup::utils::FifoFeeder fifo(Path("f.fifo"), "{\"id\":\"a\"}\n{bad\n{\"id\":\"b\"}\n");
  ASSERT_TRUE(fifo.ok());
  Outcome o = Run(NVIMPORT_BIN,
                  {"json", "-f", "lines", "-g", "%id%", "-d", "file://f.fifo", "-e", "f.fifo"});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.out,
            "Json import failed: --errors-log `f.fifo` is the same file as --dataset `f.fifo`: a "
            "run never writes over its own input\n");
  EXPECT_EQ(Differences({}), std::vector<std::string>());
}

// A path that names no input when the run starts may name one by the time its
// output is opened, after the cluster has answered: a link, a symbolic link or
// a rename made while the run waits. Each output is compared as the file it
// opened: the run is refused with the same-file error, every file keeps its
// bytes, and nothing is stored.
TEST_F(OwnFilesTest, APathMadeToNameAnInputWhileTheRunWaitsIsRefused) {
  const std::string json = "{\"id\":\"a\"}\n{bad\n{\"id\":\"b\"}\n";
  const std::string pem = backup::utils::SelfSignedPem();
  const std::string doc = "{\"a\":1}";
  auto fixture = [&] {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    dir_.Write("in.json", json);
    dir_.Write("ca.pem", pem);
    dir_.Write("run.log", "");
    dir_.Write("set/docs/first.json", doc);
  };
  auto sh = [&](const std::string& command) {
    return [this, command] {
      const std::string line =
          "cd " + testprogram::ShellQuote(dir_.path().string()) + " && " + command;
      ASSERT_EQ(std::system(line.c_str()), 0) << command;
    };
  };
  const std::vector<std::string> lines = {"json", "-f", "lines",         "-g",
                                          "%id%", "-d", "file://in.json"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string own_input = "`: a run never writes over its own input\n";
  const std::string own_output = "`: each output needs a file of its own\n";
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::function<void()> meanwhile;
    std::string line;
  };
  const std::vector<Case> cases = {
      {NVIMPORT_BIN, with(lines, {"-e", "rej.json"}), sh("ln in.json rej.json"),
       "Json import failed: --errors-log `rej.json` is the same file as --dataset `in.json" +
           own_input},
      {NVIMPORT_BIN, with(lines, {"-e", "rej.json"}), sh("ln -s in.json rej.json"),
       "Json import failed: --errors-log `rej.json` is the same file as --dataset `in.json" +
           own_input},
      {NVIMPORT_BIN, with(lines, {"-e", "rej.json"}), sh("ln in.json t && mv t rej.json"),
       "Json import failed: --errors-log `rej.json` is the same file as --dataset `in.json" +
           own_input},
      {NVIMPORT_BIN, with(lines, {"-e", "rej.json", "-l", "run.log"}), sh("ln -s run.log rej.json"),
       "Json import failed: --errors-log `rej.json` is the same file as --log-file `run.log" +
           own_output},
      {NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", "set", "-e", "rej.json"},
       sh("ln set/docs/first.json rej.json"),
       "Json import failed: --errors-log `rej.json` is the same file as the sample file "
       "`set/docs/first.json" +
           own_input},
      {NVEXPORT_BIN,
       {"json", "-f", "lines", "--cacert", "ca.pem", "-o", "out.json"},
       sh("ln ca.pem out.json"),
       "Json export failed: --output `out.json` is the same file as --cacert `ca.pem" + own_input},
      {NVEXPORT_BIN,
       {"json", "-f", "list", "-o", "out.json", "-l", "run.log"},
       sh("ln run.log out.json"),
       "Json export failed: --output `out.json` is the same file as --log-file `run.log" +
           own_output},
  };
  // Every file as Snapshot has it, but the log, which takes the failure line,
  // under whatever names it has.
  auto settled = [&] {
    std::map<std::string, std::string> files = Snapshot();
    struct stat log {};
    ::stat(Path("run.log").c_str(), &log);
    for (auto& [path, what] : files) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == log.st_dev && st.st_ino == log.st_ino) {
        what = "the log";
      }
    }
    return files;
  };
  FindBucket()->Preload({{"k1", "{\"k\":1}", kJsonFlags}});
  backup::utils::TempDir outputs;
  std::atomic<bool>& hang = cluster_->rest().faults.hang;
  const std::atomic<int>& held = cluster_->rest().faults.held;
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    fixture();
    hang = true;
    const std::string out = (outputs.path() / "run.out").string();
    auto run = Start(c.exe, c.args, out);
    ASSERT_TRUE(run->started());
    // Past its start-up checks, it waits for the cluster.
    ASSERT_TRUE(backup::utils::Eventually([&] { return held.load() > 0; })) << name;
    c.meanwhile();
    const std::map<std::string, std::string> before = settled();
    hang = false;
    EXPECT_EQ(run->Wait(backup::utils::kTestPatience), 1) << name;
    EXPECT_EQ(testprogram::LastLineOf(testprogram::ReadFile(out)), c.line) << name;
    EXPECT_EQ(testprogram::ReadFile(Path("in.json")), json) << name;
    EXPECT_EQ(testprogram::ReadFile(Path("ca.pem")), pem) << name;
    EXPECT_EQ(testprogram::ReadFile(Path("set/docs/first.json")), doc) << name;
    EXPECT_EQ(settled(), before) << name;
  }
  EXPECT_EQ(Differences({{"k1", "{\"k\":1}", kJsonFlags}}), std::vector<std::string>());
}

// A sample folder renamed away and another put in its place while the run
// waits: the run reads the folder it opened and checked, not the one its path
// names by then.
TEST_F(OwnFilesTest, ASampleFolderReplacedWhileTheRunWaitsIsNotRead) {
  dir_.Write("set/docs/first.json", "{\"from\":\"set\"}");
  dir_.Write("set/docs/second.json", "{\"n\":2}");
  dir_.Write("other/docs/first.json", "{\"from\":\"other\"}");
  dir_.Write("other/docs/third.json", "{\"n\":3}");
  Waited run = RunWhileItWaits(NVIMPORT_BIN, {"json", "-f", "sample", "-d", "set"}, [&] {
    fs::rename(Path("set"), Path("set.old"));
    fs::rename(Path("other"), Path("set"));
  });
  EXPECT_EQ(run.status, 0) << run.printed;
  EXPECT_EQ(run.printed, "Json `set` imported to `" + cluster_->RestUrl(0) + "` successfully\n");
  EXPECT_EQ(Differences(
                {{"first", "{\"from\":\"set\"}", kJsonFlags}, {"second", "{\"n\":2}", kJsonFlags}}),
            std::vector<std::string>());
}

// The CPU profile file is an output like the others: compared, as the file
// opened at the entry, with every input and every other output before a byte
// of it changes. One that is the dataset, the CA file, a file of a sample set
// or another output refuses the run, and every file keeps its bytes.
TEST_F(OwnFilesTest, AProfileFileThatIsAnotherFileOfTheRunIsRefusedUntouched) {
  const std::string in = dir_.Write("in.json", "{\"id\":\"a\"}\n{bad\n");
  dir_.Write("ca.pem", backup::utils::SelfSignedPem());
  dir_.Write("rej.json", "earlier rejects\n");
  dir_.Write("set/docs/a.json", "{\"a\":1}");
  const std::string own_input = "`: a run never writes over its own input\n";
  const std::string own_output = "`: each output needs a file of its own\n";
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string profile;
    std::string line;
  };
  const std::vector<Case> cases = {
      {NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + in},
       in,
       "Json import failed: NV_RUNTIME_PPROF `" + in + "` is the same file as --dataset `" + in +
           own_input},
      {NVEXPORT_BIN,
       {"json", "-f", "lines", "--cacert", "ca.pem", "-o", "out.json"},
       "ca.pem",
       "Json export failed: NV_RUNTIME_PPROF `ca.pem` is the same file as --cacert `ca.pem" +
           own_input},
      {NVIMPORT_BIN,
       {"json", "-f", "sample", "-d", "set"},
       "set/docs/a.json",
       "Json import failed: NV_RUNTIME_PPROF `set/docs/a.json` is the same file as the sample "
       "file `set/docs/a.json" +
           own_input},
      {NVIMPORT_BIN,
       {"json", "-f", "lines", "-g", "%id%", "-d", "file://in.json", "-e", "rej.json"},
       "rej.json",
       "Json import failed: --errors-log `rej.json` is the same file as NV_RUNTIME_PPROF "
       "`rej.json" +
           own_output},
  };
  const std::map<std::string, std::string> before = Snapshot();
  for (const Case& c : cases) {
    Outcome o = Run(c.exe, c.args, "022", c.profile);
    EXPECT_EQ(o.status, 1) << c.profile << ": " << o.out;
    EXPECT_EQ(o.out, c.line) << c.profile;
    EXPECT_EQ(Snapshot(), before) << c.profile;
  }
  EXPECT_EQ(Differences({}), std::vector<std::string>());
}

// The profile is written through the file opened at the entry, wherever it
// is moved meanwhile; the path's new file gets none of it.
TEST_F(OwnFilesTest, TheProfileIsWrittenIntoTheFileOpenedAtTheEntry) {
  dir_.Write("set/docs/a.json", "{\"a\":1}");
  dir_.Write("prof.out", "an earlier profile");
  Waited run = RunWhileItWaits(
      NVIMPORT_BIN, {"json", "-f", "sample", "-d", "set"},
      [&] {
        fs::rename(Path("prof.out"), Path("prof.moved"));
        dir_.Write("prof.out", "");
      },
      "prof.out");
  EXPECT_EQ(run.status, 0) << run.printed;
  const std::string profile = testprogram::ReadFile(Path("prof.moved"));
  EXPECT_FALSE(profile.empty());
  EXPECT_EQ(profile.find("an earlier profile"), std::string::npos);
  EXPECT_EQ(testprogram::ReadFile(Path("prof.out")), "");
  EXPECT_EQ(Differences({{"a", "{\"a\":1}", kJsonFlags}}), std::vector<std::string>());
}

// A folder of a sample set that its user may not open: a docs folder is the
// documents folder all the same, and one whose files the import would read
// fails it once the rest are stored, naming the folder and why.
TEST_F(OwnFilesTest, ASampleFolderThatCannotBeOpenedFailsTheImport) {
  dir_.Write("closed/docs/d1.json", "{\"d\":1}");
  dir_.Write("closed/metadata.json", "{\"m\":1}");
  dir_.Write("closed/extra/x.json", "{\"x\":1}");
  dir_.Write("inner/docs/a.json", "{\"a\":1}");
  dir_.Write("inner/docs/sub/b.json", "{\"b\":1}");
  struct Case {
    std::string set;
    std::string folder;  // mode 000 for the run
    std::string error;
    std::vector<Document> stored;
  };
  const std::vector<Case> cases = {
      {"closed", "closed/docs", "open closed/docs: permission denied", {}},
      {"inner",
       "inner/docs/sub",
       "open inner/docs/sub: permission denied",
       {{"a", "{\"a\":1}", kJsonFlags}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(Path(c.folder).c_str(), 0), 0);
    Outcome o = Run(NVIMPORT_BIN, {"json", "-f", "sample", "-d", c.set});
    ASSERT_EQ(::chmod(Path(c.folder).c_str(), 0755), 0);
    EXPECT_EQ(o.status, 1) << c.set << ": " << o.out;
    EXPECT_NE(o.out.find(c.error), std::string::npos) << c.set << ": " << o.out;
    EXPECT_EQ(o.LastLine(),
              "Json import failed: Some errors occurred while transfering data, see logs for more "
              "details\n")
        << c.set;
    EXPECT_EQ(Differences(c.stored), std::vector<std::string>()) << c.set;
  }
}

// A folder of a sample set renamed away and another put in its place while
// the run waits: neither is read, the run fails naming it, and the rest is
// stored.
TEST_F(OwnFilesTest, ASubfolderReplacedWhileTheRunWaitsIsNotRead) {
  dir_.Write("set/docs/first.json", "{\"n\":1}");
  dir_.Write("set/docs/sub/second.json", "{\"n\":2}");
  dir_.Write("other/third.json", "{\"n\":3}");
  Waited run = RunWhileItWaits(NVIMPORT_BIN, {"json", "-f", "sample", "-d", "set"}, [&] {
    fs::rename(Path("set/docs/sub"), Path("sub.old"));
    fs::rename(Path("other"), Path("set/docs/sub"));
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.printed.find("set/docs/sub is no longer the folder that was listed"),
            std::string::npos)
      << run.printed;
  EXPECT_EQ(Differences({{"first", "{\"n\":1}", kJsonFlags}}), std::vector<std::string>());
}

// A file of a sample set saved anew while the run waits (as an editor saves:
// a new file renamed over it) frees the number of the file listed, and a file
// the run then creates may be given it: a file the run has just made is none
// of its inputs, and the run goes on.
TEST_F(OwnFilesTest, AnOutputMadeWhileASampleFileIsSavedAnewIsNoInput) {
  dir_.Write("set/docs/first.json", "{\"n\":1}");
  Waited run =
      RunWhileItWaits(NVIMPORT_BIN, {"json", "-f", "sample", "-d", "set", "-e", "rej.json"}, [&] {
        dir_.Write("set/docs/saved.json", "{\"n\":2}");
        fs::rename(Path("set/docs/saved.json"), Path("set/docs/first.json"));
      });
  EXPECT_EQ(run.status, 0) << run.printed;
  EXPECT_EQ(testprogram::ReadFile(Path("rej.json")), "");
  EXPECT_EQ(Differences({{"first", "{\"n\":2}", kJsonFlags}}), std::vector<std::string>());
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files a run creates (the export's output, the errors file, the log
// file) get 0660 less the umask; files that were there keep their modes.
TEST_F(OwnFilesTest, NewFilesFollowTheUmaskAndOldOnesKeepTheirModes) {
  FindBucket()->Preload({{"k1", "{\"k\":1}", kJsonFlags}});
  const std::string lines = "file://" + dir_.Write("in.json", "{bad\n");
  struct Case {
    std::string umask;
    mode_t created;
  };
  for (const Case& c : std::vector<Case>{{"077", 0600}, {"022", 0640}, {"007", 0660}}) {
    const std::string at = Path("u" + c.umask + "-");
    for (bool existing : {false, true}) {
      if (existing) {
        for (const char* name : {"out.json", "export.log", "errors.json", "import.log"}) {
          ASSERT_EQ(::chmod((at + name).c_str(), 0604), 0);
        }
      }
      Outcome exported =
          Run(NVEXPORT_BIN, {"json", "-f", "lines", "-o", at + "out.json", "-l", at + "export.log"},
              c.umask);
      EXPECT_EQ(exported.status, 0) << exported.out;
      Outcome imported = Run(NVIMPORT_BIN,
                             {"json", "-f", "lines", "-g", "%id%", "-d", lines, "-e",
                              at + "errors.json", "-l", at + "import.log"},
                             c.umask);
      EXPECT_EQ(imported.status, 1) << imported.out;
      EXPECT_EQ(testprogram::ReadFile(at + "out.json"), "{\"k\":1}");
      EXPECT_EQ(testprogram::ReadFile(at + "errors.json"), "{bad\n");
      for (const char* name : {"out.json", "export.log", "errors.json", "import.log"}) {
        EXPECT_EQ(ModeOf(at + name), existing ? 0604 : c.created)
            << "umask " << c.umask << ", " << name << (existing ? " (existing)" : " (new)");
      }
    }
  }
}

}  // namespace
