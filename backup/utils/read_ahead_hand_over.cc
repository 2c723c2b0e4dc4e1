/*
 * Keeps a per-thread chain of hand-overs: each one makes itself the thread's current one, its end
 * restores the outer one, and Take moves the share out of the innermost.
 */
#include "backup/utils/read_ahead_hand_over.h"

namespace backup::utils {

namespace {

thread_local ReadAheadHandOver* current = nullptr;

}  // namespace

ReadAheadHandOver::ReadAheadHandOver(ReadAheadBudget::Share share)
    : share_(std::move(share)), outer_(current) {
  current = this;
}

ReadAheadHandOver::~ReadAheadHandOver() { current = outer_; }

ReadAheadBudget::Share ReadAheadHandOver::Take() {
  if (current == nullptr) return ReadAheadBudget::Share();
  // Moving leaves share_ empty, so a second Take gets nothing and the destructor gives nothing
  // back.
  return std::move(current->share_);
}

}  // namespace backup::utils
