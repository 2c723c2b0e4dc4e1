#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "nvkitcore/status_codes.h"

namespace nvkitcore {

using backup::utils::Error;

// KvError is the error of a server status. The canonical values (one per row of
// NVKITCORE_STATUS_TABLE) and every record made by NewSimpleError or NewKvError
// are "reference form": shared records that ErrorCause maps back to their
// canonical value. The agent hands out one "copy form" record (status unknown to
// the table but named by the server's error map, enhanced errors off), which
// ErrorCause leaves alone. Immutable; readable from any thread.
class KvError final : public backup::utils::ErrorObject {
 public:
  enum class Form { kReference, kCopy };

  KvError(StatusCode code, std::string name, std::string description, std::string context,
          std::string ref, Form form = Form::kReference)
      : code_(code),
        name_(std::move(name)),
        description_(std::move(description)),
        context_(std::move(context)),
        ref_(std::move(ref)),
        form_(form) {}

  StatusCode Code() const { return code_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Context() const { return context_; }
  const std::string& Ref() const { return ref_; }
  Form form() const { return form_; }

  std::string Message() const override;
  // True for the statuses the table classes as temporary (out of memory, busy and
  // temporary failure).
  bool Temporary() const;

 private:
  StatusCode code_;
  std::string name_;
  std::string description_;
  std::string context_;
  std::string ref_;
  Form form_;
};

// A new reference-form KvError with the given fields (the enhanced-error path).
Error NewKvError(StatusCode code, std::string name, std::string description,
                 std::string context = {}, std::string ref = {});
// A new copy-form KvError: status and the error map's name and description.
Error NewKvErrorCopy(StatusCode code, std::string name, std::string description);
// A new reference-form KvError for `code` with the table's description. Each
// call makes a new identity, even for a code that has a canonical value.
Error NewSimpleError(StatusCode code);

struct MemdErrorLookup {
  bool found = false;
  Error error;  // empty for success and for codes without a canonical value
};
// Code 0: found, no error; a code of the table: found, its canonical value;
// anything else: not found.
MemdErrorLookup FindMemdError(StatusCode code);

// Maps a reference-form KvError to its canonical value (no error for code 0, a
// new simple error for a code without one). Every other error, a copy-form
// KvError included, and success come back unchanged.
Error ErrorCause(const Error& err);

// The canonical value of every status in the table: ErrKeyNotFound(), ...
// Created once; compare by identity.
#define NVKITCORE_DECLARE_STATUS_ERROR(code, name, retry, text) const Error& Err##name();
NVKITCORE_STATUS_TABLE(NVKITCORE_DECLARE_STATUS_ERROR)
#undef NVKITCORE_DECLARE_STATUS_ERROR

// The four error kinds: each kind has exactly one value.
class TimeoutError final : public backup::utils::ErrorObject {
 public:
  std::string Message() const override { return "operation has timed out"; }
  bool Timeout() const { return true; }
};
class NetworkError final : public backup::utils::ErrorObject {
 public:
  std::string Message() const override { return "network error"; }
};
class OverloadError final : public backup::utils::ErrorObject {
 public:
  std::string Message() const override { return "queue overflowed"; }
};
class ShutdownError final : public backup::utils::ErrorObject {
 public:
  std::string Message() const override { return "connection shut down"; }
};
const Error& ErrTimeout();
const Error& ErrNetwork();
const Error& ErrOverload();
const Error& ErrShutdown();

// Why a change stream ended: the status of a stream-end packet, its accessor and text.
// Status 0 is a stream that ended normally and has no value; any status without a row is
// a StreamEndError of its own ("stream closed for unknown reason (%d)").
#define NVKITCORE_STREAM_END_TABLE(X) \
  X(1, Closed, "stream closed")       \
  X(2, StateChanged, "state changed") \
  X(3, Disconnected, "disconnected")  \
  X(4, TooSlow, "too slow")

using StreamEndStatus = std::uint32_t;
class StreamEndError final : public backup::utils::ErrorObject {
 public:
  explicit StreamEndError(StreamEndStatus code) : code_(code) {}
  StreamEndStatus code() const { return code_; }
  std::string Message() const override;

