/*
 * Tests the per-server request queue and its pipelines from push rules up to live connections. The
 * queue tests cover push refusals, draining, consumer wake-ups and batch gathering. The pipeline
 * and mux tests run against a fake key-value peer and cover redials, dying connections, cancel
 * races and takeovers. The helpers build get requests and count dial attempts. They also record
 * each completion's key and error, so a test can block until a running total of completions is
 * reached.
 */
#include "nvkitcore/memd_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/thread_end_for_test.h"
#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"
#include "nvkitcore/memd_client_mux.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::Eventually;
using backup::utils::kTestPatience;
using Clock = std::chrono::steady_clock;

// Answers each packet it reads with a reply built from that packet and its key, until the
// connection ends; the connection index is not used.
void EchoScript(PeerConn& conn, int) {
  MemdPacket p;
  while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p, 0, p.key));
}

// With no callback given, the request completes silently, since TryCallback skips an empty
// callback.
std::shared_ptr<MemdQRequest> NewRequest(std::string key, MemdCallback cb = nullptr) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = cmd::kGet;
  p.key = std::move(key);
  return std::make_shared<MemdQRequest>(std::move(p), std::move(cb));
}

// A connect function that counts its dials.
struct Dialer {
  // Counts every attempt, failed ones included, which is what the redial tests check.
  std::atomic<int> dials{0};
  MemdGetClientForAddressFn Fn() {
    return
        [this](const std::string& address) -> backup::utils::Result<std::shared_ptr<MemdClient>> {
          dials.fetch_add(1);
          // The dial gives up after kTestPatience, so a stuck dial cannot hang a test forever.
          auto conn = DialMemdConn(address, nullptr, Clock::now() + kTestPatience);
          if (!conn.ok()) {
            // A failed dial pauses 10 ms before returning its error, so a client redialling in a
            // loop does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return conn.error();
          }
          return MemdClient::New(nullptr, *conn);
        };
  }
};

// Waits for `n` completions.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Error>> done;
  // Records each completion's key and error under the lock and wakes every waiter; the response
  // itself is ignored.
  MemdCallback Callback() {
    return [this](const std::shared_ptr<MemdQResponse>&, const std::shared_ptr<MemdQRequest>& req,
                  const Error& err) {
      std::lock_guard lock(mu);
      done.emplace_back(req->packet.key, err);
      cv.notify_all();
    };
  }
  // `done` only grows, so `n` is a running total across calls, not a count for this call; false
  // when it is not reached within kTestPatience.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTestPatience, [&] { return done.size() >= n; });
  }
};

TEST(MemdOpQueueTest, PushRules) {
  // With no dial function and max_clients 0, nothing ever pops, so the queue's fill level is
  // exact: 2048 sends reach max_items and the 2049th is refused as full.
  auto pipeline = MemdPipeline::New("127.0.0.1:1", nullptr, 2048, 0);
  for (int i = 0; i < 2048; ++i) ASSERT_FALSE(pipeline->SendRequest(NewRequest("k")));
  EXPECT_EQ(pipeline->SendRequest(NewRequest("k")), ErrPipelineFull());
  // A requeue ignores the bound, so it succeeds on the full queue.
  EXPECT_FALSE(pipeline->RequeueRequest(NewRequest("retry")));

  auto other = MemdPipeline::New("127.0.0.1:2", nullptr, 10, 0);
  auto queued = NewRequest("queued");
  ASSERT_FALSE(other->SendRequest(queued));
  // The request still names the other queue in queued_with, so this queue cannot take it.
  EXPECT_EQ(pipeline->RequeueRequest(queued), ErrAlreadyQueued());
  EXPECT_EQ(queued->queued_with.load(), other->Queue());

  auto cancelled = NewRequest("cancelled");
  // Cancelling an unqueued request completes it, so a later send is refused and it never gets a
  // queue.
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_EQ(other->SendRequest(cancelled), ErrAlreadyQueued());
  EXPECT_EQ(cancelled->queued_with.load(), nullptr);

  // Cancelling a queued request takes it out of its queue.
  EXPECT_TRUE(queued->Cancel());
  EXPECT_EQ(queued->queued_with.load(), nullptr);
  EXPECT_EQ(other->Queue()->Size(), 0u);

  // Closing the queue directly, rather than the pipeline, is enough for sends to fail as closed.
  other->Queue()->Close();
  EXPECT_EQ(other->SendRequest(NewRequest("late")), ErrPipelineClosed());
}

