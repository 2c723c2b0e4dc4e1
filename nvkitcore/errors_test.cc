/*
 * Tests the error layer against its own tables. The status-table rows are read back through the
 * table's X-macro, so each row's canonical value, text, retry class and look-up result are
 * checked, and so is every code the table lacks. Further tests trace how a KvError builds its
 * message, how retry classes and ErrorCause treat the reference and copy forms, and the fixed
 * kinds, stream-end, multi and client errors. They also cover enhanced error bodies, and
 * well-known errors staying the same objects across threads and while the process exits. Most
 * checks compare identity (the same object) as well as text.
 */
#include "nvkitcore/errors.h"

#include "nvkitcore/enhanced_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nvkitcore {
namespace {

// One row of the status table as these tests see it: the code, the accessor of its canonical
// value, the retry column and the text.
struct StatusRow {
  StatusCode code;
  const Error& (*value)();
  RetryClass retry;
  std::string_view text;
};

// The rows of the status table, read from the table itself: the tests below check what
// must hold of every row and of the codes between them, not a second copy of the texts.
const std::vector<StatusRow>& StatusRows() {
// Each table row expands to one brace initializer; RetryClass::retry needs the table's retry
// column to name a RetryClass enumerator.
#define NVKITCORE_STATUS_ROW(code, name, retry, text) {code, Err##name, RetryClass::retry, text},
  // A function-local static is built on the first call, and every later call returns the same
  // vector.
  static const std::vector<StatusRow> rows = {NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_ROW)};
#undef NVKITCORE_STATUS_ROW
  return rows;
}

TEST(StatusTableTest, CodesAscendOnceEachAndLeaveSuccessOut) {
  ASSERT_FALSE(StatusRows().empty());
  // Strictly ascending codes also rule out duplicates, so each row only has to be compared with
  // the row before it.
  for (size_t i = 1; i < StatusRows().size(); ++i) {
    EXPECT_LT(StatusRows()[i - 1].code, StatusRows()[i].code) << i;
  }
  // Success must stay out of the table, because FindMemdError answers code 0 as found with no
  // error rather than with a row's value.
  for (const StatusRow& row : StatusRows()) EXPECT_NE(row.code, kStatusSuccess);
}

TEST(StatusTableTest, EveryRowHasItsOwnCanonicalValueAndText) {
  std::set<std::string_view> texts;
  // Identity is tracked through the address of the reference each accessor returns, so two rows
  // sharing one canonical object fail the insert.
  std::set<const void*> values;
  for (const StatusRow& row : StatusRows()) {
    SCOPED_TRACE(row.code);
    EXPECT_FALSE(row.text.empty());
    EXPECT_TRUE(texts.insert(row.text).second) << "text of two rows: " << row.text;
    const Error& canonical = row.value();
    // An empty Error converts to false, which would mean the row has no canonical value.
    ASSERT_TRUE(canonical);
    EXPECT_TRUE(values.insert(&canonical).second);
    EXPECT_EQ(canonical.Message(), row.text);
    EXPECT_EQ(GetMemdErrorDesc(row.code), row.text);
    EXPECT_EQ(GetStatusRetryClass(row.code), row.retry);
    const KvError* kv = canonical.As<KvError>();
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->Code(), row.code);
    // Canonical values carry no name, context or ref, which is why their Message is the bare table
    // text.
    EXPECT_EQ(kv->Name(), "");
    EXPECT_EQ(kv->Context(), "");
    EXPECT_EQ(kv->Ref(), "");
    EXPECT_EQ(kv->form(), KvError::Form::kReference);
    // Temporary follows the retry column exactly: a kLocked row, for one, stays false.
    EXPECT_EQ(kv->Temporary(), row.retry == RetryClass::kTemporary);
    // The same object each time, and the one the look-up hands out.
    EXPECT_EQ(row.value(), canonical);
    // The look-up must hand out the canonical object itself, not a new record with equal text.
    MemdErrorLookup found = FindMemdError(row.code);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.error, canonical);
  }
}

