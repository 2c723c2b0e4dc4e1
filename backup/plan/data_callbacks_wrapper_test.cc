/*
 * Tests that a link overriding only Mutation forwards every other operation, and the target's
 * answer, unchanged. It also checks that read-ahead shares and RoomWanted travel down the chain,
 * and that DiscardCallbacks accepts everything as one instance. Further tests show that a
 * DataFilter forwards to whichever next link it was last given, and that HandOnDocument fills a
 * file document's fixed fields.
 */
#include "backup/plan/data_callbacks_wrapper.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/data_filter.h"
#include "backup/plan/recording_callbacks_for_test.h"

namespace backup::plan {
namespace {

using Op = RecordingCallbacks::Op;
using utils::Error;

// A link that changes mutations only: every other operation must reach the
// target through the base, with every argument as sent.
class UpperCaseKeys final : public DataCallbacksWrapper {
 public:
  using DataCallbacksWrapper::DataCallbacksWrapper;
  Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags, uint32_t expiry,
                 uint32_t locktime, uint8_t datatype, uint16_t vbid, std::string key,
                 std::string value, utils::ReadAheadBudget::Share share) override {
    // Casting to unsigned char keeps bytes above 0x7F from reaching std::toupper as negative
    // values, which it does not accept.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return target()->Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype, vbid,
                              std::move(key), std::move(value), std::move(share));
  }
};

// Sends one operation of each kind, with Close last, and collects the answers in call order. Each
// operation gets its own argument values, so a field that lands in the wrong place shows up.
void SendOneOfEach(DataCallbacks& cb, std::vector<Error>* answers) {
  value::FailoverLog log;
  log.Size = 3;
  answers->push_back(cb.Mutation(1, 2, 3, 4, 5, 6, 7, 8, "m", "mv", {}));
  answers->push_back(cb.Deletion(11, 12, 13, 14, 15, 16, 17, "d", "dv"));
  answers->push_back(cb.Expiration(21, 22, 23, 24, 25, 26, 27, "e", "ev"));
  answers->push_back(cb.SnapshotMarker(31, 32, 33));
  answers->push_back(cb.PersistFailoverLog(41, log));
  answers->push_back(cb.Close());
}

TEST(DataCallbacksWrapperTest, OperationsNotOverriddenReachTheTargetUnchanged) {
  auto target = std::make_shared<RecordingCallbacks>();
  const Error refused = utils::NewError("target refuses");
  // Every operation answers with the same error, so getting it back from each call proves the call
  // reached the target rather than stopping in the link.
  target->AnswerAll(refused);
  UpperCaseKeys link(target);
  std::vector<Error> answers;
  SendOneOfEach(link, &answers);

  // The target's answer comes back from every operation.
  ASSERT_EQ(answers.size(), 6u);
  for (const Error& e : answers) EXPECT_EQ(e, refused);

  auto calls = target->Calls();
  ASSERT_EQ(calls.size(), 6u);
  // There is one row per expected call. Fields an operation does not carry are expected as zero or
  // empty, for example locktime 0 for Deletion. Only the mutation's key comes back upper-cased
  // ("M"); "d" and "e" stay lowercase, proving those calls bypassed the override.
  struct Want {
    Op op;
    uint64_t seqno, revseqno, cas;
    uint32_t flags, expiry, locktime;
    uint8_t datatype;
    uint16_t vbid;
    std::string key, value;
    uint64_t start, end;
    int64_t log_size;
  } want[] = {
      {Op::kMutation, 1, 2, 3, 4, 5, 6, 7, 8, "M", "mv", 0, 0, 0},
      {Op::kDeletion, 11, 12, 13, 14, 15, 0, 16, 17, "d", "dv", 0, 0, 0},
      {Op::kExpiration, 21, 22, 23, 24, 25, 0, 26, 27, "e", "ev", 0, 0, 0},
      {Op::kSnapshotMarker, 0, 0, 0, 0, 0, 0, 0, 33, "", "", 31, 32, 0},
      {Op::kPersistFailoverLog, 0, 0, 0, 0, 0, 0, 0, 41, "", "", 0, 0, 3},
      {Op::kClose, 0, 0, 0, 0, 0, 0, 0, 0, "", "", 0, 0, 0},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& got = calls[i];
    const auto& w = want[i];
    // Labels any failure below with the operation being checked.
    SCOPED_TRACE(RecordingCallbacks::Name(w.op));
    EXPECT_EQ(got.op, w.op);
    EXPECT_EQ(got.seqno, w.seqno);
    EXPECT_EQ(got.revseqno, w.revseqno);
    EXPECT_EQ(got.cas, w.cas);
    EXPECT_EQ(got.flags, w.flags);
    EXPECT_EQ(got.expiry, w.expiry);
    EXPECT_EQ(got.locktime, w.locktime);
    EXPECT_EQ(got.datatype, w.datatype);
    EXPECT_EQ(got.vbid, w.vbid);
    EXPECT_EQ(got.key, w.key);
    EXPECT_EQ(got.value, w.value);
    EXPECT_EQ(got.start, w.start);
    EXPECT_EQ(got.end, w.end);
    EXPECT_EQ(got.log_size, w.log_size);
  }
}

