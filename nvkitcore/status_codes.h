#pragma once

#include <cstdint>
#include <string_view>

namespace nvkitcore {

// Status field of a KV response header.
using StatusCode = std::uint16_t;

// How an operation that failed with a status may be tried again.
//  kTemporary: the server will likely accept the same request a moment later; ask again
//              after a short pause.
//  kLocked:    another client holds the document locked; ask again after a short pause,
//              the lock ends on its own.
//  kOverload:  too much is in flight (the client's own queue, or an answer that did not
//              come in time); ask again only after the attempt's window.
//  kFinal:     asking again gives the same answer.
enum class RetryClass : std::uint8_t { kFinal, kTemporary, kLocked, kOverload };

// The one table of server statuses that the client knows: code, the name of the
// canonical error value (ErrKeyNotFound() for KeyNotFound), its retry class and the
// description that is the value's text. Every other list (descriptions, canonical values,
// status constants, retry classes) is generated from it, so they cannot drift apart.
// 0x00 (success) has no canonical value and is not in it.
#define NVKITCORE_STATUS_TABLE(X)                                                              \
  X(0x01, KeyNotFound, kFinal, "key not found")                                                \
  X(0x02, KeyExists, kFinal,                                                                   \
    "key already exists, if a cas was provided the key exists with a different cas")           \
  X(0x03, TooBig, kFinal, "document value was too large")                                      \
  X(0x04, InvalidArgs, kFinal, "invalid arguments")                                            \
  X(0x05, NotStored, kFinal, "document could not be stored")                                   \
  X(0x06, BadDelta, kFinal, "invalid delta was passed")                                        \
  X(0x07, NotMyVBucket, kFinal, "operation sent to incorrect server")                          \
  X(0x08, NoBucket, kFinal, "not connected to a bucket")                                       \
  X(0x09, Locked, kLocked, "document is locked")                                               \
  X(0x1f, AuthStale, kFinal, "authentication context is stale, try re-authenticating")         \
  X(0x20, AuthError, kFinal, "authentication error")                                           \
  X(0x21, AuthContinue, kFinal, "more authentication steps needed")                            \
  X(0x22, RangeError, kFinal, "requested value is outside range")                              \
  X(0x23, Rollback, kFinal, "rollback is required")                                            \
  X(0x24, AccessError, kFinal, "no access")                                                    \
  X(0x25, NotInitialized, kFinal, "cluster is being initialized, requests are blocked")        \
  X(0x81, UnknownCommand, kFinal, "unknown command was received")                              \
  X(0x82, OutOfMemory, kTemporary, "server is out of memory")                                  \
  X(0x83, NotSupported, kFinal, "server does not support this command")                        \
  X(0x84, InternalError, kFinal, "internal server error")                                      \
  X(0x85, Busy, kTemporary, "server is busy, try again later")                                 \
  X(0x86, TmpFail, kTemporary, "temporary failure occurred, try again later")                  \
  X(0xc0, SubDocPathNotFound, kFinal, "sub-document path does not exist")                      \
  X(0xc1, SubDocPathMismatch, kFinal,                                                          \
    "type of element in sub-document path conflicts with type in document")                    \
  X(0xc2, SubDocPathInvalid, kFinal, "malformed sub-document path")                            \
  X(0xc3, SubDocPathTooBig, kFinal, "sub-document contains too many components")               \
  X(0xc4, SubDocDocTooDeep, kFinal, "existing document contains too many levels of nesting")   \
  X(0xc5, SubDocCantInsert, kFinal, "subdocument operation would invalidate the JSON")         \
  X(0xc6, SubDocNotJson, kFinal, "existing document is not valid JSON")                        \
  X(0xc7, SubDocBadRange, kFinal, "existing numeric value is too large")                       \
  X(0xc8, SubDocBadDelta, kFinal,                                                              \
    "numeric operation would yield a number that is too large, or a zero delta was specified") \
  X(0xc9, SubDocPathExists, kFinal, "given path already exists in the document")               \
  X(0xca, SubDocValueTooDeep, kFinal, "value is too deep to insert")                           \
  X(0xcb, SubDocBadCombo, kFinal, "incorrectly matched subdocument operation types")           \
  X(0xcc, SubDocBadMulti, kFinal, "could not execute one or more multi lookups or mutations")  \
  X(0xcd, SubDocSuccessDeleted, kFinal, "document is soft-deleted")                            \
  X(0xce, SubDocXattrInvalidFlagCombo, kFinal, "invalid xattr flag combination")               \
  X(0xcf, SubDocXattrInvalidKeyCombo, kFinal, "invalid xattr key combination")                 \
  X(0xd0, SubDocXattrUnknownMacro, kFinal, "unknown xattr macro")                              \
  X(0xd1, SubDocXattrUnknownVAttr, kFinal, "unknown xattr virtual attribute")                  \
  X(0xd2, SubDocXattrCannotModifyVAttr, kFinal, "cannot modify virtual attributes")            \
  X(0xd3, SubDocMultiPathFailureDeleted, kFinal, "sub-document multi-path error")

// Named status codes: kStatusKeyNotFound, kStatusTmpFail, ... plus success, which has
// no canonical error.
inline constexpr StatusCode kStatusSuccess = 0x00;
#define NVKITCORE_STATUS_CONSTANT(code, name, retry, text) \
  inline constexpr StatusCode kStatus##name = code;
NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_CONSTANT)
#undef NVKITCORE_STATUS_CONSTANT

// The table's description of `code`: "success" for 0, empty for a code
// without a row.
std::string_view GetMemdErrorDesc(StatusCode code);

// The table's retry class of `code`; kFinal for a code without a row.
RetryClass GetStatusRetryClass(StatusCode code);

}  // namespace nvkitcore