TEST(StatusTableTest, CodesWithoutRows) {
  std::set<StatusCode> known;
  for (const StatusRow& row : StatusRows()) known.insert(row.code);
  // The counter is unsigned int so the loop can pass 0xffff and stop; codes with a row are
  // skipped.
  for (unsigned code = 1; code <= 0xffff; ++code) {
    if (known.count(static_cast<StatusCode>(code))) continue;
    MemdErrorLookup found = FindMemdError(static_cast<StatusCode>(code));
    // ASSERT stops at the first bad code, so a broken look-up reports one failure instead of
    // thousands.
    ASSERT_FALSE(found.found) << code;
    ASSERT_FALSE(found.error) << code;
    ASSERT_EQ(GetMemdErrorDesc(static_cast<StatusCode>(code)), "") << code;
    ASSERT_EQ(GetStatusRetryClass(static_cast<StatusCode>(code)), RetryClass::kFinal) << code;
  }
  // Success has a description even though it has no row and its look-up gives an empty error.
  EXPECT_EQ(GetMemdErrorDesc(kStatusSuccess), "success");
  MemdErrorLookup success = FindMemdError(0);
  EXPECT_TRUE(success.found);
  EXPECT_FALSE(success.error);
}

// A few rows the rest of the client leans on by name, and the only statuses a write may
// be asked again for after a pause.
TEST(StatusTableTest, RowsTheClientNames) {
  // Each case ties an accessor the client names to its wire code and text, so renumbering or
  // retexting one of these rows fails here.
  struct Case {
    StatusCode code;
    const Error& (*value)();
    std::string_view text;
  } cases[] = {
      {0x01, ErrKeyNotFound, "key not found"},
      {0x02, ErrKeyExists,
       "key already exists, if a cas was provided the key exists with a different cas"},
      {0x07, ErrNotMyVBucket, "operation sent to incorrect server"},
      {0x20, ErrAuthError, "authentication error"},
      {0x24, ErrAccessError, "no access"},
      {0x09, ErrLocked, "document is locked"},
      {0x86, ErrTmpFail, "temporary failure occurred, try again later"},
      {0xd3, ErrSubDocMultiPathFailureDeleted, "sub-document multi-path error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value().As<KvError>()->Code(), c.code);
    EXPECT_EQ(c.value().Message(), c.text);
  }
  // Groups the rows by retry column. Exactly three statuses are temporary and only Locked is
  // kLocked. No server status is overload; that class comes only from ErrOverload and ErrTimeout.
  std::set<StatusCode> temporary, locked, overload;
  for (const StatusRow& row : StatusRows()) {
    if (row.retry == RetryClass::kTemporary) temporary.insert(row.code);
    if (row.retry == RetryClass::kLocked) locked.insert(row.code);
    if (row.retry == RetryClass::kOverload) overload.insert(row.code);
  }
  EXPECT_EQ(temporary, (std::set<StatusCode>{kStatusOutOfMemory, kStatusBusy, kStatusTmpFail}));
  // A locked document is its own class: not temporary (KvError::Temporary stays false).
  EXPECT_EQ(locked, (std::set<StatusCode>{kStatusLocked}));
  EXPECT_TRUE(overload.empty());
  EXPECT_EQ(kStatusKeyNotFound, 0x01);
  EXPECT_EQ(kStatusNotMyVBucket, 0x07);
  EXPECT_EQ(kStatusSubDocMultiPathFailureDeleted, 0xd3);
  EXPECT_EQ(kStatusOutOfMemory, 0x82);
  EXPECT_EQ(kStatusBusy, 0x85);
  EXPECT_EQ(kStatusTmpFail, 0x86);
  EXPECT_EQ(kStatusLocked, 0x09);
}

// NewSimpleError builds a new KvError with the same code and text as ErrKeyNotFound but its own
// identity, so neither == nor Is matches the canonical value.
TEST(KvErrorTest, NewSimpleErrorIsEqualButNotIdentical) {
  Error fresh = NewSimpleError(0x01);
  EXPECT_EQ(fresh.Message(), "key not found");
  EXPECT_NE(fresh, ErrKeyNotFound());
  EXPECT_FALSE(fresh.Is(ErrKeyNotFound()));
  EXPECT_EQ(fresh.As<KvError>()->Code(), 0x01);
}

TEST(KvErrorTest, TextRules) {
  struct Case {
    StatusCode code;
    std::string name, description, context, ref;
    std::string want;
  };
  // Traced rules: a non-empty context or ref puts "(name" plus ", context: …" and/or ", ref: …"
  // after the description, even when name or description is empty. With neither, a description
  // alone is printed bare ("D"), or followed by "(N)" when a name is set. With an empty
  // description and no context or ref, the text becomes "an unknown error occurred (code)" in
  // decimal, e.g. 0x4f gives 79, whatever the name.
  const std::vector<Case> cases = {
      {0x01, "KEY_ENOENT", "key not found", "ctx", "r1",
       "key not found (KEY_ENOENT, context: ctx, ref: r1)"},
      {0x01, "", "key not found", "ctx", "r1", "key not found (, context: ctx, ref: r1)"},
      {0x01, "N", "D", "ctx", "", "D (N, context: ctx)"},
      {0x01, "", "", "ctx", "", " (, context: ctx)"},
      {0x01, "N", "", "", "r", " (N, ref: r)"},
      {0x01, "N", "D", "", "r", "D (N, ref: r)"},
      {0x01, "N", "D", "", "", "D (N)"},
      {0x01, "", "D", "", "", "D"},
      {0x01, "N", "", "", "", "an unknown error occurred (1)"},
      {0x4f, "", "", "", "", "an unknown error occurred (79)"},
  };
  for (const Case& c : cases) {
    Error err = NewKvError(c.code, c.name, c.description, c.context, c.ref);
    EXPECT_EQ(err.Message(), c.want);
  }
  // A simple error for a code without a row has no table text and so falls back to the unknown
  // message; the copy form prints its error-map text followed by the name.
  EXPECT_EQ(NewSimpleError(0x4f).Message(), "an unknown error occurred (79)");
  EXPECT_EQ(NewKvErrorCopy(0x4f, "SOME", "some text").Message(), "some text (SOME)");
}

// Server statuses are classed by their code whatever the form, identity or wrapping; 0x4f has no
// row and so is final, like success, ErrShutdown, ErrCancelled and stream-end errors.
TEST(RetryClassTest, OfAnError) {
  struct Case {
    Error err;
    RetryClass want;
  } cases[] = {
      {Error(), RetryClass::kFinal},
      {ErrTmpFail(), RetryClass::kTemporary},
      {ErrBusy(), RetryClass::kTemporary},
      {ErrOutOfMemory(), RetryClass::kTemporary},
      {NewSimpleError(0x85), RetryClass::kTemporary},  // a new identity, the same status
      {NewKvError(0x82, "ENOMEM", "Out of memory", "ctx"), RetryClass::kTemporary},
      {NewKvErrorCopy(0x86, "ETMPFAIL", "Temporary failure"), RetryClass::kTemporary},
      {backup::utils::WrapError("while storing", ErrBusy()), RetryClass::kTemporary},
      {ErrNetwork(), RetryClass::kTemporary},
      {ErrLocked(), RetryClass::kLocked},
      {NewKvError(0x09, "LOCKED", "Requested resource is locked", "ctx"), RetryClass::kLocked},
      {NewKvErrorCopy(0x09, "LOCKED", "Requested resource is locked"), RetryClass::kLocked},
      {ErrOverload(), RetryClass::kOverload},
      {ErrTimeout(), RetryClass::kOverload},
      {ErrKeyExists(), RetryClass::kFinal},
      {ErrKeyNotFound(), RetryClass::kFinal},
      {ErrAccessError(), RetryClass::kFinal},
      {ErrInternalError(), RetryClass::kFinal},
      {NewSimpleError(0x4f), RetryClass::kFinal},
      {ErrShutdown(), RetryClass::kFinal},
      {ErrCancelled(), RetryClass::kFinal},
      {ErrStreamStateChanged(), RetryClass::kFinal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryClassOf(c.err), c.want) << c.err.Message();
  }
}

// Reference form maps back by code: 0x01 to ErrKeyNotFound, and 0x4f (no row) to a new simple
// error that differs from the input and drops its name. Code 0 maps to no error, and a canonical
// value maps to itself.
TEST(ErrorCauseTest, ReferenceFormMapsToCanonical) {
  Error detailed = NewKvError(0x01, "KEY_ENOENT", "Not Found", "ctx", "");
  EXPECT_EQ(ErrorCause(detailed), ErrKeyNotFound());

  Error unknown = NewKvError(0x4f, "X", "Y", "c", "r");
  Error cause = ErrorCause(unknown);
  ASSERT_TRUE(cause);
  EXPECT_NE(cause, unknown);
  EXPECT_EQ(cause.Message(), "an unknown error occurred (79)");
  EXPECT_EQ(cause.As<KvError>()->Name(), "");

  EXPECT_FALSE(ErrorCause(NewKvError(0, "N", "D")));
  EXPECT_EQ(ErrorCause(ErrKeyExists()), ErrKeyExists());
}

// ErrorCause does not look inside a wrapped error: the wrapper comes back as it is, like the copy
// form, a non-KvError and success.
TEST(ErrorCauseTest, EverythingElseUnchanged) {
  Error copy = NewKvErrorCopy(0x01, "KEY_ENOENT", "Not Found");
  EXPECT_EQ(ErrorCause(copy), copy);
  EXPECT_EQ(ErrorCause(ErrTimeout()), ErrTimeout());
  EXPECT_FALSE(ErrorCause(Error()));
  Error wrapped = backup::utils::WrapError("outer", NewKvError(0x01, "N", "D"));
  EXPECT_EQ(ErrorCause(wrapped), wrapped);
}

TEST(ErrorKindsTest, TextsKindsAndIdentities) {
  EXPECT_EQ(ErrTimeout().Message(), "operation has timed out");
  EXPECT_EQ(ErrNetwork().Message(), "network error");
  EXPECT_EQ(ErrOverload().Message(), "queue overflowed");
  EXPECT_EQ(ErrShutdown().Message(), "connection shut down");
  ASSERT_NE(ErrTimeout().As<TimeoutError>(), nullptr);
  EXPECT_TRUE(ErrTimeout().As<TimeoutError>()->Timeout());
  EXPECT_NE(ErrNetwork().As<NetworkError>(), nullptr);
  EXPECT_NE(ErrOverload().As<OverloadError>(), nullptr);
  EXPECT_NE(ErrShutdown().As<ShutdownError>(), nullptr);
  EXPECT_EQ(ErrNetwork().As<TimeoutError>(), nullptr);
  // Identity is compared through object(), so four distinct pointers mean four separate objects.
  std::set<const backup::utils::ErrorObject*> distinct = {
      ErrTimeout().object(), ErrNetwork().object(), ErrOverload().object(), ErrShutdown().object()};
  EXPECT_EQ(distinct.size(), 4u);
}

TEST(StreamEndErrorTest, Texts) {
  EXPECT_EQ(ErrStreamClosed().Message(), "stream closed");
  EXPECT_EQ(ErrStreamStateChanged().Message(), "state changed");
  EXPECT_EQ(ErrStreamDisconnected().Message(), "disconnected");
  EXPECT_EQ(ErrStreamTooSlow().Message(), "too slow");
  EXPECT_EQ(ErrStreamClosed().As<StreamEndError>()->code(), 1u);
  EXPECT_EQ(ErrStreamTooSlow().As<StreamEndError>()->code(), 4u);
  // Status 0 prints "success", and an unknown status prints the fallback with its number. A new
  // StreamEndError(1) is not ErrStreamClosed, even though the code is equal.
  EXPECT_EQ(StreamEndError(0).Message(), "success");
  EXPECT_EQ(StreamEndError(9).Message(), "stream closed for unknown reason (9)");
  EXPECT_NE(backup::utils::MakeError<StreamEndError>(1), ErrStreamClosed());
}

// The messages are joined with ", ", and an empty list gives empty text.
TEST(MultiErrorTest, Joins) {
  EXPECT_EQ(NewMultiError({}).Message(), "");
  EXPECT_EQ(NewMultiError({ErrNetwork()}).Message(), "network error");
  EXPECT_EQ(NewMultiError({ErrNetwork(), ErrPipelineClosed()}).Message(),
            "network error, pipeline has been closed");
  EXPECT_EQ(NewMultiError({ErrNetwork()}).As<MultiError>()->Errors().size(), 1u);
}

TEST(ClientErrorsTest, TextsAndIdentities) {
  struct Row {
    const Error& (*value)();
    const char* text;
  };
  const std::vector<Row> rows = {
      {ErrNoAuthMethod, "no supported auth"},
      {ErrDispatchFail, "failed to dispatch operation"},
      {ErrBadHosts, "failed to connect to any of the specified hosts"},
      {ErrProtocol, "failed to parse server response"},
      {ErrNoReplicas, "no replicas responded in time"},
      {ErrNoServer, "no server available for this vbucket"},
      {ErrInvalidServer, "specific server index is invalid"},
      {ErrInvalidVBucket, "specific vbucket index is invalid"},
      {ErrInvalidReplica, "specific server index is invalid"},
      {ErrInvalidCert, "certificate is invalid"},
      {ErrCliInternalError, "client internal error"},
      {ErrCancelled, "Operation was cancelled by the user."},
      {ErrInvalidCredentials, "An invalid set of credentials was provided."},
      {ErrInvalidService, "Invalid service specified"},
      {ErrNoMgmtService, "No available management nodes."},
      {ErrNoNorvapiService, "No available norvapi nodes."},
      {ErrNoZqlService, "No available zql nodes."},
      {ErrNoFtsService, "No available fts nodes."},
      {ErrNonZeroCas, "Cas value must be 0."},
      {ErrOpQueueClosed, "queue is closed"},
      {ErrOpQueueFull, "queue is full"},
      {ErrAlreadyQueued, "request was already queued somewhere else"},
      {ErrPipelineClosed, "pipeline has been closed"},
      {ErrPipelineFull, "pipeline is too full"},
  };
  // Each accessor returns one object every time, and every error has its own object, even
  // ErrInvalidReplica and ErrInvalidServer, which share a text. That is why Is does not match
  // them.
  std::set<const backup::utils::ErrorObject*> distinct;
  for (const Row& row : rows) {
    EXPECT_EQ(row.value().Message(), row.text);
    EXPECT_EQ(row.value(), row.value());
    distinct.insert(row.value().object());
  }
  EXPECT_EQ(distinct.size(), rows.size());
  EXPECT_FALSE(ErrInvalidReplica().Is(ErrInvalidServer()));
}

// Eight threads look up 0x86 at once, and every one must get the same object as ErrTmpFail,
// including on concurrent first use.
TEST(ErrorIdentityTest, SameObjectOnEveryThread) {
  std::vector<const backup::utils::ErrorObject*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = FindMemdError(0x86).error.object(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, ErrTmpFail().object());
}

}  // namespace
}  // namespace nvkitcore

