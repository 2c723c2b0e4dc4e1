/*
 * Tests the tracing helpers against an in-memory mock tracer. CreateOpTrace starts an operation
 * span, and its RootContext is the parent of the command span from StartCmdTrace, which is in turn
 * the parent of the network span from StartNetTrace. The fixture snapshots the recorder's finished
 * spans and looks them up by operation name, and their tags by key. Other cases check that an
 * untraced request starts and logs nothing, that out-of-order calls log warnings and keep the
 * existing span, that cancellation finishes spans without clearing them, and that a root context
 * stays usable after its OpTracer is gone.
 */
#include "nvkitcore/tracing.h"

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "nvkitcore/capturing_logger_for_test.h"

namespace nvkitcore {
namespace {

namespace mt = opentracing::mocktracer;

class TracingTest : public ::testing::Test {
 protected:
  // The recorder is moved into the tracer by unique_ptr, so its raw address is taken first;
  // recorder_ then points into an object that tracer_ holds.
  TracingTest() {
    auto recorder = std::make_unique<mt::InMemoryRecorder>();
    recorder_ = recorder.get();
    mt::MockTracerOptions options;
    options.recorder = std::move(recorder);
    tracer_ = std::make_shared<mt::MockTracer>(std::move(options));
  }

  // Pointers stay valid until the next Snapshot().
  void Snapshot() { spans_ = recorder_->spans(); }
  // Snapshots only when nothing was snapshotted yet, so a test that finishes more spans after a
  // Find must call Snapshot() again. Returns the first span with that name, or null.
  const mt::SpanData* Find(std::string_view name) {
    if (spans_.empty()) Snapshot();
    for (const auto& s : spans_) {
      if (s.operation_name == name) return &s;
    }
    return nullptr;
  }

  // Renders a tag as text for whichever of the checked types it was stored as, so expectations
  // compare plain strings; "<missing>" and "<other>" make an absent or unhandled tag fail visibly.
  static std::string Tag(const mt::SpanData& span, const std::string& key) {
    auto it = span.tags.find(key);
    if (it == span.tags.end()) return "<missing>";
    const opentracing::Value& v = it->second;
    if (v.is<std::string>()) return v.get<std::string>();
    if (v.is<const char*>()) return v.get<const char*>();
    if (v.is<std::uint64_t>()) return std::to_string(v.get<std::uint64_t>());
    if (v.is<std::int64_t>()) return std::to_string(v.get<std::int64_t>());
    return "<other>";
  }

  mt::InMemoryRecorder* recorder_;
  std::shared_ptr<opentracing::Tracer> tracer_;
  std::vector<mt::SpanData> spans_;
};

// Nesting is checked through references: the command span's single reference is the operation
// span, and the network span's single reference is the command span. Each Stop call must also
// reset its pointer.
TEST_F(TracingTest, OperationCommandAndNetworkSpansNest) {
  OpTracer op = CreateOpTrace(tracer_, false, "travel", "Set", {});
  RequestTrace trace;
  trace.root = op.RootContext();
  ASSERT_TRUE(trace.root);
  StartCmdTrace(tracer_, trace, "CMD_SET", 2);
  StartNetTrace(tracer_, trace);
  // The fields are given in NetTraceResult order. The opaque comes back as the tag text "0x2a",
  // and the 7 microsecond server duration comes back as "7000", in nanoseconds.
  StopNetTrace(trace, {0x2a, "client/conn", "127.0.0.1:5000", "127.0.0.1:11210",
                       std::chrono::microseconds(7)});
  EXPECT_EQ(trace.net_span, nullptr);
  StopCmdTrace(trace);
  EXPECT_EQ(trace.cmd_span, nullptr);
  op.Finish();

  Snapshot();
  const mt::SpanData* op_span = Find("Set");
  const mt::SpanData* cmd = Find("CMD_SET");
  const mt::SpanData* rpc = Find("rpc");
  ASSERT_TRUE(op_span && cmd && rpc);
  EXPECT_EQ(Tag(*op_span, "component"), "norvelle-kit-sdk");
  EXPECT_EQ(Tag(*op_span, "db.instance"), "travel");
  EXPECT_EQ(Tag(*op_span, "db.type"), "norvelle");
  EXPECT_EQ(Tag(*op_span, "span.kind"), "client");
  EXPECT_EQ(Tag(*cmd, "retry"), "2");
  ASSERT_EQ(cmd->references.size(), 1u);
  EXPECT_EQ(cmd->references[0].span_id, op_span->span_context.span_id);
  ASSERT_EQ(rpc->references.size(), 1u);
  EXPECT_EQ(rpc->references[0].span_id, cmd->span_context.span_id);
  EXPECT_EQ(Tag(*rpc, "span.kind"), "client");
  EXPECT_EQ(Tag(*rpc, "norvelle.operation_id"), "0x2a");
  EXPECT_EQ(Tag(*rpc, "norvelle.local_id"), "client/conn");
  EXPECT_EQ(Tag(*rpc, "local.address"), "127.0.0.1:5000");
  EXPECT_EQ(Tag(*rpc, "peer.address"), "127.0.0.1:11210");
  EXPECT_EQ(Tag(*rpc, "server_duration"), "7000");
}

// With no_root_spans set, no span is started and RootContext hands back the parent's context
// unchanged, or an empty one when there is no parent.
TEST_F(TracingTest, NoRootSpansUsesTheParentContext) {
  OpTracer parent_op = CreateOpTrace(tracer_, false, "b", "parent", {});
  TraceContext parent = parent_op.RootContext();
  OpTracer op = CreateOpTrace(tracer_, true, "b", "Set", parent);
  EXPECT_EQ(op.RootContext().context, parent.context);
  OpTracer bare = CreateOpTrace(tracer_, true, "b", "Set", {});
  EXPECT_FALSE(bare.RootContext());
  bare.Finish();
  op.Finish();
  parent_op.Finish();
  // This is the first Find, so it snapshots after all three Finish calls; no "Set" span may
  // appear.
  EXPECT_EQ(Find("Set"), nullptr);
}

// A default RequestTrace has an empty root, so every call does nothing: no span is created and no
// line is logged.
TEST_F(TracingTest, UntracedRequestStartsNothing) {
  ScopedLogger logger;
  RequestTrace trace;
  StartCmdTrace(tracer_, trace, "CMD_SET", 0);
  StartNetTrace(tracer_, trace);
  StopNetTrace(trace, {});
  StopCmdTrace(trace);
  EXPECT_EQ(trace.cmd_span, nullptr);
  EXPECT_TRUE(logger->lines().empty());
}

// A second StartCmdTrace keeps the first span. A StopNetTrace with no net span, a second
// StartNetTrace and a second StopCmdTrace each log one warning, and the expected list fixes the
// order of all four warnings.
TEST_F(TracingTest, WarningsOnMisuse) {
  ScopedLogger logger;
  OpTracer op = CreateOpTrace(tracer_, false, "b", "Set", {});
  RequestTrace trace;
  trace.root = op.RootContext();
  StartCmdTrace(tracer_, trace, "CMD_SET", 0);
  opentracing::Span* first = trace.cmd_span.get();
  StartCmdTrace(tracer_, trace, "CMD_SET", 1);
  EXPECT_EQ(trace.cmd_span.get(), first);
  StopNetTrace(trace, {});
  StartNetTrace(tracer_, trace);
  StartNetTrace(tracer_, trace);
  StopNetTrace(trace, {});
  StopCmdTrace(trace);
  StopCmdTrace(trace);
  std::vector<std::string> texts;
  for (auto& [level, text] : logger->lines()) {
    EXPECT_EQ(level, LogLevel::kWarn);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Attempted to start tracing on traced request",
                       "Attempted to stop net tracing on an untraced request",
                       "Attempted to start net tracing on traced request",
                       "Attempted to stop tracing on untraced request",
                   }));
}

