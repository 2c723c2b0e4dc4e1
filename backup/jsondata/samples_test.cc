#include "backup/jsondata/samples.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "backup/jsondata/drain_reader_for_test.h"
#include "backup/jsondata/sample_docs_reader.h"
#include "backup/jsondata/sample_importer.h"
#include "backup/jsondata/zip_for_test.h"
#include "backup/utils/permission_checks_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::vector<std::pair<std::string, std::string>> LoadDocs(const std::string& path, uint64_t limit,
                                                          uint64_t skip) {
  auto listing = OpenSamplesReader(path);
  EXPECT_TRUE(listing.ok()) << listing.error().Message();
  if (!listing.ok()) return {};
  std::shared_ptr<const SamplesReader> sample = std::move(*listing);
  SampleDocsReader reader(sample, limit, skip);
  auto d = DriveAndDrain(reader);
  EXPECT_TRUE(d.error.ok());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& i : d.items) out.emplace_back(i.key, i.bytes);
  return out;
}

TEST(SamplesZipTest, DocsAndDesignDocsDirectories) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/s.zip";
  ASSERT_TRUE(WriteZip(zip, {{"sample/", ""},
                             {"sample/docs/", ""},
                             {"sample/docs/a.json", "{\"x\":1}"},
                             {"sample/design_docs/", ""},
                             {"sample/design_docs/ddoc.json", "{\"_id\":\"d\"}"}}));
  auto listing = OpenSamplesReader(zip);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ((*listing)->DocsPath, "sample/docs/");
  EXPECT_EQ((*listing)->DDocsPath, "sample/design_docs/");
  EXPECT_EQ((*listing)->Files.size(), 5u);
  EXPECT_TRUE((*listing)->Close().ok());
  EXPECT_EQ(LoadDocs(zip, 0, 0), (Entries{{"a", "{\"x\":1}"}}));
}

TEST(SamplesZipTest, WithoutDesignDocsEntryTheFileIsNeither) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/s.zip";
  ASSERT_TRUE(WriteZip(zip, {{"sample/docs/", ""},
                             {"sample/docs/a.json", "{}"},
                             {"sample/design_docs/ddoc.json", "{}"}}));
  auto listing = OpenSamplesReader(zip);
  ASSERT_TRUE(listing.ok());
  EXPECT_FALSE((*listing)->HasDDocsPath);
  EXPECT_EQ(LoadDocs(zip, 0, 0), (Entries{{"a", "{}"}}));
}

TEST(SamplesZipTest, NoDirectoryEntriesMeansEverythingIsADocument) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/s.zip";
  ASSERT_TRUE(WriteZip(
      zip,
      {{"s/docs/a.json", "1"}, {"s/design_docs/d.json", "2"}, {"s/b.JSON", "3"}, {"c.txt", "4"}}));
  EXPECT_EQ(LoadDocs(zip, 0, 0),
            (Entries{{"a", "1"}, {"d", "2"}, {"b.JSON", "3"}, {"c.txt", "4"}}));
}

TEST(SamplesZipTest, RawEntryNamesAreKept) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/s.zip";
  // A Latin-1 byte that is not UTF-8 must come through unchanged.
  ASSERT_TRUE(WriteZip(zip, {{"caf\xe9.json", "{}"}}));
  EXPECT_EQ(LoadDocs(zip, 0, 0), (Entries{{"caf\xe9", "{}"}}));
}

TEST(SamplesZipTest, ListingErrors) {
  utils::TempDir dir;
  auto two_docs = dir.path().string() + "/two.zip";
  ASSERT_TRUE(WriteZip(two_docs, {{"a/docs/", ""}, {"b/docs/", ""}}));
  auto two_ddocs = dir.path().string() + "/twod.zip";
  ASSERT_TRUE(WriteZip(two_ddocs, {{"a/design_docs/", ""}, {"design_docs/", ""}}));
  auto not_zip = dir.Write("bad.zip", "this is not an archive");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {two_docs, "Samples zip file may only contain one docs directory"},
      {two_ddocs, "Samples zip file may only contain one design_docs directory"},
      {not_zip, "zip: not a valid zip file"},
      {dir.path().string() + "/missing.zip",
       "open " + dir.path().string() + "/missing.zip: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto listing = OpenSamplesReader(c.path);
    ASSERT_FALSE(listing.ok()) << c.path;
    EXPECT_EQ(listing.error().Message(), c.error);
  }
}

