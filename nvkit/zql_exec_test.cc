// The query path of the client against a small stand-in query service: request bodies,
// credentials, time-outs, answers and their errors, and the prepared-statement cache.

#include "nvkit/zql_exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/signal.h"
#include "nvjson/parser.h"
#include "nvkit/errors.h"
#include "nvkit/zql_response.h"
#include "testing/cluster/http_listener.h"

namespace nvkit {
namespace {

using namespace std::chrono_literals;

// What the service kept of one request: its parsed body, two headers and its path.
struct Seen {
  nvjson::Value body;
  std::string authorization;
  std::string content_type;
  std::string path;
};

// Answer text is sent as written, always with the JSON content type.
struct Answer {
  int status = 200;
  std::string body;
};

// A query service on 127.0.0.1 that records every request and answers through `answer`.
class FakeQueryService {
 public:
  explicit FakeQueryService(std::function<Answer(const nvjson::Value& body)> answer)
      : answer_(std::move(answer)) {
    // Each body must parse as JSON, since value() is taken directly. A request is recorded only
    // after `answer_` returns, so a handler that is still waiting does not yet appear in Requests.
    listener_.server().Post("/query/service",
                            [this](const httplib::Request& req, httplib::Response& res) {
                              Seen seen;
                              seen.body = nvjson::Parse(req.body).value();
                              seen.authorization = req.get_header_value("Authorization");
                              seen.content_type = req.get_header_value("Content-Type");
                              seen.path = req.path;
                              Answer a = answer_(seen.body);
                              {
                                std::lock_guard lock(mu_);
                                seen_.push_back(std::move(seen));
                              }
                              res.status = a.status;
                              res.set_content(a.body, "application/json");
                            });
    std::string error;
    // Port 0 lets the listener pick a free port, which Endpoint reads back.
    started_ = listener_.Start("127.0.0.1", 0, &error);
    EXPECT_TRUE(started_) << error;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // A copy is returned under the lock so that tests can read while handlers are still running.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::function<Answer(const nvjson::Value&)> answer_;
  bool started_ = false;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Last, so that it stops (and waits for its handlers) before what they use goes.
  testcluster::HttpListener listener_{"", "", 2};
};

// Returns an empty string when the body has no string "statement", as with plan executions.
std::string Statement(const nvjson::Value& body) {
  const nvjson::Value* s = body.Find("statement");
  return s && s->is_string() ? s->as_string() : std::string();
}

// A successful answer with fixed ids and metrics; `rows` is spliced in as the results array, so it
// must be JSON array text.
Answer Success(const std::string& rows = "[]") {
  return {200, R"({"requestID":"r1","clientContextID":"c1","results":)" + rows +
                   R"(,"status":"success","metrics":{"elapsedTime":"1.5ms","executionTime":"1ms",)"
                   R"("resultCount":1,"resultSize":7,"mutationCount":2,"sortCount":3,)"
                   R"("errorCount":0,"warningCount":4}})"};
}

// An answer carrying a single error with the given code and message, and no results or metrics.
Answer Failure(int status, int code, const std::string& msg) {
  return {status, R"({"requestID":"r2","errors":[{"code":)" + std::to_string(code) + R"(,"msg":")" +
                      msg + R"("}],"status":"fatal"})"};
}

// The default single pair leads to basic authentication, and 75s is sent as "1m15s".
ZqlRequestTarget Target(const FakeQueryService& service,
                        std::vector<UserPassPair> creds = {{"alice", "secret"}}) {
  ZqlRequestTarget t;
  t.endpoint = service.Endpoint();
  t.creds = std::move(creds);
  t.timeout = 75s;
  return t;
}

// Options holding just the statement and not_bounded consistency.
nvjson::Object StatementOptions(const std::string& statement) {
  ZqlQuery q = ZqlQuery::FromString(statement);
  q.Consistency(ConsistencyMode::kNotBounded);
  return q.options;
}

