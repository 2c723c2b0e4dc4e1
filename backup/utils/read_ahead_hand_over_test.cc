/*
 * Checks that an untaken share goes back when its hand-over ends, that a taken one outlives it and
 * is taken once, and that Take sees only this thread's innermost hand-over.
 */
#include "backup/utils/read_ahead_hand_over.h"

#include <gtest/gtest.h>

#include "backup/utils/thread.h"

namespace backup::utils {
namespace {

TEST(ReadAheadHandOverTest, AShareNobodyTakesGoesBackWhenTheHandOverEnds) {
  ReadAheadBudget budget(100);
  {
    ReadAheadHandOver hand_over(budget.TryTake(40));
    EXPECT_EQ(budget.Held(), 40u);
  }
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(ReadAheadHandOverTest, ATakenShareOutlivesTheHandOverAndIsTakenOnce) {
  ReadAheadBudget budget(100);
  ReadAheadBudget::Share kept;
  {
    ReadAheadHandOver hand_over(budget.TryTake(40));
    kept = ReadAheadHandOver::Take();
    // The first Take emptied the hand-over, so this one finds nothing.
    EXPECT_FALSE(ReadAheadHandOver::Take());
  }
  EXPECT_EQ(kept.Bytes(), 40u);
  // Ending the hand-over gave nothing back: the 40 bytes now travel with kept.
  EXPECT_EQ(budget.Held(), 40u);
  kept.Reset();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_FALSE(ReadAheadHandOver::Take());  // none outside a hand-over
}

TEST(ReadAheadHandOverTest, EachThreadHandsOnItsOwnAndAnInnerOneSetsTheOuterAside) {
  ReadAheadBudget budget(100);
  ReadAheadHandOver outer(budget.TryTake(10));
  ReadAheadBudget::Share other_thread;
  // current is thread_local, so the other thread sees no hand-over even while outer lives here.
  Thread("other", [&] { other_thread = ReadAheadHandOver::Take(); }).Join();
  EXPECT_FALSE(other_thread);
  {
    ReadAheadHandOver inner(budget.TryTake(20));
    EXPECT_EQ(ReadAheadHandOver::Take().Bytes(), 20u);
  }
  EXPECT_EQ(ReadAheadHandOver::Take().Bytes(), 10u);
  // Each share Take returned was a temporary, given back at the end of its statement, so nothing
  // is held.
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace backup::utils
