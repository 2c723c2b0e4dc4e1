#include "backup/jsondata/dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/jsondata/dataset_address.h"
#include "backup/jsondata/zip_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "backup/utils/temp_dir_for_test.h"

namespace backup::jsondata {
namespace {

// A dataset address names a file only as "file://" (in any case) and the
// path after it; anything else is refused with the scheme error, "file:"
// without "//" too, whose path would be the address less seven characters of
// it. What opens, but is a folder, is refused with the error of its first read.
TEST(DatasetTest, OpeningAFile) {
  utils::TempDir dir;
  const std::string path = dir.Write("in.json", "{}\n");
  const std::string folder = dir.path().string();
  struct Case {
    std::string uri;
    std::string error;  // empty: opens fine
  };
  const std::vector<Case> cases = {
      {"http://" + path, "Invalid scheme error for `http://" + path + "`, expected file://"},
      {"s3://bucket/x.json", "Invalid scheme error for `s3://bucket/x.json`, expected file://"},
      {"file://" + path, ""},
      {"FILE://" + path, ""},
      {"fIlE://" + path, ""},
      {"file://" + path + "x", "open " + path + "x: no such file or directory"},
      {"file://" + path + "?x=1", "open " + path + "?x=1: no such file or directory"},
      {"file://localhost" + path, "open localhost" + path + ": no such file or directory"},
      {"file://no-such-relative.json", "open no-such-relative.json: no such file or directory"},
      {"file:", "Invalid scheme error for `file:`, expected file://"},
      {"file:data.json", "Invalid scheme error for `file:data.json`, expected file://"},
      {"file:" + path, "Invalid scheme error for `file:" + path + "`, expected file://"},
      {"FILE:" + path, "Invalid scheme error for `FILE:" + path + "`, expected file://"},
      {"fi\x01le://x", "parse \"fi\\x01le://x\": net/url: invalid control character in URL"},
      {"file://" + folder, "read " + folder + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto dataset = Dataset::OpenFile(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(dataset.ok()) << c.uri << ": " << dataset.error().Message();
      EXPECT_EQ((*dataset)->path(), path);
      continue;
    }
    ASSERT_FALSE(dataset.ok()) << c.uri;
    EXPECT_EQ(dataset.error().Message(), c.error);
    EXPECT_EQ(dataset.error().As<InvalidSchemeError>() != nullptr,
              c.error.rfind("Invalid scheme", 0) == 0)
        << c.uri;
  }
}

// What was opened is the file itself, however the address reached it; its one
// reader takes it.
TEST(DatasetTest, AnOpenedFileIsWhatItsDescriptorIs) {
  utils::TempDir dir;
  const std::string path = dir.Write("in.json", "{}\n");
  ASSERT_EQ(::symlink(path.c_str(), (dir.path() / "link").c_str()), 0);
  auto dataset = Dataset::OpenFile("file://" + (dir.path() / "link").string());
  ASSERT_TRUE(dataset.ok()) << dataset.error().Message();
  // Renamed once opened: the descriptor still is the file.
  ASSERT_EQ(::rename(path.c_str(), (dir.path() / "moved").c_str()), 0);
  EXPECT_EQ((*dataset)->identity(), utils::FileIdentity::Of((dir.path() / "moved").string()));
  EXPECT_EQ((*dataset)->identity().kind(), utils::FileIdentity::Kind::kRegular);
  EXPECT_EQ((*dataset)->samples(), nullptr);
  EXPECT_EQ((*dataset)->TakeSamples(), nullptr);
  std::unique_ptr<InputFile> file = (*dataset)->TakeFile();
  ASSERT_NE(file, nullptr);
  char buf[8];
  auto n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "{}\n");
  EXPECT_EQ((*dataset)->TakeFile(), nullptr);
}

// A FIFO opens once a writer has it.
TEST(DatasetTest, AFifoOpensWithItsWriter) {
  utils::TempDir dir;
  const std::string fifo = (dir.path() / "in.fifo").string();
  utils::FifoFeeder feeder(fifo, "{}\n");
  ASSERT_TRUE(feeder.ok());
  auto dataset = Dataset::OpenFile("file://" + fifo);
  ASSERT_TRUE(dataset.ok()) << dataset.error().Message();
  EXPECT_EQ((*dataset)->identity().kind(), utils::FileIdentity::Kind::kOther);
}

// A sample set is its archive or its folder, listed; one that is not there, or
// not an archive, is refused.
TEST(DatasetTest, OpeningASampleSet) {
  utils::TempDir dir;
  const std::string zip = (dir.path() / "s.zip").string();
  ASSERT_TRUE(WriteZip(zip, {{"docs/", ""}, {"docs/a.json", "{}"}}));
  const std::string folder = (dir.path() / "set").string();
  dir.Write("set/docs/a.json", "{}");
  const std::string not_zip = dir.Write("bad.zip", "{}");
  for (const std::string& path : {zip, folder}) {
    auto dataset = Dataset::OpenSampleSet(path);
    ASSERT_TRUE(dataset.ok()) << path << ": " << dataset.error().Message();
    EXPECT_EQ((*dataset)->path(), path);
    EXPECT_EQ((*dataset)->identity(), utils::FileIdentity::Of(path));
    ASSERT_NE((*dataset)->samples(), nullptr);
    EXPECT_EQ((*dataset)->TakeFile(), nullptr);
    EXPECT_TRUE((*dataset)->TakeSamples()->HasDocsPath);
    EXPECT_EQ((*dataset)->TakeSamples(), nullptr);
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {folder + "-missing", "open " + folder + "-missing: no such file or directory"},
      {zip + ".missing.zip", "open " + zip + ".missing.zip: no such file or directory"},
      {not_zip, "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    auto dataset = Dataset::OpenSampleSet(c.path);
    ASSERT_FALSE(dataset.ok()) << c.path;
    EXPECT_EQ(dataset.error().Message(), c.error);
  }
}

// Works in `folder` until it goes away, then where it was before.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

// A sample set is named by its plain path: a file: address that names nothing
// is refused with the cause said and the path it would be, while a path that
// merely begins so and is there opens as any other.
TEST(DatasetTest, ASampleSetIsNamedByItsPathNotByAFileAddress) {
  utils::TempDir dir;
  const std::string set = (dir.path() / "set").string();
  dir.Write("set/docs/a.json", "{}");
  // A folder "file:" holding "set", here where the relative paths start.
  dir.Write("file:/set/docs/a.json", "{}");
  InFolder here(dir.path());
  const std::string missing = ": no such file or directory";
  const std::string not_an_address =
      " (a sample set is named by its plain path, not by a file: address";
  struct Case {
    std::string path;
    std::string error;  // empty: opens fine
  };
  const std::vector<Case> cases = {
      {"file://" + set,
       "open file://" + set + missing + not_an_address + "; did you mean " + set + "?)"},
      {"FILE://set", "open FILE://set" + missing + not_an_address + "; did you mean set?)"},
      {"fIlE:" + set,
       "open fIlE:" + set + missing + not_an_address + "; did you mean " + set + "?)"},
      {"File:", "open File:" + missing + not_an_address + ")"},
      {set + "-missing", "open " + set + "-missing" + missing},
      {"http://" + set, "open http://" + set + missing},
      {"file://set", ""},
  };
  for (const auto& c : cases) {
    auto dataset = Dataset::OpenSampleSet(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(dataset.ok()) << c.path << ": " << dataset.error().Message();
      EXPECT_EQ((*dataset)->path(), c.path);
      EXPECT_EQ((*dataset)->identity(),
                utils::FileIdentity::Of((dir.path() / "file:" / "set").string()));
      continue;
    }
    ASSERT_FALSE(dataset.ok()) << c.path;
    EXPECT_EQ(dataset.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace backup::jsondata