TEST(SamplesZipTest, SkipAndLimit) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/s.zip";
  Entries entries = {{"docs/", ""}};
  for (int i = 1; i <= 5; ++i) entries.push_back({"docs/d" + std::to_string(i) + ".json", "{}"});
  ASSERT_TRUE(WriteZip(zip, entries));
  EXPECT_EQ(LoadDocs(zip, 2, 1), (Entries{{"d2", "{}"}, {"d3", "{}"}}));
}

// Drives a sample reader to its end: the documents, and the texts of the
// entries it passed over.
struct SampleRun {
  Entries docs;
  std::vector<std::string> passed_over;
};

SampleRun RunSample(const std::string& path) {
  SampleRun out;
  auto listing = OpenSamplesReader(path);
  EXPECT_TRUE(listing.ok()) << listing.error().Message();
  if (!listing.ok()) return out;
  std::shared_ptr<const SamplesReader> sample = std::move(*listing);
  SampleDocsReader reader(sample, 0, 0);
  auto d = DriveAndDrain(reader);
  EXPECT_TRUE(d.error.ok());
  for (auto& i : d.items) out.docs.emplace_back(i.key, i.bytes);
  out.passed_over = d.record_errors;
  return out;
}

// An entry that inflates past the document limit is stopped there and passed
// over; an archive that claims a huge size for an entry gets no memory for
// the claim. The other documents still come through.
TEST(SamplesZipTest, OversizedAndLyingEntriesArePassedOver) {
  utils::TempDir dir;
  auto bomb = dir.path().string() + "/bomb.zip";
  ASSERT_TRUE(WriteZip(bomb, {{"docs/", ""},
                              {"docs/a.json", "{}"},
                              {"docs/big.json", std::string(kMaxDocumentSize + 1, ' ')},
                              {"docs/c.json", "[]"}}));
  SampleRun run = RunSample(bomb);
  EXPECT_EQ(run.docs, (Entries{{"a", "{}"}, {"c", "[]"}}));
  ASSERT_EQ(run.passed_over.size(), 1u);
  EXPECT_EQ(run.passed_over[0],
            "entry docs/big.json is too large to be a document: more than the limit of " +
                std::to_string(kMaxDocumentSize) + " bytes");

  // 64 GiB claimed by a few bytes.
  auto liar = dir.path().string() + "/liar.zip";
  ASSERT_TRUE(WriteLyingZip(liar, "d.json", "{\"x\":1}", uint64_t{64} << 30));
  auto listing = OpenSamplesReader(liar);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  ASSERT_EQ((*listing)->Files.size(), 1u);
  auto content = (*listing)->Files[0]->ReadFile();
  // libzip may find the lie out; either way nothing of the claimed size is held.
  if (content.ok()) {
    EXPECT_EQ(*content, "{\"x\":1}");
  }
}

TEST(SamplesFolderTest, WalkOrderAndDirectories) {
  utils::TempDir dir;
  auto root = (dir.path() / "set").string();
  dir.Write("set/docs/b.json", "{\"b\":1}");
  dir.Write("set/docs/a.json", "{\"a\":1}");
  dir.Write("set/docs/sub/c.txt", "c");
  dir.Write("set/design_docs/v.json", "{}");
  dir.Write("set/readme.txt", "not a doc");
  auto listing = OpenSamplesReader(root);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ((*listing)->DocsPath, root + "/docs");
  EXPECT_EQ((*listing)->DDocsPath, root + "/design_docs");
  std::vector<std::string> paths;
  for (const auto& f : (*listing)->Files) paths.push_back(f->Path());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       root, root + "/design_docs", root + "/design_docs/v.json", root + "/docs",
                       root + "/docs/a.json", root + "/docs/b.json", root + "/docs/sub",
                       root + "/docs/sub/c.txt", root + "/readme.txt"}));
  EXPECT_EQ(LoadDocs(root, 0, 0),
            (Entries{{"a", "{\"a\":1}"}, {"b", "{\"b\":1}"}, {"c.txt", "c"}}));
}

