/*
 * Tests CreatePlan's tree shapes and ExecutePlan's call order against a fake source and sink that
 * record every call. Recorder keeps each fake call as a "name(args)" string in one shared list, so
 * a single list shows how source and sink calls interleave. It also answers each call name with an
 * error the test chose. Log output is captured by swapping nvlog's writer in SetUp and restoring
 * standard error in TearDown, and Shape renders a tree by its steps' Operator names so expected
 * trees read as strings. Data checks go through one shared RecordingCallbacks, where every
 * bucket's stream ends.
 */
#include "backup/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/plan/regex_filter.h"
#include "nvlog/nvlog.h"

namespace backup::plan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using utils::Error;
using utils::Result;

// Every call made on the fakes, in order, e.g. "src.Views(b,u)".
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, Error> fail;  // call name ("src.Views") -> error to return

  // The call is recorded before the failure lookup, so a failing call is still the last entry. A
  // name absent from `fail` answers the empty Error, which means success.
  Error Note(const std::string& name, const std::string& args = "") {
    calls.push_back(name + "(" + args + ")");
    auto it = fail.find(name);
    return it == fail.end() ? Error() : it->second;
  }
};

std::string Pair(const std::string& b, const std::string& u) { return b + "," + u; }

// What reached a sink's callbacks, e.g. "Mutation k=v", "Deletion d", "Close".
std::vector<std::string> Received(const RecordingCallbacks& callbacks) {
  // Only mutations and deletions get their key (and a mutation its value) appended; every other
  // operation shows as its bare name, such as "Close".
  std::vector<std::string> out;
  for (const auto& call : callbacks.Calls()) {
    std::string line = RecordingCallbacks::Name(call.op);
    if (call.op == RecordingCallbacks::Op::kMutation) line += " " + call.key + "=" + call.value;
    if (call.op == RecordingCallbacks::Op::kDeletion) line += " " + call.key;
    out.push_back(line);
  }
  return out;
}

// A filter that tags each mutation's value with its name, to show the chain order.
class TagFilter : public DataFilter {
 public:
  explicit TagFilter(std::string tag) : tag_(std::move(tag)) {}
  // Passes every argument on unchanged except the value, which gains "+" and the tag. Chained as
  // first then second, "v" arrives as "v+first+second".
  Error Mutation(uint64_t a, uint64_t b, uint64_t c, uint32_t d, uint32_t e, uint32_t f, uint8_t g,
                 uint16_t h, std::string key, std::string value,
                 utils::ReadAheadBudget::Share share) override {
    return Next()->Mutation(a, b, c, d, e, f, g, h, std::move(key), value + "+" + tag_,
                            std::move(share));
  }

 private:
  std::string tag_;
};

// Each read records its call and returns the chosen error if there is one. Otherwise it returns
// fixed small results whose sizes appear in the matching sink call: two views, one query, one
// full-text index, one partition range.
class FakeSource : public Source {
 public:
  explicit FakeSource(Recorder* r) : r_(r) {}