// A mutation's read-ahead share and a reader's word that it waits for room pass along the
// chain to the link that keeps values.
TEST(DataCallbacksWrapperTest, SharesAndWantedRoomReachTheTarget) {
  struct Keeper final : DataCallbacksWrapper {
    Keeper() : DataCallbacksWrapper(DiscardCallbacks()) {}
    Error Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t, uint16_t,
                   std::string, std::string, utils::ReadAheadBudget::Share share) override {
      kept = std::move(share);
      return {};
    }
    void RoomWanted() override { ++rooms_wanted; }
    utils::ReadAheadBudget::Share kept;
    int rooms_wanted = 0;
  };
  utils::ReadAheadBudget budget(100);  // outlives the share the target keeps
  auto target = std::make_shared<Keeper>();
  UpperCaseKeys link(target);
  // 40 of the budget's 100 bytes are taken and then kept by the keeper.
  EXPECT_FALSE(link.Mutation(1, 2, 3, 4, 5, 6, 7, 8, "m", "mv", budget.TryTake(40)));
  // UpperCaseKeys does not override RoomWanted, so this call reaches the keeper through the base.
  link.RoomWanted();
  EXPECT_EQ(target->kept.Bytes(), 40u);
  EXPECT_EQ(target->rooms_wanted, 1);
  // The 7 bytes taken for the discarded mutation come back as the call returns, so only the kept
  // 40 stay held.
  EXPECT_FALSE(DiscardCallbacks()->Mutation(1, 2, 3, 4, 5, 6, 7, 8, "m", "mv", budget.TryTake(7)));
  EXPECT_EQ(budget.Held(), 40u);
}

TEST(DataCallbacksWrapperTest, DiscardTakesEverythingAndKeepsNothing) {
  std::vector<Error> answers;
  SendOneOfEach(*DiscardCallbacks(), &answers);
  ASSERT_EQ(answers.size(), 6u);
  for (const Error& e : answers) EXPECT_FALSE(e);
  // Two calls give the same pointer, showing the one shared instance.
  EXPECT_EQ(DiscardCallbacks(), DiscardCallbacks());
}

TEST(DataFilterTest, ForwardsToTheNextLinkItWasGiven) {
  DataFilter filter;
  // A filter has no next link until SetNext gives it one.
  EXPECT_EQ(filter.Next(), nullptr);
  auto first = std::make_shared<RecordingCallbacks>();
  auto second = std::make_shared<RecordingCallbacks>();
  filter.SetNext(first);
  EXPECT_FALSE(HandOnDocument(filter, 9, "a", "{}"));
  // The data step of the next bucket chains the same filter anew.
  filter.SetNext(second);
  EXPECT_EQ(filter.Next(), second);
  // After re-chaining, Close goes only to the second link: the first saw its one mutation and no
  // close.
  EXPECT_FALSE(filter.Close());
  ASSERT_EQ(first->Mutations().size(), 1u);
  EXPECT_EQ(first->Closes(), 0);
  EXPECT_TRUE(second->Mutations().empty());
  EXPECT_EQ(second->Closes(), 1);
}

TEST(HandOnDocumentTest, AFileDocumentHasOnlyItsFlagsPartitionKeyAndValue) {
  RecordingCallbacks cb;
  // The vbid is passed through as given, and the flags arrive as kDocumentFlags.
  EXPECT_FALSE(HandOnDocument(cb, 1023, "user::1", "{\"a\":1}"));
  auto got = cb.Mutations();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seqno, 0u);
  EXPECT_EQ(got[0].revseqno, 0u);
  EXPECT_EQ(got[0].cas, 0u);
  EXPECT_EQ(got[0].flags, 0x02000006u);
  EXPECT_EQ(got[0].expiry, 0u);
  EXPECT_EQ(got[0].locktime, 0u);
  EXPECT_EQ(got[0].datatype, 0);
  EXPECT_EQ(got[0].vbid, 1023);
  EXPECT_EQ(got[0].key, "user::1");
  EXPECT_EQ(got[0].value, "{\"a\":1}");
}

}  // namespace
}  // namespace backup::plan