TEST(SamplesFolderTest, FolderWithoutDocsLoadsEverything) {
  utils::TempDir dir;
  auto root = (dir.path() / "set").string();
  dir.Write("set/x/y/z.json", "1");
  dir.Write("set/top.json", "2");
  EXPECT_EQ(LoadDocs(root, 0, 0), (Entries{{"top", "2"}, {"z", "1"}}));
  // A trailing separator on the folder changes nothing.
  EXPECT_EQ(LoadDocs(root + "/", 0, 0), (Entries{{"top", "2"}, {"z", "1"}}));
}

TEST(SamplesFolderTest, ListingErrors) {
  utils::TempDir dir;
  dir.Write("set/docs/a.json", "1");
  dir.Write("set/more/docs/b.json", "2");
  dir.Write("set2/design_docs/a.json", "1");
  dir.Write("set2/x/design_docs/b.json", "2");
  auto missing = (dir.path() / "nothing").string();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "set").string(), "Samples folder may only contain one docs directory"},
      {(dir.path() / "set2").string(), "Samples folder may only contain one design_docs directory"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto listing = OpenSamplesReader(c.path);
    ASSERT_FALSE(listing.ok()) << c.path;
    EXPECT_EQ(listing.error().Message(), c.error);
  }
}

TEST(SamplesFolderTest, UnreadableDocumentIsSkipped) {
  utils::TempDir dir;
  auto root = (dir.path() / "set").string();
  dir.Write("set/docs/a.json", "1");
  dir.Write("set/docs/b.json", "2");
  auto listing = OpenSamplesReader(root);
  ASSERT_TRUE(listing.ok());
  std::filesystem::remove(root + "/docs/a.json");
  std::shared_ptr<const SamplesReader> sample = std::move(*listing);
  SampleDocsReader reader(sample, 0, 0);
  int errors = 0;
  for (;;) {
    StepResult r = reader.Step();
    if (r.error) ++errors;
    if (!r.more) break;
  }
  EXPECT_EQ(errors, 1);
  auto item = reader.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->key, "b");
  EXPECT_FALSE(reader.Next().has_value());
}

