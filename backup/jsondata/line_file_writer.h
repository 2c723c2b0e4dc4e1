#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backup/jsondata/output_write_error.h"
#include "backup/jsondata/value_queue.h"
#include "backup/utils/file.h"
#include "backup/utils/flush_on_exit.h"
#include "backup/utils/large_spares.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/result.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"

namespace backup::jsondata {

// LineFileWriter writes queued values to a file between an opening and a
// closing text, with a separator before every value but the first: by default
// one value per line, a line feed between values and none after the last. It
// owns the file and one writer thread behind a queue of at most 5000 values
// and 64 MiB of values, those being written included (a larger value passes
// alone); the thread takes the queued values in batches, waits at most 250 ms
// for more, writes through a 64 MiB buffer (a value of a megabyte or more goes
// straight to the file; see BufferedFileOutput) and, once Close is asked for, ends
// as soon as the queue finds nothing more queued (the queue decides that under
// its lock, so a value enqueued before Close is never left behind). The file
// is opened write-only, and created or truncated with mode 0660 less the
// umask, once the run has compared it with its other files
// (utils::RunFiles::OpenOutput); one that is the process's own standard
// output or error is written through its descriptor instead, and when it is standard
// output, which the run's result line follows, it ends with a line feed. Enqueue may be called from
// any number of threads; Close once, after the last Enqueue, then Finish, from the thread that
// closed. The closing text is written by Finish only: an output that its run did not complete (a
// failed or interrupted export) does not read as a whole one.
//
// A value may come with the read-ahead share that paid for it: the share goes back once the
// value is written (into the buffer), and a large value's buffer goes to the read-ahead's
// spares for a reader to fill again. With a read-ahead budget the thread does not wait for
// a batch while a reader waits for room (see ValueQueue).
//
// A write that fails (a reader gone: EPIPE; ENOSPC; EIO) is the end of the
// file: the writer logs it, writes nothing more (the values after it are taken
// and dropped), and reports it at once through utils::EndRunEarly, so that the run
// ends then rather than at its end; Close reports it too. Both give an
// OutputWriteError naming the file and the cause.
//
// While it lives it is in the process's FlushOnExit list: a run that ends
// early has it write out what it was given and flush, after which Enqueue
// waits for good and Finish writes nothing.
class LineFileWriter {
 public:
  static constexpr size_t kQueueCapacity = 5000;
  // The queue and the batch being written hold at most this many bytes of
  // values, as the readers' queue does: the writer's memory does not follow
  // the documents' size.
  static constexpr size_t kQueueBytes = size_t{64} << 20;
  static constexpr size_t kBufferSize = size_t{64} << 20;
  // Values that gather before the writer thread is woken for them.
  static constexpr size_t kWakeBatch = 256;

  // What goes around and between the values. Empty texts write nothing.
  struct Framing {
    std::string_view open;
    std::string_view separator;
    std::string_view close;
  };
  static constexpr Framing kLines{"", "\n", ""};
  // One JSON array, an element per line.
  static constexpr Framing kList{"[", ",\n", "]"};

  // Points where a test may hold the writer, to order its own steps against the writer
  // thread's. Empty hooks do nothing.
  struct TestHooks {
    // On the creating thread, in Create, once the writer is made and before its thread
    // starts.
    std::function<void()> starting;
    // On the writer thread, each time it found nothing queued and the end not yet come.
    std::function<void()> idle;
    // Once the writer was told that nothing more comes (in Close, or by the flush on exit),
    // before it waits for the thread.
    std::function<void()> closing;
  };

  static utils::Result<std::unique_ptr<LineFileWriter>> Create(const std::string& path,
                                                               Framing framing = kLines,
                                                               TestHooks hooks = {},
                                                               utils::ReadAhead read_ahead = {});
  ~LineFileWriter();
  LineFileWriter(const LineFileWriter&) = delete;
  LineFileWriter& operator=(const LineFileWriter&) = delete;

  // Waits while the queue is full. `share` goes back once the value is written.
  void Enqueue(std::string value, utils::ReadAheadBudget::Share share = {}) {
    queue_.Push(std::move(value), std::move(share));
  }
  // A reader is about to wait for read-ahead room: what is queued is written now.
  void RoomWanted() { queue_.RoomWanted(); }

  // Drains the queue and flushes; the file stays open for Finish. An
  // OutputWriteError when a write failed.
  utils::Error Close();

  // Writes the closing text and closes the file (closing first when Close was
  // not called): the OutputWriteError of a failed write, or the close result.
  // After a failed write, or once the run's exit flush has cut the output
  // short, it writes nothing.
  utils::Error Finish();

 private:
  LineFileWriter(utils::File file, Framing framing, TestHooks hooks, utils::ReadAhead read_ahead);
  void Run();
  // The flush on exit: takes nothing more and waits, until `deadline`, for the
  // thread to write out what it was given, then ends the output.
  void FlushOnExit(std::chrono::steady_clock::time_point deadline);
  // Writes `close` and, on standard output, a line feed when the output does not
  // end with one; nothing after a failed write. With end_mu_ held, the thread ended.
  void WriteEnd(std::string_view close);

  utils::File file_;
  Framing framing_;
  TestHooks hooks_;
  std::string path_;
  const std::shared_ptr<utils::LargeSpares> spares_;
  ValueQueue queue_;
  // The first failed write: set by the thread before it fires flushed_, and by the exit
  // flush's end, under end_mu_.
  utils::Error failure_;
  utils::Signal flushed_;  // fired when the thread has flushed for the last time
  utils::Thread thread_;
  bool closed_ = false;
  std::mutex end_mu_;   // between Finish and the exit flush
  bool ended_ = false;  // guarded by end_mu_: the output got its end, or was cut short
  bool shares_stdout_ = false;
  // The last byte written, none yet: the thread's until it ends, then end_mu_'s.
  std::optional<char> last_byte_;
  // Last, so it leaves the list before anything it uses goes away. Entered once the
  // thread runs: a flush on exit waits for the thread to write out, and a writer
  // whose thread never started would hold it to its deadline.
  std::optional<utils::FlushOnExit> exit_flush_;
};

}  // namespace backup::jsondata