TEST(MemdOpQueueTest, DrainOnlyClosedQueuesInOrder) {
  auto queue = MemdOpQueue::New();
  std::vector<std::shared_ptr<MemdQRequest>> requests;
  for (const char* key : {"a", "b", "c"}) {
    requests.push_back(NewRequest(key));
    // A capacity of 0 sets no bound here; later tests push thousands of requests with it.
    ASSERT_FALSE(queue->Push(requests.back(), 0));
  }
  std::vector<std::string> seen;
  auto collect = [&](const std::shared_ptr<MemdQRequest>& r) { seen.push_back(r->packet.key); };
  // Drain does nothing while the queue is open.
  queue->Drain(collect);
  EXPECT_TRUE(seen.empty());
  queue->Close();
  // After Close, Drain hands the requests over in push order and each is released from the queue.
  queue->Drain(collect);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& r : requests) EXPECT_EQ(r->queued_with.load(), nullptr);
  EXPECT_EQ(queue->DebugString(), "Num Items: 3\nIs Open: false");
}

TEST(MemdOpQueueTest, ConsumerCloseWakesAPopWithoutClosingTheQueue) {
  auto queue = MemdOpQueue::New();
  auto consumer = queue->Consumer();
  std::shared_ptr<MemdQRequest> popped = NewRequest("sentinel");
  std::thread popper([&] { popped = consumer->Pop(); });
  // The sleep gives the popper time to block inside Pop, so Close has to wake a waiting Pop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  consumer->Close();
  popper.join();
  EXPECT_EQ(popped, nullptr);
  // Closing a consumer ends only that consumer; the queue stays open, and a new consumer pops the
  // next push.
  EXPECT_TRUE(queue->IsOpen());
  auto r = NewRequest("r");
  ASSERT_FALSE(queue->Push(r, 0));
  EXPECT_EQ(queue->Consumer()->Pop(), r);
  EXPECT_EQ(r->queued_with.load(), nullptr);
}

// A gathering consumer waits, once a request is there, until enough have come to go out
// together, but never longer than its linger time; closing it ends the wait at once and
// leaves the requests queued.
TEST(MemdOpQueueTest, GatherBatchWaitsForEnoughRequestsWithinItsLinger) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  {
    SCOPED_TRACE("enough come");
    auto queue = MemdOpQueue::New();
    auto consumer = queue->Consumer();
    ASSERT_FALSE(queue->Push(NewRequest("a"), 0));
    std::vector<std::shared_ptr<MemdQRequest>> batch;
    // The linger is far beyond any test: only the third request can end the wait.
    std::thread gatherer([&] { batch = consumer->GatherBatch(256, 3, hours(1)); });
    // These pushes may land before or after the gatherer starts waiting; either way only the third
    // one ends the wait.
    ASSERT_FALSE(queue->Push(NewRequest("b"), 0));
    ASSERT_FALSE(queue->Push(NewRequest("c"), 0));
    gatherer.join();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]->packet.key, "a");
    EXPECT_EQ(batch[2]->packet.key, "c");
    EXPECT_EQ(queue->Size(), 0u);
  }
  {
    SCOPED_TRACE("the linger runs out");
    auto queue = MemdOpQueue::New();
    ASSERT_FALSE(queue->Push(NewRequest("only"), 0));
    // One request and 64 wanted: the 1 ms linger runs out and the lone request is returned.
    auto batch = queue->Consumer()->GatherBatch(256, 64, milliseconds(1));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->packet.key, "only");
  }
  {
    SCOPED_TRACE("at most max");
    auto queue = MemdOpQueue::New();
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(queue->Push(NewRequest("k"), 0));
    // Five queued, a maximum of 2: the batch stops at two even though 64 were wanted, leaving
    // three queued.
    EXPECT_EQ(queue->Consumer()->GatherBatch(2, 64, hours(1)).size(), 2u);
    EXPECT_EQ(queue->Size(), 3u);
  }
  {
    SCOPED_TRACE("closed while lingering");
    auto queue = MemdOpQueue::New();
    auto consumer = queue->Consumer();
    ASSERT_FALSE(queue->Push(NewRequest("kept"), 0));
    // The sentinel makes the check meaningful, because a batch that was never assigned would not
    // be empty.
    std::vector<std::shared_ptr<MemdQRequest>> batch{NewRequest("sentinel")};
    std::thread gatherer([&] { batch = consumer->GatherBatch(256, 64, hours(1)); });
    // Close may come before or after the gatherer starts waiting; either way it returns empty and
    // "kept" stays queued.
    consumer->Close();
    gatherer.join();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue->Size(), 1u);
  }
}