// Only regular files are read: a FIFO (which would block an open for a
// reader), a symbolic link loop and a file over the document limit are
// passed over with their names, and the others still come through.
TEST(SamplesFolderTest, OnlyRegularFilesWithinTheLimitAreRead) {
  utils::TempDir dir;
  auto root = (dir.path() / "set").string();
  dir.Write("set/a.json", "{\"a\":1}");
  dir.Write("set/big.json", std::string(kMaxDocumentSize + 1, ' '));
  dir.Write("set/z.json", "{\"z\":1}");
  ASSERT_EQ(::mkfifo((root + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  ASSERT_EQ(::symlink("a.json", (root + "/link.json").c_str()), 0);
  nvlog::LogCapture logs;
  SampleRun run = RunSample(root);
  EXPECT_EQ(run.docs, (Entries{{"a", "{\"a\":1}"}, {"link", "{\"a\":1}"}, {"z", "{\"z\":1}"}}));
  EXPECT_EQ(
      run.passed_over,
      (std::vector<std::string>{
          "file " + root + "/big.json is too large to be a document: more than the limit of " +
              std::to_string(kMaxDocumentSize) + " bytes",
          root + "/fifo.json is not a regular file",
          "open " + root + "/loop1: too many levels of symbolic links",
          "open " + root + "/loop2: too many levels of symbolic links"}));
  EXPECT_TRUE(logs.Contains(root + "/fifo.json is not a regular file, skipping it"));
}

// What an import of a sample folder makes of it: the documents, the errors
// of the entries passed over (each fails the run once the rest are loaded),
// the error of the design-documents step, and what was only logged.
struct SetImport {
  Entries docs;
  std::vector<std::string> passed_over;
  std::string views_error;
  std::string logged;
};

// Imports the sample folder at `root` as CreateJsonSampleImporter and the
// plan's steps would, with `meanwhile` run between the listing and the reads.
SetImport ImportSet(
    const std::string& root, const std::function<void()>& meanwhile = [] {}) {
  SetImport out;
  nvlog::LogCapture logs;
  auto importer = CreateJsonSampleImporter(root, 0, 0);
  EXPECT_TRUE(importer.ok()) << importer.error().Message();
  if (!importer.ok()) return out;
  out.logged = logs.All();
  meanwhile();
  auto views = (*importer)->Views();
  if (!views.ok()) out.views_error = views.error().Message();
  auto reader = (*importer)->DocsReader();
  auto d = DriveAndDrain(*reader);
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
  for (auto& i : d.items) out.docs.emplace_back(i.key, i.bytes);
  out.passed_over = d.record_errors;
  return out;
}

// A folder that cannot be opened or searched, as a user who is not its owner
// meets it (mode 000, or 0444: listed but not searched): a folder named docs
// is the documents folder all the same; and where the import would read its
// files (in docs or design_docs, or anywhere in a set that has neither) it
// fails the run with its name and cause, after the rest is loaded. Anywhere
// else it is only logged.
TEST(SamplesFolderTest, AFolderThatCannotBeReadFailsTheRunWhereItsFilesWouldBeRead) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string folder;  // given `mode`
    mode_t mode;
    Entries docs;
    std::vector<std::string> passed_over;  // "<root>" stands for the set's path
    std::string views_error;
    std::string logged;
  };
  const std::string denied = ": permission denied";
  const std::vector<Case> cases = {
      {"docs cannot be opened",
       {"docs/d1.json", "metadata.json", "extra/x.json"},
       "docs",
       0,
       {},
       {"open <root>/docs" + denied},
       "",
       ""},
      {"a folder in docs cannot be opened",
       {"docs/a.json", "docs/sub/b.json", "docs/z.json"},
       "docs/sub",
       0,
       {{"a", "{}"}, {"z", "{}"}},
       {"open <root>/docs/sub" + denied},
       "",
       ""},
      {"a folder in docs cannot be searched",
       {"docs/a.json", "docs/sub/b.json", "docs/sub/c.json"},
       "docs/sub",
       0444,
       {{"a", "{}"}},
       {"lstat <root>/docs/sub/b.json" + denied, "lstat <root>/docs/sub/c.json" + denied},
       "",
       ""},
      {"a set without docs, any folder",
       {"top.json", "x/y.json"},
       "x",
       0,
       {{"top", "{}"}},
       {"open <root>/x" + denied},
       "",
       ""},
      {"a folder of design documents",
       {"docs/a.json", "design_docs/sub/v.json"},
       "design_docs/sub",
       0,
       {{"a", "{}"}},
       {},
       "open <root>/design_docs/sub" + denied,
       ""},
      {"a folder the import does not read",
       {"docs/a.json", "extra/x.json"},
       "extra",
       0,
       {{"a", "{}"}},
       {},
       "",
       "open <root>/extra" + denied},
  };
  for (const Case& c : cases) {
    utils::TempDir dir;
    const std::string root = (dir.path() / "set").string();
    for (const std::string& file : c.files) dir.Write("set/" + file, "{}");
    auto rooted = [&](std::string text) {
      for (size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, root);
      return text;
    };
    std::vector<std::string> passed_over;
    for (const std::string& e : c.passed_over) passed_over.push_back(rooted(e));
    const std::string folder = root + "/" + c.folder;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    SetImport run;
    {
      utils::PermissionChecks as_a_user;
      run = ImportSet(root);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(run.docs, c.docs) << c.name;
    EXPECT_EQ(run.passed_over, passed_over) << c.name;
    EXPECT_EQ(run.views_error, rooted(c.views_error)) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(run.logged, "") << c.name;
    } else {
      EXPECT_NE(run.logged.find(rooted(c.logged)), std::string::npos)
          << c.name << ": " << run.logged;
    }
  }
}

// A folder renamed away after the listing and another put in its place: the
// files read are those of the folder listed, or none; the folder's error
// says so once and fails the run, and nothing of its replacement is read.
TEST(SamplesFolderTest, AFolderReplacedAfterTheListingIsNotRead) {
  struct Case {
    std::string name;
    std::string replaced;  // beneath the set
    Entries docs;
    std::string passed_over;  // beneath the set
  };
  const std::vector<Case> cases = {
      {"a folder in docs",
       "docs/sub",
       {{"a", "1"}, {"z", "4"}},
       "docs/sub is no longer the folder that was listed"},
      {"the docs folder", "docs", {}, "docs is no longer the folder that was listed"},
  };
  for (const Case& c : cases) {
    utils::TempDir dir;
    const std::string root = (dir.path() / "set").string();
    dir.Write("set/docs/a.json", "1");
    dir.Write("set/docs/sub/b.json", "2");
    dir.Write("set/docs/sub/deeper/c.json", "3");
    dir.Write("set/docs/z.json", "4");
    SetImport run = ImportSet(root, [&] {
      const std::string folder = root + "/" + c.replaced;
      std::filesystem::rename(folder, folder + ".old");
      dir.Write("set/" + c.replaced + "/sub/b.json", "replaced");
      dir.Write("set/" + c.replaced + "/b.json", "replaced");
    });
    EXPECT_EQ(run.docs, c.docs) << c.name;
    EXPECT_EQ(run.passed_over, (std::vector<std::string>{root + "/" + c.passed_over})) << c.name;
  }
}

// Files are read from their own folder's descriptor, a few folders held at
// once: a tree deeper than that, read down and back up again, gives every
// file of it in listing order.
TEST(SamplesFolderTest, EveryFileOfATreeDeeperThanTheFoldersHeldIsRead) {
  utils::TempDir dir;
  const std::string root = (dir.path() / "set").string();
  const int depth = static_cast<int>(SamplesFolderTree::kHeldFolders) * 2 + 3;
  Entries expected_before, expected_after;
  std::string at = "set/docs";
  for (int level = 0; level < depth; ++level) {
    const std::string n = std::to_string(level);
    // "a" comes before the folder "m" and "z" after it.
    dir.Write(at + "/a" + n + ".json", "{\"a\":" + n + "}");
    dir.Write(at + "/z" + n + ".json", "{\"z\":" + n + "}");
    expected_before.push_back({"a" + n, "{\"a\":" + n + "}"});
    expected_after.insert(expected_after.begin(), {"z" + n, "{\"z\":" + n + "}"});
    at += "/m";
  }
  Entries expected = expected_before;
  expected.insert(expected.end(), expected_after.begin(), expected_after.end());
  SetImport run = ImportSet(root);
  EXPECT_EQ(run.docs, expected);
  EXPECT_TRUE(run.passed_over.empty());
}

TEST(SampleKeyTest, OnlyLowerCaseJsonExtensionIsRemoved) {
  EXPECT_EQ(SampleDocumentKey("x/a.json"), "a");
  EXPECT_EQ(SampleDocumentKey("x/a.JSON"), "a.JSON");
  EXPECT_EQ(SampleDocumentKey("b.txt"), "b.txt");
  EXPECT_EQ(SampleDocumentKey(".json"), "");
}

}  // namespace
}  // namespace backup::jsondata
