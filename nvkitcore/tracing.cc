/*
 * Wraps opentracing spans for one operation and for each request's command and network phases.
 * CreateOpTrace starts an operation span as a child of the given parent unless root spans are
 * disabled or there is no tracer. RootContext then gives children either that span or the parent.
 * A RequestTrace nests root, then cmd_span, then net_span: each Start needs the level above, and a
 * mismatched Start or Stop logs a warning and changes nothing. CancelReqTrace finishes whatever
 * command and network spans are open.
 */
#include "nvkitcore/tracing.h"

#include <fmt/format.h>
#include <opentracing/noop.h>

#include "nvkitcore/logging.h"

namespace nvkitcore {

// The context pointer refers into op_span_, so it stays valid only while the span object lives.
TraceContext OpTracer::RootContext() const {
  if (op_span_) return TraceContext{op_span_, &op_span_->context()};
  return parent_;
}

// Does nothing when no span was started.
void OpTracer::Finish() {
  if (op_span_) op_span_->Finish();
}

OpTracer CreateOpTrace(const std::shared_ptr<opentracing::Tracer>& tracer, bool no_root_spans,
                       std::string_view bucket, std::string_view operation, TraceContext parent) {
  OpTracer op;
  op.parent_ = std::move(parent);
  // With root spans disabled or no tracer, the result carries only the parent, which RootContext
  // returns.
  if (no_root_spans || !tracer) return op;
  opentracing::StartSpanOptions options;
  // A child-of reference is added only when a parent was given; otherwise the span starts a new
  // trace.
  if (op.parent_) {
    options.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, op.parent_.context);
  }
  options.tags.emplace_back("component", std::string("norvelle-kit-sdk"));
  options.tags.emplace_back("db.instance", std::string(bucket));
  options.tags.emplace_back("db.type", std::string("norvelle"));
  options.tags.emplace_back("span.kind", std::string("client"));
  op.op_span_ = tracer->StartSpanWithOptions(
      opentracing::string_view(operation.data(), operation.size()), options);
  return op;
}

void StartCmdTrace(const std::shared_ptr<opentracing::Tracer>& tracer, RequestTrace& trace,
                   std::string_view command_name, std::uint32_t retry_count) {
  // A second start on the same request warns and keeps the first span.
  if (trace.cmd_span) {
    LogWarnf("Attempted to start tracing on traced request");
    return;
  }
  // Without a root context or tracer, the request stays untraced, without a warning.
  if (!trace.root || !tracer) return;
  trace.cmd_span =
      tracer->StartSpan(opentracing::string_view(command_name.data(), command_name.size()),
                        {opentracing::ChildOf(trace.root.context),
                         opentracing::SetTag("retry", std::uint64_t{retry_count})});
}

void StopCmdTrace(RequestTrace& trace) {
  // An untraced request returns quietly; the warning is only for a traced one with no open command
  // span.
  if (!trace.root) return;
  if (!trace.cmd_span) {
    LogWarnf("Attempted to stop tracing on untraced request");
    return;
  }
  trace.cmd_span->Finish();
  trace.cmd_span.reset();
}

void StartNetTrace(const std::shared_ptr<opentracing::Tracer>& tracer, RequestTrace& trace) {
  // A network span is started only under an open command span.
  if (!trace.cmd_span) return;
  if (trace.net_span) {
    LogWarnf("Attempted to start net tracing on traced request");
    return;
  }
  if (!tracer) return;
  trace.net_span = tracer->StartSpan("rpc", {opentracing::ChildOf(&trace.cmd_span->context()),
                                             opentracing::SetTag("span.kind", "client")});
}

void StopNetTrace(RequestTrace& trace, const NetTraceResult& result) {
  if (!trace.cmd_span) return;
  if (!trace.net_span) {
    LogWarnf("Attempted to stop net tracing on an untraced request");
    return;
  }
  opentracing::Span& span = *trace.net_span;
  // The opaque value is written in hex: 26 becomes "0x1a".
  span.SetTag("norvelle.operation_id", fmt::format("0x{:x}", result.opaque));
  span.SetTag("norvelle.local_id", std::string(result.local_id));
  span.SetTag("local.address", std::string(result.local_address));
  span.SetTag("peer.address", std::string(result.remote_address));
  // Tagged only when the server reported a duration, as the count of its duration type's units.
  if (result.server_duration) {
    span.SetTag("server_duration", static_cast<std::int64_t>(result.server_duration->count()));
  }
  span.Finish();
  trace.net_span.reset();
}

// Finishes the network span if open, then the command span; the span pointers are left set.
void CancelReqTrace(RequestTrace& trace, const backup::utils::Error& /*err*/) {
  if (!trace.cmd_span) return;
  if (trace.net_span) trace.net_span->Finish();
  trace.cmd_span->Finish();
}

// One no-op tracer, created on the first call and shared by all callers.
std::shared_ptr<opentracing::Tracer> NoopTracer() {
  static const std::shared_ptr<opentracing::Tracer> tracer = opentracing::MakeNoopTracer();
  return tracer;
}

}  // namespace nvkitcore
