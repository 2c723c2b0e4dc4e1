/*
 * Executes the plan's step tree. A leaf moves one kind of content from the source to the sink; a
 * group runs its children in list order. A step whose Finished is already set does nothing. On
 * success a step sets Finished and then calls sink.UpdatePlan, so running the same plan again
 * repeats only the steps that did not finish. A failure is logged once, where it arose, and
 * returned unchanged up through the groups.
 */
#include "backup/plan/steps.h"

#include <chrono>
#include <source_location>

#include "backup/plan/plan.h"
#include "backup/utils/duration.h"
#include "nvlog/nvlog.h"

namespace backup::plan {
namespace {

using utils::Error;

// Logs at error level, naming the step that failed, and hands the error on.
Error Failed(Error err, std::source_location loc = std::source_location::current()) {
  return nvlog::Error(err, loc);
}

// Finished is set before UpdatePlan so the sink records this step as done. If UpdatePlan fails,
// the step stays finished while the error is returned.
Error Finish(PlanNode& step, Sink& sink, Plan& plan) {
  step.Finished = true;
  return sink.UpdatePlan(plan);
}

// The shape of every leaf that moves one kind of content: the source's result
// goes to the sink; the first error is logged here and returned.
template <class LogLine, class FromSource, class ToSink>
Error RunLeaf(PlanNode& step, Sink& sink, Plan& plan, LogLine log_line, FromSource from_source,
              ToSink to_sink, std::source_location loc = std::source_location::current()) {
  if (step.Finished) return Error();
  log_line();
  auto got = from_source();
  // loc's default is taken at the call inside each step's Execute, so the log names that step
  // rather than RunLeaf.
  if (!got.ok()) return Failed(got.error(), loc);
  // The result is passed by reference, so a sink taking a non-const list, such as Views, may edit
  // it in place.
  if (Error err = to_sink(got.value())) return Failed(err, loc);
  return Finish(step, sink, plan);
}

// Serial and parallel groups share this body, so both run their children one after another. A
// failed child leaves the later children unrun and the group unfinished.
Error RunGroup(PlanNode& step, std::vector<std::unique_ptr<PlanNode>>& children, Source& source,
               Sink& sink, Plan& plan) {
  if (step.Finished) return Error();
  for (auto& child : children) {
    // The child has logged its error.
    if (Error err = child->Execute(source, sink, plan)) return err;
  }
  return Finish(step, sink, plan);
}

}  // namespace

Error SerialStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunGroup(*this, Serializable, source, sink, plan);
}

Error ParallelStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunGroup(*this, Parallelize, source, sink, plan);
}

// Nothing is carried from source to sink here: the two calls are made independently, and the sink
// always receives an empty std::any.
Error ClusterConfigStep::Execute(Source& source, Sink& sink, Plan& plan) {
  if (Finished) return Error();
  nvlog::Log("(Plan) Transfering cluster configuration");
  if (Error err = source.ClusterConfig()) return Failed(err);
  if (Error err = sink.ClusterConfig(std::any())) return Failed(err);
  return Finish(*this, sink, plan);
}

Error RestrictionsStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] {
        nvlog::Log("(Plan) Checking for data movement restrictions between %s and %s", SrcBucket,
                   SnkBucket);
      },
      [&] { return source.Restrictions(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.Restrictions(SnkBucket, SnkUUID, got); });
}

Error BucketConfigStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] {
        nvlog::Log("(Plan) Transfering bucket configuration for %s to %s", SrcBucket, SnkBucket);
      },
      [&] { return source.BucketConfig(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.BucketConfig(SnkBucket, SnkUUID, AllowCreate, got); });
}

Error ViewsStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] {
        nvlog::Log("(Plan) Transfering views definitions for %s to %s", SrcBucket, SnkBucket);
      },
      [&] { return source.Views(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.Views(SnkBucket, SnkUUID, got); });
}

Error GSIStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] {
        nvlog::Log("(Plan) Transfering GSI index definitions for %s to %s", SrcBucket, SnkBucket);
      },
      [&] { return source.GSI(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.GSI(SnkBucket, SnkUUID, got); });
}

Error QueryStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] { nvlog::Log("(Plan) Executing queries against %s to %s", SrcBucket, SnkBucket); },
      [&] { return source.Query(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.Query(SnkBucket, SnkUUID, got); });
}

Error FullTextStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] {
        nvlog::Log("(Plan) Transfering full text index definitions for %s to %s", SrcBucket,
                   SnkBucket);
      },
      [&] { return source.FullText(SrcBucket, SrcUUID); },
      [&](auto& got) { return sink.FullText(SnkBucket, SnkUUID, got); });
}

// Unlike the other leaves, this step uses one bucket pair for both sides: the sink stores the
// source's latest seqnos under the same Bucket and Uuid.
Error DataRangeStep::Execute(Source& source, Sink& sink, Plan& plan) {
  return RunLeaf(
      *this, sink, plan,
      [&] { nvlog::Log("(Plan) Deciding which key value data to transfer for %s", Bucket); },
      [&] { return source.LatestSeqnos(Bucket, Uuid); },
      [&](auto& got) { return sink.DataRange(Bucket, Uuid, got); });
}

// GetDataRange returns what the sink stored from an earlier DataRange call, so a range step must
// already have run.
Error DataStep::Execute(Source& source, Sink& sink, Plan& plan) {
  if (Finished) return Error();
  nvlog::Log("(Plan) Transfering new key value data for %s to %s", SrcBucket, SnkBucket);
  auto ranges = sink.GetDataRange(SnkBucket, SnkUUID);
  if (!ranges.ok()) return Failed(ranges.error());
  auto callbacks = sink.GetDataCallbacks(SnkBucket, SnkUUID);
  if (!callbacks.ok()) return Failed(callbacks.error());

  std::shared_ptr<DataCallbacks> head = callbacks.value();
  // Links the filters back to front so the first filter sees each document first. With Filters {A,
  // B}, B's next is the sink's callbacks, A's next is B, and head ends as A. With no filters, head
  // is the callbacks themselves. Because the filter objects are shared between buckets, each data
  // step relinks them to its own callbacks.
  for (size_t i = Filters.size(); i-- > 0;) {
    Filters[i]->SetNext(head);
    head = Filters[i];
  }

  // The timing covers only the source's streaming.
  auto start = std::chrono::steady_clock::now();
  // Closing the callbacks is the source's part, on every path.
  if (Error err = source.Data(SrcBucket, SrcUUID, ranges.value(), head)) return Failed(err);
  nvlog::Log("(Plan) Data transfer completed after %s",
             utils::FormatDuration(std::chrono::steady_clock::now() - start));
  return Finish(*this, sink, plan);
}

// The source completes before the sink; if the source fails, the sink's ClusterComplete is never
// called.
Error ClusterCompleteStep::Execute(Source& source, Sink& sink, Plan& plan) {
  if (Finished) return Error();
  nvlog::Log("(Plan) Transfer of all data complete %s", Bucket);
  if (Error err = source.ClusterComplete()) return Failed(err);
  if (Error err = sink.ClusterComplete()) return Failed(err);
  return Finish(*this, sink, plan);
}

}  // namespace backup::plan
