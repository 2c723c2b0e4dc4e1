#include "nvkitcore/liveness_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/utils/manual_clock.h"

namespace nvkitcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A watch on a clock moved by hand, without timers: the test runs each check when it is
// due, as the timer would, so no test waits for real time.
struct WatchOnManualClock {
  std::shared_ptr<backup::utils::ManualClock> clock =
      std::make_shared<backup::utils::ManualClock>();
  std::vector<nanoseconds> silences;  // what on_silent was told
  std::shared_ptr<LivenessWatch> watch = LivenessWatch::New(
      clock, [this](nanoseconds quiet_for) { silences.push_back(quiet_for); }, nullptr);

  // Moves the clock to the next check and runs it; true when it found the silence.
  bool RunNextCheck() {
    clock->Advance(watch->NextCheck() - clock->Now());
    return watch->Check();
  }
};

// With the server's no-op interval at 180 s, a connection that goes silent (from the start,
// or after packets at various moments) is closed once 360 s have passed since its last
// packet: not before, and at the latest 10 s later; the time given to on_silent is the
// time that actually passed.
TEST(LivenessWatchTest, ClosesWithinTwiceThePeriodOfTheLastPacket) {
  const seconds period(180);
  struct Case {
    const char* name;
    std::vector<seconds> beats;  // packets, at these offsets from the start of the watch
  };
  const Case cases[] = {
      {"silent from the start", {}},
      {"one packet right away", {seconds(1)}},
      {"a packet just before the first check", {seconds(359)}},
      {"a no-op every period, then silence", {seconds(180), seconds(360), seconds(540)}},
      {"packets late in each check", {seconds(300), seconds(650), seconds(1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchOnManualClock w;
    const auto start = w.clock->Now();
    w.watch->Watch(period);
    auto last = start;
    for (const seconds at : c.beats) {
      // Every check due before the packet finds the connection alive.
      while (w.watch->NextCheck() <= start + at) {
        ASSERT_FALSE(w.RunNextCheck()) << "closed a connection that sent a packet in time";
      }
      w.clock->Advance(start + at - w.clock->Now());
      w.watch->Beat();
      last = w.clock->Now();
    }
    int checks = 0;
    while (!w.RunNextCheck()) ASSERT_LT(++checks, 10) << "never closed";
    const nanoseconds passed = w.clock->Now() - last;
    EXPECT_GE(passed, 2 * period);
    EXPECT_LE(passed, 2 * period + seconds(10));
    ASSERT_EQ(w.silences.size(), 1u);
    EXPECT_EQ(w.silences[0], passed);
    // The watch has ended: later checks find nothing, and on_silent ran once.
    w.clock->Advance(seconds(1000));
    EXPECT_FALSE(w.watch->Check());
    EXPECT_EQ(w.silences.size(), 1u);
  }
}

// A check made early (by hand, or by a timer that fired before its time) closes nothing;
// a stopped watch, or one never started, never closes; a new Watch starts counting again.
TEST(LivenessWatchTest, EarlyChecksStopAndRestart) {
  const seconds period(180);
  WatchOnManualClock w;
  EXPECT_FALSE(w.watch->Check());  // not watching
  w.watch->Watch(period);
  w.clock->Advance(seconds(359));
  EXPECT_FALSE(w.watch->Check());
  w.watch->Stop();
  w.clock->Advance(seconds(3600));
  EXPECT_FALSE(w.watch->Check());
  w.watch->Watch(period);  // the silence before does not count
  w.clock->Advance(seconds(359));
  EXPECT_FALSE(w.watch->Check());
  w.clock->Advance(seconds(1));
  EXPECT_TRUE(w.watch->Check());
  ASSERT_EQ(w.silences.size(), 1u);
  EXPECT_EQ(w.silences[0], seconds(360));
}

// A reader that waits for room reads nothing however long it waits, and the server's
// packets wait unread: no check in that time closes the connection, and once it reads again
// the server has two periods to send something, as from a packet.
TEST(LivenessWatchTest, WaitingForRoomIsNotSilence) {
  const seconds period(180);
  WatchOnManualClock w;
  w.watch->Watch(period);
  w.clock->Advance(seconds(300));  // some silence before the wait: it does not add up
  w.watch->Pause();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(w.RunNextCheck()) << "closed a connection whose reader waited for room";
  }
  w.watch->Resume();
  const auto resumed = w.clock->Now();
  int checks = 0;
  while (!w.RunNextCheck()) ASSERT_LT(++checks, 10) << "never closed";
  EXPECT_GE(w.clock->Now() - resumed, 2 * period);
  EXPECT_LE(w.clock->Now() - resumed, 2 * period + seconds(10));
  ASSERT_EQ(w.silences.size(), 1u);
}

// The watch's own timer runs the checks (here on a real clock with a short period).
TEST(LivenessWatchTest, TimerRunsTheChecks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nanoseconds> silences;
  auto watch = LivenessWatch::New(backup::utils::Clock::Real(), [&](nanoseconds quiet_for) {
    std::lock_guard lock(mu);
    silences.push_back(quiet_for);
    cv.notify_all();
  });
  watch->Watch(milliseconds(10));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(60), [&] { return !silences.empty(); }));
  EXPECT_GE(silences[0], milliseconds(20));
}

}  // namespace
}  // namespace nvkitcore