// Producers pushing while the consumer is being woken (and so wake nobody themselves) lose
// no request: the consumer finds each of them, whether it pops or gathers.
TEST(MemdOpQueueTest, PushesWhileTheConsumerWakesAreAllTaken) {
  // Four producers of 2000 each make 8000 requests. The test runs once popping one at a time and
  // once gathering up to 64 with a 200 µs linger.
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  for (std::size_t gather : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(gather);
    auto queue = MemdOpQueue::New();
    auto consumer = queue->Consumer();
    std::atomic<int> taken{0};
    std::thread taker([&] {
      while (taken.load() < kProducers * kEach) {
        auto batch = consumer->GatherBatch(256, gather, std::chrono::microseconds(200));
        // An empty batch comes only once the consumer is closed, which ends the taker.
        if (batch.empty()) return;
        taken.fetch_add(static_cast<int>(batch.size()));
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) ASSERT_FALSE(queue->Push(NewRequest("k"), 0));
      });
    }
    for (auto& t : producers) t.join();
    // The consumer is closed whether or not all 8000 arrived, so the taker can be joined before
    // the verdict is reported.
    const bool all = Eventually([&] { return taken.load() == kProducers * kEach; });
    consumer->Close();
    taker.join();
    EXPECT_TRUE(all) << taken.load();
    EXPECT_EQ(queue->Size(), 0u);
  }
}

// After a batch of several requests the writer gathers the next one for a short while; a
// lone request that follows still goes out once that while is over.
TEST(MemdPipelineTest, ALoneRequestAfterABatchIsStillSent) {
  FakeKvPeer peer(EchoScript);
  Dialer dialer;
  MemdClientMux mux({peer.Address()}, 1, 100, dialer.Fn());
  mux.Start();
  Counter counter;
  auto pipeline = mux.GetPipeline(0);
  for (int round = 0; round < 3; ++round) {
    // Each round completes 11 requests, so round 2 starts from 22 and waits for 32 and then 33.
    const std::size_t before = 10 * static_cast<std::size_t>(round) + round;
    for (int i = 0; i < 10; ++i) {
      ASSERT_FALSE(pipeline->SendRequest(NewRequest("many", counter.Callback())));
    }
    ASSERT_TRUE(counter.WaitFor(before + 10));
    // This request follows a write that carried several, so it meets the stream linger; reaching
    // the count shows it still goes out alone.
    ASSERT_FALSE(pipeline->SendRequest(NewRequest("lone", counter.Callback())));
    ASSERT_TRUE(counter.WaitFor(before + 11));
  }
  std::lock_guard lock(counter.mu);
  for (const auto& [key, err] : counter.done) EXPECT_FALSE(err) << key;
  EXPECT_FALSE(mux.Close());
}