 private:
  StreamEndStatus code_;
};
#define NVKITCORE_DECLARE_STREAM_END_ERROR(code, name, text) const Error& ErrStream##name();
NVKITCORE_STREAM_END_TABLE(NVKITCORE_DECLARE_STREAM_END_ERROR)
#undef NVKITCORE_DECLARE_STREAM_END_ERROR

// The error a stream-end status stands for: none for 0, the table's value for a status
// of the table, else a new StreamEndError carrying the status.
Error StreamEndStatusError(StreamEndStatus status);

// Several errors as one; the close operations of pipelines and of the
// multiplexer return it when more than one close failed.
class MultiError final : public backup::utils::ErrorObject {
 public:
  explicit MultiError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  const std::vector<Error>& Errors() const { return errors_; }
  std::string Message() const override;

 private:
  std::vector<Error> errors_;
};
Error NewMultiError(std::vector<Error> errors);

// A key longer than a request's 16-bit key length can carry: the operation is refused
// before it is queued, and is final (no retry can make it fit).
class KeyTooLongError final : public backup::utils::ErrorObject {
 public:
  static constexpr std::size_t kMaxLength = 0xffff;
  explicit KeyTooLongError(std::size_t length) : length_(length) {}
  std::size_t length() const { return length_; }
  std::string Message() const override;

 private:
  std::size_t length_;
};

// The client's own fixed errors: accessor name and text. Public ones first,
// then the queue and pipeline errors that never reach an agent's caller (they
// become retries or ErrOverload()).
#define NVKITCORE_CLIENT_ERROR_TABLE(X)                                \
  X(NoAuthMethod, "no supported auth")                                 \
  X(DispatchFail, "failed to dispatch operation")                      \
  X(BadHosts, "failed to connect to any of the specified hosts")       \
  X(Protocol, "failed to parse server response")                       \
  X(NoReplicas, "no replicas responded in time")                       \
  X(NoServer, "no server available for this vbucket")                  \
  X(InvalidServer, "specific server index is invalid")                 \
  X(InvalidVBucket, "specific vbucket index is invalid")               \
  X(InvalidReplica, "specific server index is invalid")                \
  X(InvalidCert, "certificate is invalid")                             \
  X(CliInternalError, "client internal error")                         \
  X(Cancelled, "Operation was cancelled by the user.")                 \
  X(InvalidCredentials, "An invalid set of credentials was provided.") \
  X(InvalidService, "Invalid service specified")                       \
  X(NoMgmtService, "No available management nodes.")                   \
  X(NoNorvapiService, "No available norvapi nodes.")                   \
  X(NoZqlService, "No available zql nodes.")                           \
  X(NoFtsService, "No available fts nodes.")                           \
  X(NonZeroCas, "Cas value must be 0.")                                \
  X(OpQueueClosed, "queue is closed")                                  \
  X(OpQueueFull, "queue is full")                                      \
  X(AlreadyQueued, "request was already queued somewhere else")        \
  X(PipelineClosed, "pipeline has been closed")                        \
  X(PipelineFull, "pipeline is too full")

#define NVKITCORE_DECLARE_CLIENT_ERROR(name, text) const Error& Err##name();
NVKITCORE_CLIENT_ERROR_TABLE(NVKITCORE_DECLARE_CLIENT_ERROR)
#undef NVKITCORE_DECLARE_CLIENT_ERROR

// How an operation that failed with `err` may be tried again: a server status (in either
// form, also wrapped) by the status table's column, ErrNetwork() as temporary (the request
// may simply not have arrived), ErrOverload() and ErrTimeout() as overload; anything else,
// success included, is final.
RetryClass RetryClassOf(const Error& err);

}  // namespace nvkitcore