  Result<std::shared_ptr<value::BucketSettings>> BucketConfig(const std::string& b,
                                                              const std::string& u) override {
    if (Error e = r_->Note("src.BucketConfig", Pair(b, u))) return e;
    auto s = std::make_shared<value::BucketSettings>();
    s->Name = b;
    return s;
  }
  Error ClusterComplete() override { return r_->Note("src.ClusterComplete"); }
  Error ClusterConfig() override { return r_->Note("src.ClusterConfig"); }
  // Sends one mutation and one deletion through the given callbacks, and only Close's result is
  // returned.
  Error Data(const std::string& b, const std::string& u, const value::DataRanges& ranges,
             std::shared_ptr<DataCallbacks> callbacks) override {
    if (Error e = r_->Note("src.Data", Pair(b, u) + "," + std::to_string(ranges.size()))) {
      return e;
    }
    callbacks->Mutation(1, 0, 0, 0, 0, 0, 0, 7, "k", "v", {});
    callbacks->Deletion(2, 0, 0, 0, 0, 0, 7, "d", "");
    return callbacks->Close();
  }
  Result<std::vector<value::FullTextIndex>> FullText(const std::string& b,
                                                     const std::string& u) override {
    if (Error e = r_->Note("src.FullText", Pair(b, u))) return e;
    return std::vector<value::FullTextIndex>(1);
  }
  Result<std::shared_ptr<value::GSIIndexes>> GSI(const std::string& b,
                                                 const std::string& u) override {
    if (Error e = r_->Note("src.GSI", Pair(b, u))) return e;
    // A null pointer, so the sink's GSI call records ",null".
    return std::shared_ptr<value::GSIIndexes>();
  }
  Result<value::DataRanges> LatestSeqnos(const std::string& b, const std::string& u) override {
    if (Error e = r_->Note("src.LatestSeqnos", Pair(b, u))) return e;
    value::DataRanges ranges;
    // One range, at partition 3, so the later DataRange and Data calls record a count of 1.
    ranges[3] = std::make_shared<value::VBDataRange>();
    return ranges;
  }
  Result<std::map<std::string, std::string>> ListBuckets() override {
    if (Error e = r_->Note("src.ListBuckets")) return e;
    return std::map<std::string, std::string>();
  }
  Result<std::vector<value::ZQLQuery>> Query(const std::string& b, const std::string& u) override {
    if (Error e = r_->Note("src.Query", Pair(b, u))) return e;
    return std::vector<value::ZQLQuery>{{"SELECT 1", ""}};
  }
  Result<std::shared_ptr<value::Restrictions>> Restrictions(const std::string& b,
                                                            const std::string& u) override {
    if (Error e = r_->Note("src.Restrictions", Pair(b, u))) return e;
    auto r = std::make_shared<value::Restrictions>();
    // This string shows up in the sink's Restrictions arguments, proving the source's value was
    // passed across.
    r->ConflictResolution = "accept_all";
    return r;
  }
  ClusterStats Stats() override { return ClusterStats(); }
  Result<std::vector<value::DDoc>> Views(const std::string& b, const std::string& u) override {
    if (Error e = r_->Note("src.Views", Pair(b, u))) return e;
    return std::vector<value::DDoc>(2);
  }

 private:
  Recorder* r_;
};

// DataRange keeps the ranges it receives and GetDataRange returns them. A range written by the
// range step is therefore what the data step reads back, which holds only while both run on the
// same FakeSink.
class FakeSink : public Sink {
 public:
  // Every bucket's data callbacks are `callbacks`.
  FakeSink(Recorder* r, std::shared_ptr<RecordingCallbacks> callbacks)
      : r_(r), callbacks_(std::move(callbacks)) {}