TEST(ZqlExecTest, RequestBodyAndCredentials) {
  FakeQueryService service([](const nvjson::Value&) { return Success(R"([{"a":1}])"); });
  auto results = ExecuteZqlQuery(Target(service), nullptr, StatementOptions("SELECT 1"));
  ASSERT_TRUE(results.ok()) << results.error().Message();
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Seen& seen = requests[0];
  EXPECT_EQ(seen.path, "/query/service");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.authorization, "Basic YWxpY2U6c2VjcmV0");  // alice:secret
  // Exactly these members.
  ASSERT_TRUE(seen.body.is_object());
  // Three members: consistency and statement from the query, plus the timeout added by the call. A
  // single pair adds no creds.
  EXPECT_EQ(seen.body.as_object().size(), 3u);
  EXPECT_EQ(seen.body.Find("scan_consistency")->as_string(), "not_bounded");
  EXPECT_EQ(seen.body.Find("statement")->as_string(), "SELECT 1");
  EXPECT_EQ(seen.body.Find("timeout")->as_string(), "1m15s");

  ZqlResults& r = **results;
  EXPECT_EQ(r.SourceEndpoint(), "127.0.0.1:" + service.Endpoint().substr(17));
  EXPECT_EQ(r.NextBytes(), R"({"a":1})");
  EXPECT_FALSE(r.Close());
  EXPECT_EQ(*r.RequestId(), "r1");
  EXPECT_EQ(*r.ClientContextId(), "c1");
  QueryResultMetrics m = *r.Metrics();
  // "1.5ms" parses to 1500us.
  EXPECT_EQ(m.ElapsedTime, 1500us);
  EXPECT_EQ(m.ExecutionTime, 1ms);
  EXPECT_EQ(m.ResultCount, 1u);
  EXPECT_EQ(m.ResultSize, 7u);
  EXPECT_EQ(m.MutationCount, 2u);
  EXPECT_EQ(m.SortCount, 3u);
  EXPECT_EQ(m.WarningCount, 4u);
}

// One request uses two pairs and the other none; neither sends an Authorization header.
TEST(ZqlExecTest, CredentialListsAndNone) {
  FakeQueryService service([](const nvjson::Value&) { return Success(); });
  ASSERT_TRUE(ExecuteZqlQuery(Target(service, {{"a", "1"}, {"b", "2"}}), nullptr,
                              StatementOptions("SELECT 1"))
                  .ok());
  ASSERT_TRUE(ExecuteZqlQuery(Target(service, {}), nullptr, StatementOptions("SELECT 1")).ok());
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Several pairs travel in the body, none in a header.
  EXPECT_EQ(requests[0].authorization, "");
  const nvjson::Value* creds = requests[0].body.Find("creds");
  ASSERT_TRUE(creds && creds->is_array());
  ASSERT_EQ(creds->as_array().size(), 2u);
  EXPECT_EQ(creds->as_array()[1].Find("Username")->as_string(), "b");
  EXPECT_EQ(creds->as_array()[1].Find("Password")->as_string(), "2");
  EXPECT_EQ(requests[1].authorization, "");
  EXPECT_EQ(requests[1].body.Find("creds"), nullptr);
}

TEST(ZqlExecTest, AnswersAndTheirErrors) {
  struct Case {
    Answer answer;
    std::string error;
  };
  // In order, the cases are: a 200 with errors still fails; a 500 with errors reports the coded
  // message; non-200 answers without errors, or with an empty errors array, become HTTP errors;
  // and for a body that is not JSON, only the failure itself is checked.
  const Case cases[] = {
      {Failure(200, 4300, "The index x already exists."), "[4300] The index x already exists."},
      {Failure(500, 3000, "syntax error - at end of input"),
       "[3000] syntax error - at end of input"},
      {{500, R"({"status":"errors"})"}, "HTTP Error - Status code was 500."},
      {{503, R"({"errors":[]})"}, "HTTP Error - Status code was 503."},
      {{200, "<html>"}, ""},  // the decoder's complaint
  };
  for (const Case& c : cases) {
    // A fresh service per case; the handler reads the case by reference while the loop body runs.
    FakeQueryService service([&](const nvjson::Value&) { return c.answer; });
    auto got = ExecuteZqlQuery(Target(service), nullptr, StatementOptions("SELECT 1"));
    ASSERT_FALSE(got.ok()) << c.answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // An answer with only a status: no results, no ids and no metrics.
  FakeQueryService fine([](const nvjson::Value&) {
    return Answer{200, R"({"status":"success"})"};
  });
  auto ok = ExecuteZqlQuery(Target(fine), nullptr, StatementOptions("SELECT 1"));
  ASSERT_TRUE(ok.ok());
  // Missing durations leave the metrics at zero.
  (*ok)->Close();
  EXPECT_EQ((*ok)->Metrics()->ElapsedTime, 0ns);
}

TEST(ZqlExecTest, TimeOuts) {
  // "SLOW" is answered only once the client has given up, however long that took; "HELD"
  // no sooner than well after the client's own time-out.
  backup::utils::Signal gave_up;
  // SLOW waits for `gave_up`, which is closed only after ExecuteZqlQuery returns, so the answer
  // can never beat the client's time-out. kTestPatience caps the wait.
  FakeQueryService slow([&](const nvjson::Value& body) {
    if (Statement(body) == "SLOW") gave_up.WaitFor(backup::utils::kTestPatience);
    if (Statement(body) == "HELD") std::this_thread::sleep_for(400ms);
    return Success();
  });
  ZqlRequestTarget target = Target(slow);
  target.timeout = 100ms;
  auto got = ExecuteZqlQuery(target, nullptr, StatementOptions("SLOW"));
  // Releases the waiting handler so that the listener can stop.
  gave_up.Close();
  ASSERT_FALSE(got.ok());
  // The error must match ErrTimeout and name the POST URL in its message.
  EXPECT_TRUE(got.error().Is(ErrTimeout()));
  EXPECT_EQ(got.error().Message(),
            "Post \"" + slow.Endpoint() + "/query/service\": net/http: request canceled");

  // A "timeout" option of the query replaces the time-out and is sent as given.
  nvjson::Object options = StatementOptions("HELD");
  options.Set("timeout", nvjson::Value("90s"));
  auto held = ExecuteZqlQuery(target, nullptr, options);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(slow.Requests().back().body.Find("timeout")->as_string(), "90s");
  options.Set("timeout", nvjson::Value("soon"));
  // The invalid duration fails before any request is sent.
  auto bad = ExecuteZqlQuery(target, nullptr, options);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "time: invalid duration \"soon\"");
}