TEST(MemdPipelineTest, RedialsAfterTheServerHangsUpAndKeepsTheQueue) {
  // The first connection answers two requests and hangs up; later ones echo.
  FakeKvPeer peer([](PeerConn& conn, int index) {
    MemdPacket p;
    int answered = 0;
    while (conn.ReadPacket(p)) {
      conn.Write(PeerConn::Reply(p, 0, p.key));
      // The index is the connection's order: only connection 0 hangs up, after answering two
      // requests.
      if (index == 0 && ++answered == 2) return;
    }
  });
  Dialer dialer;
  MemdClientMux mux({peer.Address()}, 1, 100, dialer.Fn());
  mux.Start();
  Counter counter;
  auto pipeline = mux.GetPipeline(0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pipeline->SendRequest(NewRequest("a" + std::to_string(i), counter.Callback())));
  }
  ASSERT_TRUE(counter.WaitFor(2));
  // Waiting for the second accept makes sure the redial has happened before the next five requests
  // are sent.
  ASSERT_TRUE(Eventually([&] { return peer.Accepted() >= 2; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(pipeline->SendRequest(NewRequest("b" + std::to_string(i), counter.Callback())));
  }
  ASSERT_TRUE(counter.WaitFor(7));
  std::lock_guard lock(counter.mu);
  // All seven succeeded, so requests queued across the hang-up were kept and sent on the new
  // connection.
  for (const auto& [key, err] : counter.done) EXPECT_FALSE(err) << key;
  EXPECT_GE(dialer.dials.load(), 2);
  EXPECT_FALSE(mux.Close());
}

// Closing the pipelines waits for their connections' reader threads: the last of them
// may not still be winding down when the agent reports itself closed.
TEST(MemdPipelineTest, CloseReturnsAfterTheConnectionsReaderHasEnded) {
  FakeKvPeer peer(EchoScript);
  Dialer dialer;
  MemdClientMux mux({peer.Address()}, 1, 100, dialer.Fn());
  mux.Start();
  std::atomic<bool> reader_ended{false};
  Counter counter;
  ASSERT_FALSE(mux.GetPipeline(0)->SendRequest(
      NewRequest("k", [&](const auto& response, const auto& request, const Error& err) {
        // Arms a marker on the thread running the callback, so the flag records when that thread
        // ends; checking it right after Close shows that Close waited for it.
        backup::utils::ThreadEndMarker::Arm(&reader_ended);
        counter.Callback()(response, request, err);
      })));
  ASSERT_TRUE(counter.WaitFor(1));
  EXPECT_FALSE(mux.Close());
  EXPECT_TRUE(reader_ended.load());
}

// A request taken from the queue while the connection is already dying was never sent:
// it waits for the next connection instead of failing with the dying one's network error.
TEST(MemdPipelineTest, RequestsRefusedByADyingConnectionWaitForTheNextOne) {
  // The first connection hangs up after reading one request; later ones echo.
  FakeKvPeer peer([](PeerConn& conn, int index) {
    MemdPacket p;
    if (index == 0) {
      // Connection 0 reads one request and returns without answering, which ends that connection
      // with the request in flight.
      conn.ReadPacket(p);
      return;
    }
    while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p, 0, p.key));
  });
  Dialer dialer;
  MemdClientMux mux({peer.Address()}, 1, 100, dialer.Fn());
  mux.Start();
  auto pipeline = mux.GetPipeline(0);
  Counter counter;
  // The request in flight fails while the dying connection winds down; from its callback
  // (the connection is closed by then, but its pipeline client still takes requests from
  // the queue) a new request is queued, and the wind-down is held until the pipeline
  // client has taken it, been refused by the closed connection and gone to wait for the
  // wind-down: the only way its I/O loop can end here.
  ScopedLogger logger;
  // Looks in the captured log for the I/O loop's message that it is waiting for client shutdown.
  auto io_loop_waits = [&] {
    for (const auto& [level, text] : logger->lines()) {
      if (text.find("waiting for client shutdown") != std::string::npos) return true;
    }
    return false;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool late_done = false;
  Error first_err;
  auto late = NewRequest("late", [&](const std::shared_ptr<MemdQResponse>&,
                                     const std::shared_ptr<MemdQRequest>&, const Error& err) {
    std::lock_guard lock(mu);
    late_done = true;
    counter.done.emplace_back("late", err);
    cv.notify_all();
  });
  auto first = NewRequest("first", [&](const std::shared_ptr<MemdQResponse>&,
                                       const std::shared_ptr<MemdQRequest>&, const Error& err) {
    first_err = err;
    // Runs with the dying connection's network error. It queues `late`, then holds the wind-down
    // until the I/O loop has logged its wait, so `late` has by then been taken and refused.
    ASSERT_FALSE(pipeline->SendRequest(late));
    EXPECT_TRUE(Eventually(io_loop_waits));
  });
  ASSERT_FALSE(pipeline->SendRequest(first));
  std::unique_lock lock(mu);
  // The wait is twice the patience, leaving room for the Eventually wait inside first's callback.
  ASSERT_TRUE(cv.wait_for(lock, 2 * kTestPatience, [&] { return late_done; }));
  EXPECT_EQ(first_err, ErrNetwork());
  // Only `late` records into counter.done; it must have succeeded, which needed a second
  // connection and so at least two dials.
  ASSERT_EQ(counter.done.size(), 1u);
  EXPECT_FALSE(counter.done[0].second) << counter.done[0].second.Message();
  EXPECT_GE(dialer.dials.load(), 2);
  // The lock is released first, so no callback running during Close can block on `mu`.
  lock.unlock();
  EXPECT_FALSE(mux.Close());
}