namespace nvkitcore {
namespace {

// Keys match regardless of case ("ERROR", "Ref"). A non-string value empties both fields: context
// 5 also loses ref "r". Empty input, invalid JSON, a non-object "error" and a top-level array all
// give empty fields.
TEST(EnhancedErrorBodyTest, ReadsContextAndRef) {
  struct Case {
    std::string body, context, ref;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"context":"ctx","ref":"r-1"}})", "ctx", "r-1"},
      {R"({"error":{"context":"only"},"other":1})", "only", ""},
      {R"({"ERROR":{"Ref":"abc"}})", "", "abc"},
      {R"({"status":1})", "", ""},
      {"", "", ""},
      {"not json", "", ""},
      {R"({"error":{"context":5,"ref":"r"}})", "", ""},
      {R"({"error":"text"})", "", ""},
      {"[1,2]", "", ""},
  };
  for (const Case& c : cases) {
    EnhancedErrorBody body = ParseEnhancedErrorBody(c.body);
    EXPECT_EQ(body.Context, c.context) << c.body;
    EXPECT_EQ(body.Ref, c.ref) << c.body;
  }
}

// The enhanced-error path end to end: the body's context and ref are put into a reference-form
// record with an empty name and the table description, and ErrorCause still maps it to the
// canonical value.
TEST(EnhancedErrorBodyTest, DetailedRecordReadsAndMapsBack) {
  EnhancedErrorBody body = ParseEnhancedErrorBody(R"({"error":{"context":"c","ref":"r"}})");
  Error detailed = NewKvError(kStatusKeyNotFound, "", std::string(GetMemdErrorDesc(0x01)),
                              body.Context, body.Ref);
  EXPECT_EQ(detailed.Message(), "key not found (, context: c, ref: r)");
  EXPECT_EQ(ErrorCause(detailed), ErrKeyNotFound());
}

// A thread that is still ending while the process exits (a connection's reader that
// the timer thread joins, for one) may name a well-known error after the static
// objects are being destroyed: the well-known errors outlive them.
TEST(WellKnownErrorsTest, OutliveTheStaticObjectsOfAnExitingProcess) {
  // The threadsafe style re-runs the test binary for the child instead of forking a process that
  // already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a crash on the way out may leave the exit hanging
        std::atomic<bool> named{false};
        std::thread([&named] {
          // The detached thread keeps naming well-known errors and exits with 3 if any comes back
          // empty. Meanwhile the main thread calls std::exit, which destroys statics while this
          // loop still runs. The child must end with 0, not crash or hang.
          for (;;) {
            for (const Error& (*err)() :
                 {&ErrShutdown, &ErrTimeout, &ErrNetwork, &ErrKeyNotFound, &ErrPipelineClosed}) {
              Error copy = err();
              if (!copy) ::_exit(3);
            }
            // Set only after a full round, so std::exit is called once the thread is known to be
            // using the errors.
            named.store(true);
          }
        }).detach();
        while (!named.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nvkitcore