TEST(ZqlExecTest, TransportFailure) {
  ZqlRequestTarget target;
  // Port 1 on the loopback address is expected to have no listener; only the message prefix is
  // checked, since the rest depends on the platform.
  target.endpoint = "http://127.0.0.1:1";
  target.timeout = 5s;
  auto got = ExecuteZqlQuery(target, nullptr, StatementOptions("SELECT 1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("Post \"http://127.0.0.1:1/query/service\": ", 0), 0u)
      << got.error().Message();
}

// A query service that prepares statements: PREPARE answers one row with a plan named after
// the statement; an execution with "prepared" is answered with `plan_error` while it is set.
class PreparingService {
 public:
  // Plan names count PREPAREs, giving p1, p2 and so on. The encoded plan is "plan-" followed by
  // the statement after the 8-character "PREPARE " prefix.
  PreparingService()
      : service_([this](const nvjson::Value& body) {
          std::lock_guard lock(mu_);
          const std::string statement = Statement(body);
          if (statement.rfind("PREPARE ", 0) == 0) {
            ++prepares_;
            return Success(R"([{"name":"p)" + std::to_string(prepares_) +
                           R"(","encoded_plan":"plan-)" + statement.substr(8) + R"("}])");
          }
          // Only executions carrying "prepared" are refused, so PREPAREs still succeed while a
          // plan error is set.
          if (body.Find("prepared") && plan_error_ != 0) {
            return Failure(500, plan_error_, "plan refused");
          }
          return Success();
        }) {}
  void SetPlanError(int code) {
    std::lock_guard lock(mu_);
    plan_error_ = code;
  }
  FakeQueryService& service() { return service_; }

 private:
  // Declared before service_ so that the counters exist before its handler can run, and so that
  // the mutex is destroyed only after the service has stopped.
  std::mutex mu_;
  int prepares_ = 0;
  int plan_error_ = 0;
  FakeQueryService service_;
};

TEST(ZqlExecTest, PreparedStatementsAreCached) {
  PreparingService prep;
  auto cluster = Connect("norvelle://127.0.0.1").value();
  ZqlRequestTarget target = Target(prep.service());
  // The requests below show this query going through the cache, not ad hoc.
  ZqlQuery query = ZqlQuery::FromString("SELECT 1", false);

  ASSERT_TRUE(RunZqlQuery(*cluster, target, nullptr, query, {}).ok());
  ASSERT_TRUE(RunZqlQuery(*cluster, target, nullptr, query, {}).ok());
  auto requests = prep.service().Requests();
  // The second run finds the cached plan and sends no second PREPARE.
  ASSERT_EQ(requests.size(), 3u);  // PREPARE once, then two executions of the plan
  EXPECT_EQ(Statement(requests[0].body), "PREPARE SELECT 1");
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].body.Find("statement"), nullptr);
    EXPECT_EQ(requests[i].body.Find("prepared")->as_string(), "p1");
    EXPECT_EQ(requests[i].body.Find("encoded_plan")->as_string(), "plan-SELECT 1");
  }
  auto cached = cluster->CachedStatement("SELECT 1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->name, "p1");
}

