/*
 * Exercises the binding without the real engine. It checks status codes against their texts and
 * the function-name list. It closes File and Doc through fakes that record their argument and
 * return a shared status. It also covers the missing-library path and callback dispatch through
 * the exported C functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backup/jsondata/qkvbind/callbacks.h"
#include "backup/jsondata/qkvbind/engine_library.h"
#include "backup/jsondata/qkvbind/logger.h"
#include "backup/jsondata/qkvbind/records.h"
#include "backup/jsondata/qkvbind/status.h"

namespace backup::jsondata::qkvbind {
namespace {

// Covers known codes, gaps such as -45 and -99, and a positive code, each checked through
// StatusText and through the error MakeQkvError builds.
TEST(QkvStatusTest, TableTexts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "success"},
      {-1, "invalid args"},
      {-9, "key not found"},
      {-27, "failed due to active transactions"},
      {-35, "db file can't be destroyed as the file is being compacted"},
      {-44, "error encrypting or decrypting data, or unsupported encryption algorithm"},
      {-100, "fail"},
      {-45, "unknown quarrykv error: -45"},
      {-99, "unknown quarrykv error: -99"},
      {1, "unknown quarrykv error: 1"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(StatusText(status), text) << status;
    utils::Error e = MakeQkvError(status);
    ASSERT_NE(e.As<QkvError>(), nullptr);
    EXPECT_EQ(e.As<QkvError>()->status(), status);
    EXPECT_EQ(e.Message(), text);
  }
  EXPECT_EQ(PoolClosed().Message(), "pool already closed");
  EXPECT_TRUE(PoolClosed() == PoolClosed());
}

TEST(QkvStatusTest, FunctionListHasEveryNameOnce) {
  std::vector<std::string> names(std::begin(kEngineFunctionNames), std::end(kEngineFunctionNames));
  std::sort(names.begin(), names.end());
  // After sorting, std::unique returns end only when no two adjacent names are equal.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // rfind at position 0 is a prefix test: it returns 0 only when the name starts with qkv_.
  for (const auto& n : names) EXPECT_EQ(n.rfind("qkv_", 0), 0u) << n;
}

struct Trace {
  std::string format;
  LogArgs args;
};

class RecordingLogger : public Dummy {
 public:
  void Tracef(std::string_view format, const LogArgs& args) override {
    traces.push_back({std::string(format), args});
  }
  std::vector<Trace> traces;
};

// Both fakes share this status, and TearDown resets it to 0, so a test that sets an error status
// does not affect the next test.
int g_close_status = 0;
qkv_file_handle* g_closed = nullptr;
qkv_doc* g_freed = nullptr;

int FakeClose(qkv_file_handle* h) {
  g_closed = h;
  return g_close_status;
}
int FakeDocFree(qkv_doc* d) {
  g_freed = d;
  return g_close_status;
}

class QkvRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.qkv_close = FakeClose;
    engine_.qkv_doc_free = FakeDocFree;
    // The override is installed before any Close, so Engine never tries to load the real library
    // in these tests.
    SetEngineForTesting(&engine_);
    SetLogForTesting(&logger_);
  }
  void TearDown() override {
    SetEngineForTesting(nullptr);
    SetLogForTesting(nullptr);
    g_close_status = 0;
  }
  EngineFunctions engine_;
  RecordingLogger logger_;
};

TEST_F(QkvRecordsTest, FileCloseTracesAndMapsStatus) {
  auto* handle = reinterpret_cast<qkv_file_handle*>(0x1000);
  File f{handle};
  EXPECT_TRUE(f.Close().ok());
  EXPECT_EQ(g_closed, handle);
  ASSERT_EQ(logger_.traces.size(), 2u);
  EXPECT_EQ(logger_.traces[0].format, "qkv_close call f:%p dbfile:%p");
  // args[1] is the dbfile pointer as fmt prints it, so the handle 0x1000 appears as that text.
  EXPECT_EQ(logger_.traces[0].args[1], "0x1000");
  EXPECT_EQ(logger_.traces[1].format, "qkv_close retn f:%p errNo:%v");
  EXPECT_EQ(logger_.traces[1].args[1], "0");

  g_close_status = -6;
  utils::Error e = f.Close();
  // A nonzero status becomes a QkvError whose message is that status's text.
  EXPECT_EQ(e.Message(), "close fail");
}

TEST_F(QkvRecordsTest, DocCloseFreesRecord) {
  qkv_doc record{};
  Doc d{&record};
  g_close_status = -3;
  EXPECT_EQ(d.Close().Message(), "no such file");
  EXPECT_EQ(g_freed, &record);
  ASSERT_EQ(logger_.traces.size(), 2u);
  EXPECT_EQ(logger_.traces[0].format, "qkv_doc_free call d:%p doc:%v");
  EXPECT_EQ(logger_.traces[1].format, "qkv_doc_free retn d:%p errNo:%v");
  EXPECT_EQ(logger_.traces[1].args[1], "-3");
}

// A plain TEST with no override set (the fixture's TearDown cleared it), so Engine goes to dlopen,
// and the load error comes back through Close.
TEST(QkvEngineTest, MissingLibraryIsAnErrorNotACrash) {
  // The test host has no engine: closing reports that instead of failing to start.
  File f{nullptr};
  utils::Error e = f.Close();
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.Message().find("quarrykv"), std::string::npos);
}

TEST(QkvCallbacksTest, UnregisteredContextsAreIgnored) {
  // The registries are process-wide, so each test empties them first. These calls need only
  // return, with compaction answering 0.
  ResetCallbacksForTesting();
  EXPECT_EQ(CompactionCallbackInternal(nullptr, 0, "kvs", nullptr, 1, 2, nullptr), 0);
  LogCallbackInternal(-1, "msg", "nobody");
  LogCallbackInternal(-1, nullptr, nullptr);
  FatalErrorCallbackInternal();
}

TEST(QkvCallbacksTest, DispatchReachesRegisteredCallbacks) {
  ResetCallbacksForTesting();
  std::string seen;
  // The returned index is what the engine would pass back as ctx, hence the cast to void* below.
  size_t ctx = RegisterCompactionCallback(
      [&](File f, int status, const std::string& store, Doc d, size_t a, size_t b) {
        seen = store + ":" + std::to_string(status) + ":" + std::to_string(a) + ":" +
               std::to_string(b) + (f.dbfile ? ":f" : "") + (d.doc ? ":d" : "");
        return 7;
      });
  qkv_doc record{};
  auto* handle = reinterpret_cast<qkv_file_handle*>(0x10);
  EXPECT_EQ(CompactionCallbackInternal(handle, 3, "default", &record, 10, 20,
                                       reinterpret_cast<void*>(ctx)),
            7);
  EXPECT_EQ(seen, "default:3:10:20:f:d");

  int marker = 0;
  RegisterLogCallback(
      "db1",
      [&](const std::string& name, int code, const std::string& msg, void* c) {
        seen = name + "/" + std::to_string(code) + "/" + msg;
        EXPECT_EQ(c, &marker);
      },
      &marker);
  LogCallbackInternal(-5, "read fail", "db1");
  EXPECT_EQ(seen, "db1/-5/read fail");

  bool fatal = false;
  RegisterFatalErrorCallback([&] { fatal = true; });
  FatalErrorCallbackInternal();
  EXPECT_TRUE(fatal);
  // Emptied again because the registered lambdas capture this test's locals, which go out of scope
  // when it returns.
  ResetCallbacksForTesting();
}

}  // namespace
}  // namespace backup::jsondata::qkvbind
