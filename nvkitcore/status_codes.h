#pragma once

#include <cstdint>
#include <string_view>

namespace nvkitcore {

// Status field of a KV response header.
using StatusCode = std::uint16_t;

// The one table of server statuses that the client knows: code, the name of the
// canonical error value (ErrKeyNotFound() for KeyNotFound) and the description
// that is the value's text. Every other list (descriptions, canonical values,
// status constants) is generated from it, so they cannot drift apart.
// 0x00 (success) and 0x09 (locked) have no canonical value and are not in it:
// a locked answer is rewritten to "key exists" or "temporary failure" before
// its error is made.
#define NVKITCORE_STATUS_TABLE(X)                                                              \
  X(0x01, KeyNotFound, "key not found")                                                        \
  X(0x02, KeyExists,                                                                           \
    "key already exists, if a cas was provided the key exists with a different cas")           \
  X(0x03, TooBig, "document value was too large")                                              \
  X(0x04, InvalidArgs, "invalid arguments")                                                    \
  X(0x05, NotStored, "document could not be stored")                                           \
  X(0x06, BadDelta, "invalid delta was passed")                                                \
  X(0x07, NotMyVBucket, "operation sent to incorrect server")                                  \
  X(0x08, NoBucket, "not connected to a bucket")                                               \
  X(0x1f, AuthStale, "authentication context is stale, try re-authenticating")                 \
  X(0x20, AuthError, "authentication error")                                                   \
  X(0x21, AuthContinue, "more authentication steps needed")                                    \
  X(0x22, RangeError, "requested value is outside range")                                      \
  X(0x23, Rollback, "rollback is required")                                                    \
  X(0x24, AccessError, "no access")                                                            \
  X(0x25, NotInitialized, "cluster is being initialized, requests are blocked")                \
  X(0x81, UnknownCommand, "unknown command was received")                                      \
  X(0x82, OutOfMemory, "server is out of memory")                                              \
  X(0x83, NotSupported, "server does not support this command")                                \
  X(0x84, InternalError, "internal server error")                                              \
  X(0x85, Busy, "server is busy, try again later")                                             \
  X(0x86, TmpFail, "temporary failure occurred, try again later")                              \
  X(0xc0, SubDocPathNotFound, "sub-document path does not exist")                              \
  X(0xc1, SubDocPathMismatch,                                                                  \
    "type of element in sub-document path conflicts with type in document")                    \
  X(0xc2, SubDocPathInvalid, "malformed sub-document path")                                    \
  X(0xc3, SubDocPathTooBig, "sub-document contains too many components")                       \
  X(0xc4, SubDocDocTooDeep, "existing document contains too many levels of nesting")           \
  X(0xc5, SubDocCantInsert, "subdocument operation would invalidate the JSON")                 \
  X(0xc6, SubDocNotJson, "existing document is not valid JSON")                                \
  X(0xc7, SubDocBadRange, "existing numeric value is too large")                               \
  X(0xc8, SubDocBadDelta,                                                                      \
    "numeric operation would yield a number that is too large, or a zero delta was specified") \
  X(0xc9, SubDocPathExists, "given path already exists in the document")                       \
  X(0xca, SubDocValueTooDeep, "value is too deep to insert")                                   \
  X(0xcb, SubDocBadCombo, "incorrectly matched subdocument operation types")                   \
  X(0xcc, SubDocBadMulti, "could not execute one or more multi lookups or mutations")          \
  X(0xcd, SubDocSuccessDeleted, "document is soft-deleted")                                    \
  X(0xce, SubDocXattrInvalidFlagCombo, "invalid xattr flag combination")                       \
  X(0xcf, SubDocXattrInvalidKeyCombo, "invalid xattr key combination")                         \
  X(0xd0, SubDocXattrUnknownMacro, "unknown xattr macro")                                      \
  X(0xd1, SubDocXattrUnknownVAttr, "unknown xattr virtual attribute")                          \
  X(0xd2, SubDocXattrCannotModifyVAttr, "cannot modify virtual attributes")                    \
  X(0xd3, SubDocMultiPathFailureDeleted, "sub-document multi-path error")

// Named status codes: kStatusKeyNotFound, kStatusTmpFail, ... plus the two
// statuses without a canonical error.
inline constexpr StatusCode kStatusSuccess = 0x00;
inline constexpr StatusCode kStatusLocked = 0x09;
#define NVKITCORE_STATUS_CONSTANT(code, name, text) \
  inline constexpr StatusCode kStatus##name = code;
NVKITCORE_STATUS_TABLE(NVKITCORE_STATUS_CONSTANT)
#undef NVKITCORE_STATUS_CONSTANT

// The table's description of `code`: "success" for 0, empty for a code
// without a row (0x09 included).
std::string_view GetMemdErrorDesc(StatusCode code);

}  // namespace nvkitcore