TEST(MemdPipelineTest, CancelsRacingWithSendingNeverTearTheConnectionDown) {
  FakeKvPeer peer(EchoScript);
  Dialer dialer;
  MemdClientMux mux({peer.Address()}, 1, 0, dialer.Fn());
  mux.Start();
  auto pipeline = mux.GetPipeline(0);
  constexpr int kCount = 3000;
  std::atomic<int> completed{0}, cancelled{0};
  std::vector<std::shared_ptr<MemdQRequest>> requests;
  for (int i = 0; i < kCount; ++i) {
    requests.push_back(NewRequest("k" + std::to_string(i),
                                  [&](const std::shared_ptr<MemdQResponse>& resp,
                                      const std::shared_ptr<MemdQRequest>&, const Error& err) {
                                    EXPECT_FALSE(err);
                                    EXPECT_TRUE(resp);
                                    completed.fetch_add(1);
                                  }));
  }
  std::thread canceller([&] {
    // The fixed seed makes the set of requests the canceller tries the same on each run, though
    // the timing of the race is not.
    std::mt19937 rng(7);
    for (int i = 0; i < kCount; ++i) {
      // Cancel returns true only for the call that completes the request, so each request is
      // counted at most once and never after its callback.
      if (rng() % 2 == 0 && requests[i]->Cancel()) cancelled.fetch_add(1);
    }
  });
  for (const auto& r : requests) {
    // One cancelled before it was queued is refused as already finished.
    if (Error err = pipeline->SendRequest(r)) {
      EXPECT_EQ(err, ErrAlreadyQueued());
      EXPECT_TRUE(r->IsCompleted());
    }
  }
  canceller.join();
  // Every request ends exactly once, by its callback or by a cancel, so the two counts add up to
  // 3000.
  EXPECT_TRUE(Eventually([&] { return completed.load() + cancelled.load() == kCount; }))
      << completed.load() << " completed, " << cancelled.load() << " cancelled";
  // One dial and one accept: no cancel, whether it landed in the queue or in flight, closed the
  // connection.
  EXPECT_EQ(dialer.dials.load(), 1);
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_FALSE(mux.Close());
}

TEST(MemdPipelineTest, TakeoverOfTheSameAddressKeepsTheConnection) {
  FakeKvPeer peer(EchoScript);
  Dialer dialer;
  auto old_pipe = MemdPipeline::New(
      peer.Address(), [&] { return dialer.Fn()(peer.Address()); }, 100, 1);
  old_pipe->StartClients();
  Counter counter;
  ASSERT_FALSE(old_pipe->SendRequest(NewRequest("before", counter.Callback())));
  ASSERT_TRUE(counter.WaitFor(1));

  auto new_pipe = MemdPipeline::New(
      peer.Address(), [&] { return dialer.Fn()(peer.Address()); }, 100, 1);
  // Takeover runs before StartClients: the client it takes over already makes max_clients 1, so no
  // new client is started and the dial count stays 1.
  new_pipe->Takeover(old_pipe);
  new_pipe->StartClients();
  EXPECT_EQ(new_pipe->NumClients(), 1u);
  EXPECT_EQ(old_pipe->NumClients(), 0u);
  // The takeover left the old pipeline closed.
  EXPECT_EQ(old_pipe->SendRequest(NewRequest("old")), ErrPipelineClosed());
  ASSERT_FALSE(new_pipe->SendRequest(NewRequest("after", counter.Callback())));
  ASSERT_TRUE(counter.WaitFor(2));
  EXPECT_EQ(dialer.dials.load(), 1);
  EXPECT_FALSE(new_pipe->Close());
  EXPECT_FALSE(old_pipe->Close());
}

