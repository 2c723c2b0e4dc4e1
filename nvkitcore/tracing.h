#pragma once

#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "backup/utils/error.h"

namespace nvkitcore {

// TraceContext is a span context to start child spans under, together with what
// keeps it alive: a context borrowed from a span is only valid while that span
// exists, and a request may be retried long after the call that issued it has
// returned. `owner` is empty when the caller guarantees the context's lifetime.
struct TraceContext {
  std::shared_ptr<const opentracing::Span> owner;
  const opentracing::SpanContext* context = nullptr;

  explicit operator bool() const { return context != nullptr; }
};

// OpTracer holds the span of one agent operation, if root spans are on. Owned
// by the operation's caller; not for concurrent use.
class OpTracer {
 public:
  OpTracer() = default;

  // The context that command spans are started under: the operation span's,
  // else the caller's parent context.
  TraceContext RootContext() const;
  // Finishes the operation span, if there is one.
  void Finish();

 private:
  friend OpTracer CreateOpTrace(const std::shared_ptr<opentracing::Tracer>&, bool, std::string_view,
                                std::string_view, TraceContext);
  TraceContext parent_;
  std::shared_ptr<opentracing::Span> op_span_;
};

// Starts the span of one operation named `operation` (unless `no_root_spans`),
// tagged as a client call on `bucket`.
OpTracer CreateOpTrace(const std::shared_ptr<opentracing::Tracer>& tracer, bool no_root_spans,
                       std::string_view bucket, std::string_view operation, TraceContext parent);

// The spans of one request: a command span per dispatch, a network span per
// write. Lives inside the request; every call below is made under the request's
// processing lock (which also orders it against cancellation).
struct RequestTrace {
  TraceContext root;  // empty: the request is not traced
  std::unique_ptr<opentracing::Span> cmd_span;
  std::unique_ptr<opentracing::Span> net_span;
};

// At dispatch: a span named after the command, child of the root context.
void StartCmdTrace(const std::shared_ptr<opentracing::Tracer>& tracer, RequestTrace& trace,
                   std::string_view command_name, std::uint32_t retry_count);
// When a non-persistent request's answer is handled or the request moves to a
// new configuration.
void StopCmdTrace(RequestTrace& trace);
// Just before the request is written.
void StartNetTrace(const std::shared_ptr<opentracing::Tracer>& tracer, RequestTrace& trace);

// What the network span learns from the answer and its connection.
struct NetTraceResult {
  std::uint32_t opaque = 0;
  std::string_view local_id;       // the connection client's id
  std::string_view local_address;  // host:port texts of the connection
  std::string_view remote_address;
  std::optional<std::chrono::nanoseconds> server_duration;
};
void StopNetTrace(RequestTrace& trace, const NetTraceResult& result);
// On cancellation: finishes the network span (if any), then the command span.
// The spans stay in place.
void CancelReqTrace(RequestTrace& trace, const backup::utils::Error& err);

// The tracer used when the caller installs none.
std::shared_ptr<opentracing::Tracer> NoopTracer();

}  // namespace nvkitcore