// The spans show up in the recorder, so they were finished, yet both pointers are still set
// afterwards.
TEST_F(TracingTest, CancelFinishesBothSpansButKeepsThem) {
  OpTracer op = CreateOpTrace(tracer_, false, "b", "Set", {});
  RequestTrace trace;
  trace.root = op.RootContext();
  StartCmdTrace(tracer_, trace, "CMD_SET", 0);
  StartNetTrace(tracer_, trace);
  CancelReqTrace(trace, backup::utils::NewError("cancelled"));
  EXPECT_NE(trace.cmd_span, nullptr);
  EXPECT_NE(trace.net_span, nullptr);
  EXPECT_NE(Find("rpc"), nullptr);
  EXPECT_NE(Find("CMD_SET"), nullptr);
}

// op is destroyed before the command span starts, as happens when a request is retried after its
// caller has returned; the command span must still be recorded.
TEST_F(TracingTest, RootContextOutlivesTheOperationObject) {
  RequestTrace trace;
  {
    OpTracer op = CreateOpTrace(tracer_, false, "b", "Set", {});
    trace.root = op.RootContext();
  }
  StartCmdTrace(tracer_, trace, "CMD_SET", 0);
  StopCmdTrace(trace);
  EXPECT_NE(Find("CMD_SET"), nullptr);
}

// Also checks that NoopTracer() returns one shared instance and that a whole operation through it
// logs nothing.
TEST(NoopTracerTest, SpansAreHarmless) {
  ScopedLogger logger;
  OpTracer op = CreateOpTrace(NoopTracer(), false, "b", "Set", {});
  RequestTrace trace;
  trace.root = op.RootContext();
  ASSERT_TRUE(trace.root);
  // The no-op tracer still hands out spans, so a request goes through every step of its
  // bookkeeping exactly as with a recording tracer, and nothing is out of order.
  StartCmdTrace(NoopTracer(), trace, "CMD_SET", 0);
  ASSERT_NE(trace.cmd_span, nullptr);
  StartNetTrace(NoopTracer(), trace);
  ASSERT_NE(trace.net_span, nullptr);
  StopNetTrace(trace, {});
  EXPECT_EQ(trace.net_span, nullptr);
  StopCmdTrace(trace);
  EXPECT_EQ(trace.cmd_span, nullptr);
  op.Finish();
  EXPECT_TRUE(logger->lines().empty());
  EXPECT_EQ(NoopTracer(), NoopTracer());
}

}  // namespace
}  // namespace nvkitcore