  Error BucketConfig(const std::string& b, const std::string& u, bool allow,
                     std::shared_ptr<value::BucketSettings> s) override {
    // The create flag and the settings' name (the source bucket name set by FakeSource) show that
    // the source's settings reached the sink along with AllowCreate.
    return r_->Note("snk.BucketConfig",
                    Pair(b, u) + (allow ? ",create," : ",nocreate,") + (s ? s->Name : "null"));
  }
  Error ClusterComplete() override { return r_->Note("snk.ClusterComplete"); }
  Error ClusterConfig(const std::any& config) override {
    return r_->Note("snk.ClusterConfig", config.has_value() ? "value" : "none");
  }
  Error DataRange(const std::string& b, const std::string& u,
                  const value::DataRanges& ranges) override {
    // The ranges are stored before the failure lookup, so they are kept even when this call is
    // told to fail.
    ranges_ = ranges;
    return r_->Note("snk.DataRange", Pair(b, u) + "," + std::to_string(ranges.size()));
  }
  Error FullText(const std::string& b, const std::string& u,
                 const std::vector<value::FullTextIndex>& idx) override {
    return r_->Note("snk.FullText", Pair(b, u) + "," + std::to_string(idx.size()));
  }
  Error GSI(const std::string& b, const std::string& u,
            std::shared_ptr<value::GSIIndexes> idx) override {
    return r_->Note("snk.GSI", Pair(b, u) + (idx ? ",value" : ",null"));
  }
  Result<std::shared_ptr<DataCallbacks>> GetDataCallbacks(const std::string& b,
                                                          const std::string& u) override {
    if (Error e = r_->Note("snk.GetDataCallbacks", Pair(b, u))) return e;
    // Every bucket gets the same callbacks object, so Docs() shows all buckets' streams
    // concatenated in execution order.
    return std::shared_ptr<DataCallbacks>(callbacks_);
  }
  Result<value::DataRanges> GetDataRange(const std::string& b, const std::string& u) override {
    if (Error e = r_->Note("snk.GetDataRange", Pair(b, u))) return e;
    return ranges_;
  }
  Error Query(const std::string& b, const std::string& u,
              const std::vector<value::ZQLQuery>& q) override {
    return r_->Note("snk.Query", Pair(b, u) + "," + std::to_string(q.size()));
  }
  Error Restrictions(const std::string& b, const std::string& u,
                     std::shared_ptr<value::Restrictions> r) override {
    return r_->Note("snk.Restrictions", Pair(b, u) + "," + (r ? r->ConflictResolution : "null"));
  }
  // The tests count this call as one per finished step. PlanTest::Calls hides it and UpdatePlans
  // counts it.
  Error UpdatePlan(Plan&) override { return r_->Note("snk.UpdatePlan"); }
  Error Views(const std::string& b, const std::string& u,
              std::vector<value::DDoc>& ddocs) override {
    return r_->Note("snk.Views", Pair(b, u) + "," + std::to_string(ddocs.size()));
  }

 private:
  Recorder* r_;
  std::shared_ptr<RecordingCallbacks> callbacks_;
  value::DataRanges ranges_;
};

// A function-local static lets the writer, which holds no test pointer, append lines. SetUp clears
// it before each test.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Log lines as "I <text>" for information and "E <message>" for errors.
class CaptureWriter : public nvlog::Writer {
 public:
  // Assumes each write is exactly one line ending in a line feed. An error line is recognised by
  // the "ERRO: " marker and is cut at the first escape character.
  int64_t Write(std::string_view bytes) override {
    std::string line(bytes.substr(0, bytes.size() - 1));  // without the line feed
    auto at = line.find("ERRO: ");
    if (at == std::string::npos) {
      Lines().push_back("I " + line);
    } else {
      // Six is the length of "ERRO: ". For example, a write ending in "ERRO: boom" followed by an
      // escape sequence becomes "E boom".
      line = line.substr(at + 6);
      Lines().push_back("E " + line.substr(0, line.find('\x1b')));
    }
    return static_cast<int64_t>(bytes.size());
  }
};

class PlanTest : public ::testing::Test {
 protected:
  // Disabling timestamps keeps log lines stable so they can be compared exactly.
  void SetUp() override {
    Lines().clear();
    nvlog::DisableTime();
    nvlog::SetOutput(std::make_shared<CaptureWriter>());
  }
  // Sends output back to file descriptor 2, so nothing after this test writes into the capture.
  void TearDown() override { nvlog::SetOutput(std::make_shared<nvlog::FdWriter>(2)); }

  // Calls without the UpdatePlan noise.
  std::vector<std::string> Calls() const {
    // Keeps the recorded order of every other call.
    std::vector<std::string> out;
    for (const auto& c : rec.calls) {
      if (c != "snk.UpdatePlan()") out.push_back(c);
    }
    return out;
  }
  int UpdatePlans() const {
    return static_cast<int>(std::count(rec.calls.begin(), rec.calls.end(), "snk.UpdatePlan()"));
  }

  std::vector<std::string> Docs() const { return Received(*callbacks); }

  // Declaration order matters: rec and callbacks are built before the fakes that hold pointers to
  // them.
  Recorder rec;
  std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
  FakeSource source{&rec};
  FakeSink sink{&rec, callbacks};
};

// The import's switches: cluster configuration and secondary indexes off, bucket
// creation allowed.
value::BackupConfig ImportConfig() {
  value::BackupConfig c;
  c.DisableClusterConfig = true;
  c.DisableGSIIndexes = true;
  c.AllowBucketCreation = true;
  return c;
}

