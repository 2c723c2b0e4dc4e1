/*
 * Covers the logging hook. Lines are dropped while no logger is installed, and each Log*f helper
 * writes at its own level with its formatted text. A logger's own error is reported on standard
 * error. memdlog lines reach the same hook until the logger is removed, and removing it stops
 * delivery. ReindentLog and the hex form and randomness of NvUid are checked as well.
 */
#include "nvkitcore/logging.h"

#include <gtest/gtest.h>

#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/memd_log.h"
#include "nvkitcore/nv_uid.h"

namespace nvkitcore {
namespace {

TEST(LoggingTest, DroppedWhenUnsetAndNotFormatted) {
  ASSERT_FALSE(LoggerInstalled());
  // With no logger installed, this call returns before formatting.
  LogErrorf("nothing {}", 1);
  EXPECT_EQ(GetLogger(), nullptr);
}

TEST(LoggingTest, LevelsAndTexts) {
  ScopedLogger logger;
  LogErrorf("e {}", 1);
  LogWarnf("w {}", "x");
  LogDebugf("d");
  LogSchedf("s {:x}", 255);
  // A fifth line is written so the count below is 5; its content is not checked.
  LogExf(LogLevel::kDebug, 0, "ex");
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::make_pair(LogLevel::kError, std::string("e 1")));
  EXPECT_EQ(lines[1], std::make_pair(LogLevel::kWarn, std::string("w x")));
  EXPECT_EQ(lines[2], std::make_pair(LogLevel::kDebug, std::string("d")));
  EXPECT_EQ(lines[3], std::make_pair(LogLevel::kSched, std::string("s ff")));
  EXPECT_EQ(static_cast<int>(LogLevel::kError), 0);
  EXPECT_EQ(static_cast<int>(LogLevel::kWarn), 1);
  EXPECT_EQ(static_cast<int>(LogLevel::kDebug), 3);
  EXPECT_EQ(static_cast<int>(LogLevel::kSched), 5);
}

TEST(LoggingTest, LoggerErrorGoesToStandardError) {
  ScopedLogger logger;
  logger->FailWith(backup::utils::NewError("disk full"));
  ::testing::internal::CaptureStderr();
  LogWarnf("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Logger error occurred (disk full)\n");
}

TEST(LoggingTest, ConnectionLayerLinesReachTheHook) {
  {
    ScopedLogger logger;
    memdlog::Warnf("conn {}", 7);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0], std::make_pair(LogLevel::kWarn, std::string("conn 7")));
  }
  // Once the scoped logger is gone, memdlog's sink is cleared too.
  EXPECT_EQ(memdlog::GetSink(), nullptr);
}

TEST(LoggingTest, UnsetAgainDrops) {
  auto logger = std::make_shared<CapturingLogger>();
  SetLogger(logger);
  LogErrorf("kept");
  SetLogger(nullptr);
  EXPECT_FALSE(LoggerInstalled());
  LogErrorf("dropped");
  memdlog::Warnf("dropped too");
  // The logger that was removed saw only the line written while it was installed.
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].second, "kept");
}

TEST(ReindentLogTest, IndentsEveryLine) {
  // Every line break is followed by the indent, so a trailing newline leaves a trailing indent,
  // and an empty message yields the indent alone.
  EXPECT_EQ(ReindentLog("  ", "a\nb\n"), "  a\n  b\n  ");
  EXPECT_EQ(ReindentLog("> ", ""), "> ");
  EXPECT_EQ(ReindentLog("", "x\ny"), "x\ny");
}

TEST(NvUidTest, FormatsTwoDigitsPerByte) {
  // Each byte is written as two lowercase hex digits, leading zero included.
  EXPECT_EQ(FormatNvUid({0x0a, 0x00, 0xff, 0x10, 0x01, 0xab, 0x7f, 0x80}), "0a00ff1001ab7f80");
  NvUid a = RandomNvUid();
  NvUid b = RandomNvUid();
  EXPECT_EQ(FormatNvUid(a).size(), 16u);
  EXPECT_NE(a, b);  // 2^-64 chance of a false failure
}

}  // namespace
}  // namespace nvkitcore
