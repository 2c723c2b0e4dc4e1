#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/transferable.h"
#include "backup/utils/error.h"
#include "backup/utils/file.h"
#include "backup/utils/file_overlap.h"
#include "backup/utils/interrupt_watcher.h"
#include "backup/utils/result.h"

namespace nvimport {

// What a run operation reads before it builds its job; every command of the
// two tools has these flags.
struct RunSettings {
  int64_t threads = 1;
  std::string log_file;
  bool verbose = false;
  std::string cert_file;
  bool no_ssl_verify = false;
  // Opens what the run reads besides the CA file (the import's dataset), before
  // anything is written, and says what it reads, as it was opened, for the
  // check that no output writes over it. Its error ends the run as the reader's
  // would. Empty for a run without such an input.
  std::function<backup::utils::Result<backup::utils::ReadPaths>()> open_inputs;
  // What the run writes besides the log file: no output may be an input or
  // another output.
  std::vector<backup::utils::NamedPath> outputs;

  template <class Context>
  static RunSettings Of(const Context& ctx) {
    return {ctx.threads, ctx.log_file, ctx.verbose, ctx.cert_file, ctx.no_ssl_verify, {}, {}};
  }
};

using JobBuilder = std::function<backup::utils::Result<std::unique_ptr<backup::Transferable>>()>;

// RunFrame is what every run operation of nvimport and nvexport does around its
// job, in this order: Prepare (an exception escaping any of the run's threads
// ends the run through the failure line; a thread count not in 1..1024 is
// refused; SIGINT, SIGTERM and SIGHUP are watched from then on; the run's
// input is opened and the CA file read, once and within its bound, into the
// REST client's TLS settings, each refused with its reader's error; an output
// that is the same file as what was opened (the CA file too) or as another
// output, or a new one a sample folder's reader would read, is refused; all
// of it before anything is created or contacted, and none of it logged; the
// process's utils::RunFiles then holds what was opened, against which the
// CPU profile file, opened at the entry, is compared before it is written,
// and each output again as the file it opens; then the log goes to its
// destination), RunJob (the job is built and run on the
// calling thread, under the same guard as every other thread), and Succeed
// (the success line). Every failure ends the process through FormatError. The
// first of those signals ends the run too, and with it "interrupted" as the
// cause; so does an outcome that another thread decides through
// utils::EndRunEarly (a file writer whose file refuses its bytes; the writers
// gave up while the job's thread waits for input), with that error as the
// cause (EndEarly). A run that ends early has the file writers write out what
// they hold (FlushOnExit), then prints its failure line, on the watcher's
// thread; all of it within kFlushBound, whatever standard output and the log
// do (a pipe that nobody reads takes nothing, and what it does not take by
// then is dropped). A second signal ends the process at once. Whichever of
// success, failure, early end and interrupt comes first decides the outcome;
// a later one waits, for at most kFlushBound, for it to end the process, and
// ends it itself after that. No failure line is logged before the log is set
// up. One frame per run operation, on the main thread; it must live until the
// process ends or the run operation returns.
class RunFrame {
 public:
  // `failure_line`: the command's failure line, with one %s for the error's
  // text ("Json import failed: %s\n").
  explicit RunFrame(std::string failure_line) : failure_line_(std::move(failure_line)) {}
  ~RunFrame();
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  // The REST client's TLS settings: nullptr for the system's roots, verified.
  backup::RestTlsConfig Prepare(const RunSettings& settings);

  void RunJob(const JobBuilder& build);

  // Prints `line` to standard output; the process's exit status (0).
  int Succeed(const std::string& line);

  // The command's error routine: has the file writers write out what they
  // hold, logs the failure line at info level when `log`, prints it, and ends
  // the process with status 1 without running destructors under threads that
  // may still work.
  [[noreturn]] void FormatError(const backup::utils::Error& err, bool log) const;

  // Ends the run from any thread, without the job's: hands `cause` to the
  // interrupt watcher, whose thread has the file writers write out what they
  // hold and ends the process with the failure line, and returns at once
  // (the caller may be a file writer that the flush waits for). Without a
  // watcher to take it, ends the process on the calling thread, whose own
  // writer, if it is one, is not flushed (FlushOnExit::FlushAll).
  void EndEarly(const backup::utils::Error& cause) const;

  // How long a run that ends early takes at most to write out its files and
  // print its failure line.
  static constexpr std::chrono::seconds kFlushBound{10};
  // How long, of that, the interrupt's notice may wait for the log: a log that
  // nobody reads must not take the time the files have to be written out.
  static constexpr std::chrono::seconds kNoticeBound{1};

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens the inputs, reads the CA file into the TLS settings `tls`, refuses
  // outputs that would write over them or over each other, and starts the
  // process's RunFiles with them; whether an output is standard output.
  bool OpenInputs(const RunSettings& settings, backup::RestTlsConfig* tls);
  // Returns when this caller decides the outcome. When an interrupt or a
  // reported failure decided it first, the watcher's thread is ending the
  // process: the caller waits for that until `deadline`, then ends the process
  // itself, with the outcome's cause. The watcher's thread itself (whose flush
  // failed) ends it at once, with `err`.
  void ClaimOutcome(const backup::utils::Error& err, Deadline deadline) const;
  // On the watcher's thread: the run ends early with `cause` ("interrupted",
  // or what EndEarly was given).
  void OnEarlyEnd(const backup::utils::Error& cause) const;
  backup::utils::Error EarlyCause() const;
  [[noreturn]] void End(const backup::utils::Error& err, bool log, Deadline deadline) const;

  std::string failure_line_;
  std::unique_ptr<backup::utils::InterruptWatcher> watcher_;
  // Held open while the run goes, so that what it is stays its own: the
  // outputs are compared with it as they are opened.
  backup::utils::File ca_file_;
  // Whether the log is set up: a line logged before would go where the user
  // did not ask for it.
  std::atomic<bool> logging_{false};
  mutable std::mutex early_mu_;
  mutable backup::utils::Error early_cause_;  // guarded by early_mu_
};

}  // namespace nvimport