// Different names and UUIDs on each side (src/su to snk/ku), so every recorded call shows which
// side's pair it used.
std::vector<BucketMapping> OneBucket() { return {{"src", "su", "snk", "ku"}}; }

// Operators of the tree, groups written as op(children...).
std::string Shape(const PlanNode& node) {
  // Only SerialStep and ParallelStep have children; any other node prints its Operator alone. An
  // empty group prints as, for example, "parallel()".
  std::vector<std::unique_ptr<PlanNode>> const* children = nullptr;
  if (auto* s = dynamic_cast<const SerialStep*>(&node)) children = &s->Serializable;
  if (auto* p = dynamic_cast<const ParallelStep*>(&node)) children = &p->Parallelize;
  if (!children) return node.Operator;
  std::string out = node.Operator + "(";
  for (size_t i = 0; i < children->size(); ++i) {
    if (i) out += " ";
    out += Shape(*(*children)[i]);
  }
  return out + ")";
}

TEST_F(PlanTest, ImportTreeAndStepOrder) {
  // No caller filters and no expressions, so the data step's chain is empty.
  auto plan = CreatePlan(ImportConfig(), OneBucket(), {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Shape(*plan->Root),
            "serial(parallel(restrictions) parallel(serial(bucket_config views query full_text "
            "range data)) cluster_complete)");

  // An Error converts to false on success, so EXPECT_FALSE checks that the plan succeeded.
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  EXPECT_THAT(Calls(),
              ElementsAre("src.Restrictions(src,su)", "snk.Restrictions(snk,ku,accept_all)",
                          "src.BucketConfig(src,su)", "snk.BucketConfig(snk,ku,create,src)",
                          "src.Views(src,su)", "snk.Views(snk,ku,2)", "src.Query(src,su)",
                          "snk.Query(snk,ku,1)", "src.FullText(src,su)", "snk.FullText(snk,ku,1)",
                          // The range step uses the source pair on both sides.
                          "src.LatestSeqnos(src,su)", "snk.DataRange(src,su,1)",
                          // The data step asks the sink with its pair, the source with its.
                          "snk.GetDataRange(snk,ku)", "snk.GetDataCallbacks(snk,ku)",
                          "src.Data(src,su,1)", "src.ClusterComplete()", "snk.ClusterComplete()"));
  // One per finished step: 8 leaves, 2 parallel groups, 1 bucket group, the root.
  EXPECT_EQ(UpdatePlans(), 12);
  EXPECT_THAT(Docs(), ElementsAre("Mutation k=v", "Deletion d", "Close"));

  // An exact count makes any extra or missing log line fail here, before the indexed checks below.
  ASSERT_EQ(Lines().size(), 11u);
  EXPECT_EQ(Lines()[0], "I (Plan) Executing transfer plan");
  EXPECT_EQ(Lines()[1], "I (Plan) Checking for data movement restrictions between src and snk");
  EXPECT_EQ(Lines()[2], "I (Plan) Transfering bucket configuration for src to snk");
  EXPECT_EQ(Lines()[3], "I (Plan) Transfering views definitions for src to snk");
  EXPECT_EQ(Lines()[4], "I (Plan) Executing queries against src to snk");
  EXPECT_EQ(Lines()[5], "I (Plan) Transfering full text index definitions for src to snk");
  EXPECT_EQ(Lines()[6], "I (Plan) Deciding which key value data to transfer for src");
  EXPECT_EQ(Lines()[7], "I (Plan) Transfering new key value data for src to snk");
  EXPECT_THAT(Lines()[8], ::testing::StartsWith("I (Plan) Data transfer completed after "));
  // The duration changes from run to run, so only its form is matched.
  EXPECT_THAT(Lines()[8], ::testing::MatchesRegex(".*after [0-9.]+(ns|µs|ms|s)"));
  // The bucket of the last step is empty, so the line ends in "complete ".
  EXPECT_EQ(Lines()[9], "I (Plan) Transfer of all data complete ");
  EXPECT_EQ(Lines()[10], "I (Plan) Transfer plan finished successfully");
}

TEST_F(PlanTest, EveryStepWhenNothingIsDisabled) {
  value::BackupConfig c;
  auto plan = CreatePlan(c, OneBucket(), {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Shape(*plan->Root),
            "serial(cluster_config parallel(restrictions) parallel(serial(bucket_config views gsi "
            "query full_text range data)) cluster_complete)");
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  // With nothing disabled, cluster configuration comes before every bucket call.
  EXPECT_THAT(Calls()[0], "src.ClusterConfig()");
  EXPECT_THAT(Calls()[1], "snk.ClusterConfig(none)");
  // Without AllowBucketCreation, the sink is told "nocreate".
  EXPECT_THAT(Calls(), ::testing::Contains("snk.BucketConfig(snk,ku,nocreate,src)"));
  // The GSI step appears only with the default switches; the fake source's null indexes reach the
  // sink as null.
  EXPECT_THAT(Calls(), ::testing::Contains("snk.GSI(snk,ku,null)"));
  EXPECT_EQ(Lines()[1], "I (Plan) Transfering cluster configuration");
}

TEST_F(PlanTest, TreeShapesForSwitchesAndMappings) {
  struct Case {
    const char* name;
    value::BackupConfig config;
    std::vector<BucketMapping> buckets;
    std::string shape;
  };
  // With all six switches off, both parallel groups disappear. Cluster configuration stays on, so
  // only the two cluster steps remain.
  value::BackupConfig all_bucket_off;
  all_bucket_off.DisableBucketConfig = all_bucket_off.DisableViews =
      all_bucket_off.DisableGSIIndexes = all_bucket_off.DisableQueries =
          all_bucket_off.DisableFTIndexes = all_bucket_off.DisableData = true;
  // Data off removes the restrictions group and each chain's range and data steps, but keeps the
  // rest of the chain.
  value::BackupConfig no_data;
  no_data.DisableData = true;
  value::BackupConfig exclude_a;
  exclude_a.ExcludeBuckets = {"a"};
  // "b" is both included and excluded. The expected shape keeps one bucket chain, which the case
  // name credits to the include list.
  value::BackupConfig include_b;
  include_b.IncludeBuckets = {"b"};
  include_b.ExcludeBuckets = {"b"};
  // Empty UUIDs are enough here because only the tree shapes are compared.
  std::vector<BucketMapping> ab = {{"a", "", "a", ""}, {"b", "", "b", ""}};
  Case cases[] = {
      {"no mappings",
       value::BackupConfig(),
       {},
       "serial(cluster_config parallel() parallel() cluster_complete)"},
      {"all six per-bucket switches", all_bucket_off, ab,
       "serial(cluster_config cluster_complete)"},
      {"data disabled",
       no_data,
       {{"a", "", "a", ""}},
       "serial(cluster_config parallel(serial(bucket_config views gsi query full_text)) "
       "cluster_complete)"},
      {"excluded mapping", exclude_a, ab,
       "serial(cluster_config parallel(restrictions) parallel(serial(bucket_config views gsi "
       "query full_text range data)) cluster_complete)"},
      {"include list wins over exclude list", include_b, ab,
       "serial(cluster_config parallel(restrictions) parallel(serial(bucket_config views gsi "
       "query full_text range data)) cluster_complete)"},
  };
  for (auto& c : cases) {
    auto plan = CreatePlan(c.config, c.buckets, {});
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(Shape(*plan->Root), c.shape) << c.name;
  }
  // The excluded mapping's steps are the other bucket's.
  auto plan = CreatePlan(exclude_a, ab, {});
  // Index 1, because index 0 is cluster_config under the default switches.
  auto& restr = dynamic_cast<ParallelStep&>(*plan->Root->Serializable[1]);
  EXPECT_EQ(dynamic_cast<RestrictionsStep&>(*restr.Parallelize[0]).SrcBucket, "b");
}

TEST_F(PlanTest, EmptyMappingListCallsOnlyClusterSteps) {
  auto plan = CreatePlan(value::BackupConfig(), {}, {});
  ASSERT_TRUE(plan.ok());
  // With no mappings, both groups are empty and only the cluster steps call the fakes.
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  EXPECT_THAT(Calls(), ElementsAre("src.ClusterConfig()", "snk.ClusterConfig(none)",
                                   "src.ClusterComplete()", "snk.ClusterComplete()"));
  // cluster_config, two empty groups, cluster_complete, root.
  EXPECT_EQ(UpdatePlans(), 5);
}

TEST_F(PlanTest, FirstErrorStopsThePlanAndARerunResumesThere) {
  const Error boom = utils::NewError("boom");
  // Only the sink side of views fails, after its source read and every earlier step succeeded.
  rec.fail["snk.Views"] = boom;
  auto plan = CreatePlan(ImportConfig(), OneBucket(), {});
  ASSERT_TRUE(plan.ok());
  Error err = plan->ExecutePlan(source, sink);
  EXPECT_EQ(err, boom);  // returned unchanged
  // The failing call is the last entry, so nothing ran after it.
  EXPECT_EQ(Calls().back(), "snk.Views(snk,ku,2)");
  EXPECT_THAT(Calls(), ::testing::Not(::testing::Contains("src.ClusterComplete()")));
  // The step's error appears exactly once as an error line, and the plan's own failure line comes
  // last.
  EXPECT_THAT(Lines(), ::testing::Contains("E boom"));
  EXPECT_EQ(std::count(Lines().begin(), Lines().end(), "E boom"), 1);
  EXPECT_EQ(Lines().back(), "I (Plan) Transfer plan failed due to error boom");

  // The failed step stays unfinished; finished ones are skipped on a second run.
  rec.fail.clear();
  rec.calls.clear();
  Lines().clear();
  // The rerun starts at the failed views step. Restrictions and bucket configuration are finished
  // and make no calls.
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  EXPECT_EQ(Calls().front(), "src.Views(src,su)");
  // Index 1, right after the start line: skipped steps write no log lines.
  EXPECT_EQ(Lines()[1], "I (Plan) Transfering views definitions for src to snk");

  // Now every step is finished: only the start and success lines, no calls.
  rec.calls.clear();
  Lines().clear();
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_THAT(Lines(), ElementsAre("I (Plan) Executing transfer plan",
                                   "I (Plan) Transfer plan finished successfully"));
}

TEST_F(PlanTest, FailingOperationOfEachKind) {
  const char* ops[] = {"src.Restrictions",    "snk.Restrictions",     "src.BucketConfig",
                       "snk.BucketConfig",    "src.LatestSeqnos",     "snk.DataRange",
                       "snk.GetDataRange",    "snk.GetDataCallbacks", "src.Data",
                       "src.ClusterComplete", "snk.ClusterComplete"};
  for (const char* op : ops) {
    // Fresh fakes for each operation, so no recorded call or stored range carries over between
    // iterations.
    Recorder r;
    FakeSource src(&r);
    FakeSink snk(&r, std::make_shared<RecordingCallbacks>());
    const Error err = utils::NewError(std::string("failed ") + op);
    r.fail[op] = err;
    auto plan = CreatePlan(ImportConfig(), OneBucket(), {});
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->ExecutePlan(src, snk), err) << op;
    // Nothing runs after the failing call.
    EXPECT_EQ(r.calls.back().substr(0, r.calls.back().find('(')), op);
    // The root stays unfinished even when the failure is in its last child.
    EXPECT_FALSE(plan->Root->Finished);
  }
}

TEST_F(PlanTest, UpdatePlanErrorIsReturnedUnloggedAndTheStepStaysFinished) {
  const Error err = utils::NewError("cannot record");
  // Every UpdatePlan call fails, so the very first step's record is refused.
  rec.fail["snk.UpdatePlan"] = err;
  auto plan = CreatePlan(ImportConfig(), OneBucket(), {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->ExecutePlan(source, sink), err);
  // The step's own error path writes an error line; this error does not produce one.
  EXPECT_THAT(Lines(), ::testing::Not(::testing::Contains("E cannot record")));
  // Index 0 is the restrictions group, because ImportConfig disables cluster configuration.
  auto& restrictions = dynamic_cast<ParallelStep&>(*plan->Root->Serializable[0]);
  // The step finished before its record failed, so it stays finished; its parent group does not
  // finish.
  EXPECT_TRUE(restrictions.Parallelize[0]->Finished);
  EXPECT_FALSE(restrictions.Finished);
}

TEST_F(PlanTest, FiltersSitInFrontOfTheSinkCallbacksInOrder) {
  auto first = std::make_shared<TagFilter>("first");
  auto second = std::make_shared<TagFilter>("second");
  std::vector<BucketMapping> two = {{"a", "", "a", ""}, {"b", "", "b", ""}};
  // Caller filters run in the order given: first, then second.
  auto plan = CreatePlan(ImportConfig(), two, {first, second});
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  // Each bucket's documents pass first, then second, then reach its sink callbacks.
  EXPECT_THAT(Docs(), ElementsAre("Mutation k=v+first+second", "Deletion d", "Close",
                                  "Mutation k=v+first+second", "Deletion d", "Close"));
}

TEST_F(PlanTest, KeyAndValueExpressionsPutARegexFilterFirst) {
  value::BackupConfig c = ImportConfig();
  // A key expression alone is enough to put a regex filter in the chain.
  c.FilterKeys = "^x";
  auto tag = std::make_shared<TagFilter>("t");
  std::vector<BucketMapping> two = {{"a", "", "a", ""}, {"b", "", "b", ""}};
  auto plan = CreatePlan(c, two, {tag});
  ASSERT_TRUE(plan.ok());
  std::vector<DataStep*> data;
  // Index 1 is the per-bucket group; index 0 is the restrictions group.
  auto& buckets = dynamic_cast<ParallelStep&>(*plan->Root->Serializable[1]);
  for (auto& b : buckets.Parallelize) {
    // With data enabled, the data step is the last step of each bucket chain.
    data.push_back(
        dynamic_cast<DataStep*>(dynamic_cast<SerialStep&>(*b).Serializable.back().get()));
  }
  ASSERT_EQ(data.size(), 2u);
  ASSERT_EQ(data[0]->Filters.size(), 2u);
  auto* regex = dynamic_cast<RegexFilter*>(data[0]->Filters[0].get());
  ASSERT_NE(regex, nullptr);
  // The filter reports its name as "regex".
  EXPECT_EQ(regex->Name, "regex");
  EXPECT_EQ(regex->KeyFilter, "^x");
  EXPECT_EQ(data[0]->Filters[1], tag);
  // Both data steps share the same filter objects.
  EXPECT_EQ(data[0]->Filters, data[1]->Filters);
  // The key "k" does not match ^x: the mutation and the deletion are dropped.
  EXPECT_FALSE(plan->ExecutePlan(source, sink));
  // Only each bucket's Close reaches the callbacks.
  EXPECT_THAT(Docs(), ElementsAre("Close", "Close"));
}

TEST_F(PlanTest, ABadExpressionIsRefusedWhenThePlanIsBuilt) {
  value::BackupConfig c;
  // An unbalanced group does not compile, so CreatePlan fails and the error message quotes the
  // expression.
  c.FilterValues = "(unclosed";
  auto plan = CreatePlan(c, OneBucket(), {});
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().Message(), HasSubstr("(unclosed"));
}

TEST(ClonedBucketMappingTest, OneSelfMappingPerEntry) {
  // Each (name, UUID) entry becomes a mapping to itself, with the same UUID on both sides; empty
  // input gives an empty list.
  EXPECT_TRUE(ClonedBucketMapping({}).empty());
  auto m = ClonedBucketMapping({{"a", "ua"}, {"b", ""}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].SrcBucket, "a");
  EXPECT_EQ(m[0].SnkBucket, "a");
  EXPECT_EQ(m[0].SrcUUID, "ua");
  EXPECT_EQ(m[0].SnkUUID, "ua");
  EXPECT_EQ(m[1].SrcBucket, "b");
  EXPECT_EQ(m[1].SnkUUID, "");
}

}  // namespace
}  // namespace backup::plan