TEST(MemdPipelineTest, TakeoverOfADifferentAddressFailsItsRequests) {
  // Neither pipeline has clients, so "stuck" stays queued until a takeover from a different
  // address fails it.
  auto old_pipe = MemdPipeline::New("127.0.0.1:1", nullptr, 100, 0);
  Counter counter;
  ASSERT_FALSE(old_pipe->SendRequest(NewRequest("stuck", counter.Callback())));
  auto new_pipe = MemdPipeline::New("127.0.0.1:2", nullptr, 100, 0);
  new_pipe->Takeover(old_pipe);
  ASSERT_TRUE(counter.WaitFor(1));
  EXPECT_EQ(counter.done[0].second, ErrCliInternalError());
}

TEST(MemdClientMuxTest, TakeoverKeepsServersThatStayAndRedispatchesQueuedRequests) {
  FakeKvPeer a(EchoScript), b(EchoScript), c(EchoScript);
  Dialer dialer;
  auto first = std::make_unique<MemdClientMux>(std::vector<std::string>{a.Address(), b.Address()},
                                               1, 100, dialer.Fn());
  first->Start();
  Counter counter;
  ASSERT_FALSE(first->GetPipeline(0)->SendRequest(NewRequest("warm-a", counter.Callback())));
  ASSERT_FALSE(first->GetPipeline(1)->SendRequest(NewRequest("warm-b", counter.Callback())));
  ASSERT_TRUE(counter.WaitFor(2));
  // One dial per server.
  EXPECT_EQ(dialer.dials.load(), 2);
  // Requests for no server wait in the dead-server pipeline.
  ASSERT_FALSE(first->GetPipeline(7)->SendRequest(NewRequest("dead", counter.Callback())));

  auto second = std::make_unique<MemdClientMux>(
      std::vector<std::string>{a.Address(), b.Address(), c.Address()}, 1, 100, dialer.Fn());
  second->Takeover(*first);
  std::vector<std::shared_ptr<MemdQRequest>> leftovers;
  // Once second has taken over, the only request left in the first mux is the dead-server one; it
  // is sent again to c, which is index 2 in second.
  first->Drain([&](const std::shared_ptr<MemdQRequest>& r) { leftovers.push_back(r); });
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0]->packet.key, "dead");
  ASSERT_FALSE(second->GetPipeline(2)->SendRequest(leftovers[0]));
  ASSERT_TRUE(counter.WaitFor(3));
  EXPECT_EQ(dialer.dials.load(), 3);  // only the new server was dialled
  // Three accepts in all: each server's connection was opened once.
  EXPECT_EQ(a.Accepted() + b.Accepted() + c.Accepted(), 3);

  // Dropping b: its pipeline closes, a keeps its connection.
  auto third = std::make_unique<MemdClientMux>(std::vector<std::string>{a.Address(), c.Address()},
                                               1, 100, dialer.Fn());
  // Server b is dropped while a and c are kept, so their connections carry over.
  third->Takeover(*second);
  ASSERT_FALSE(third->GetPipeline(0)->SendRequest(NewRequest("again-a", counter.Callback())));
  ASSERT_TRUE(counter.WaitFor(4));
  // No new dial: the kept pipelines brought their connections along.
  EXPECT_EQ(dialer.dials.load(), 3);
  EXPECT_FALSE(third->Close());
  // The debug text, read after Close, still lists each pipeline by index with its address, and the
  // dead pipeline.
  const std::string text = third->DebugString();
  EXPECT_NE(text.find("Pipeline 0:\n  Address: " + a.Address() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Dead Pipeline:\n  Dead-Server Queue\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nvkitcore