TEST(ZqlExecTest, RefusedPlanIsPreparedOnceMore) {
  // A fresh service and cluster for each code, so the request counts start from zero.
  for (int code : {4050, 4070, 5000}) {
    PreparingService prep;
    auto cluster = Connect("norvelle://127.0.0.1").value();
    ZqlRequestTarget target = Target(prep.service());
    ZqlQuery query = ZqlQuery::FromString("SELECT 2", false);
    ASSERT_TRUE(RunZqlQuery(*cluster, target, nullptr, query, {}).ok());
    prep.SetPlanError(code);
    auto got = RunZqlQuery(*cluster, target, nullptr, query, {});
    // Prepared again (plan p2), and the new plan is refused too: no further round.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "[" + std::to_string(code) + "] plan refused");
    auto requests = prep.service().Requests();
    // The five requests are: PREPARE, execution of p1, refused execution of p1, PREPARE again, and
    // refused execution of p2.
    ASSERT_EQ(requests.size(), 5u) << code;
    EXPECT_EQ(Statement(requests[3].body), "PREPARE SELECT 2");
    EXPECT_EQ(requests[4].body.Find("prepared")->as_string(), "p2");
    EXPECT_EQ(cluster->CachedStatement("SELECT 2")->name, "p2");
  }
}

TEST(ZqlExecTest, OtherPlanErrorsAreNotRetried) {
  PreparingService prep;
  auto cluster = Connect("norvelle://127.0.0.1").value();
  ZqlRequestTarget target = Target(prep.service());
  ZqlQuery query = ZqlQuery::FromString("SELECT 3", false);
  ASSERT_TRUE(RunZqlQuery(*cluster, target, nullptr, query, {}).ok());
  // 4040 is not among the retryable codes.
  prep.SetPlanError(4040);
  auto got = RunZqlQuery(*cluster, target, nullptr, query, {});
  ASSERT_FALSE(got.ok());
  // PREPARE, first execution and the refused execution only; no second PREPARE.
  EXPECT_EQ(prep.service().Requests().size(), 3u);
}

TEST(ZqlExecTest, PreparedQueryNeedsAStatementText) {
  PreparingService prep;
  auto cluster = Connect("norvelle://127.0.0.1").value();
  ZqlQuery query;
  query.adHoc = false;
  // A numeric statement cannot serve as the cache key.
  query.options.Set("statement", nvjson::Value(5));
  auto got = RunZqlQuery(*cluster, Target(prep.service()), nullptr, query, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == ErrCliInternalError());
  // The error comes before any request is sent.
  EXPECT_TRUE(prep.service().Requests().empty());
}

TEST(ZqlExecTest, ConcurrentPreparedQueriesShareTheCache) {
  PreparingService prep;
  auto cluster = Connect("norvelle://127.0.0.1").value();
  ZqlRequestTarget target = Target(prep.service());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads each run five queries, alternating between two statements. Only the results and
  // the two cache entries are checked; the number of PREPAREs depends on timing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ZqlQuery query = ZqlQuery::FromString("SELECT " + std::to_string((t + i) % 2), false);
        if (!RunZqlQuery(*cluster, target, nullptr, query, {}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(cluster->CachedStatement("SELECT 0"));
  EXPECT_TRUE(cluster->CachedStatement("SELECT 1"));
}

TEST(ZqlExecTest, Parameters) {
  FakeQueryService service([](const nvjson::Value&) { return Success(); });
  auto cluster = Connect("norvelle://127.0.0.1").value();
  ZqlQuery query = ZqlQuery::FromString("SELECT $1");
  // Two requests and no PREPARE show that this query runs ad hoc.
  ASSERT_TRUE(
      RunZqlQuery(*cluster, Target(service), nullptr, query, nvjson::Array{nvjson::Value(7)}).ok());
  nvjson::Object named;
  named.Set("name", nvjson::Value("x"));
  ASSERT_TRUE(RunZqlQuery(*cluster, Target(service), nullptr, query, named).ok());
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The positional array travels as "args".
  EXPECT_EQ(requests[0].body.Find("args")->as_array()[0].as_double(), 7);
  // A named parameter travels as a "$"-prefixed member and adds no "args".
  EXPECT_EQ(requests[1].body.Find("$name")->as_string(), "x");
  EXPECT_EQ(requests[1].body.Find("args"), nullptr);
}

}  // namespace
}  // namespace nvkit
