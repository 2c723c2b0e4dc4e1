/*
 * Declares the client's error vocabulary in three parts: fixed errors listed once in the
 * NVKIT_ERROR_TABLE X-macro, the KV client's errors re-exported by using-declarations, and
 * ClientError for checks whose text varies. The table is expanded twice, here into declarations
 * and in errors.cc into definitions, so adding a row adds both the accessor and its text. Fixed
 * and re-exported errors are single objects that callers compare with ==, while ClientError values
 * come from NewClientError and are recognised with As<ClientError>().
 */
#pragma once

#include <string>

#include "backup/utils/error.h"
#include "nvkitcore/errors.h"

namespace nvkit {

using backup::utils::Error;

// The client's own fixed errors: accessor name and text. Each is made once and
// compared by identity.
#define NVKIT_ERROR_TABLE(X)                                                                       \
  X(NotEnoughReplicas, "Not enough replicas to match durability requirements.")                    \
  X(DurabilityTimeout, "Failed to meet durability requirements in time.")                          \
  X(NoResults, "No results returned.")                                                             \
  X(NoOpenBuckets, "You must open a bucket before you can perform cluster level operations.")      \
  X(IndexInvalidName, "An invalid index name was specified.")                                      \
  X(IndexNoFields, "You must specify at least one field to index.")                                \
  X(IndexNotFound, "The index specified does not exist.")                                          \
  X(IndexAlreadyExists, "The index specified already exists.")                                     \
  X(FacetNoRanges, "At least one range must be specified on a facet.")                             \
  X(SearchIndexInvalidName, "An invalid search index name was specified.")                         \
  X(SearchIndexMissingType, "No search index type was specified.")                                 \
  X(SearchIndexInvalidSourceType, "An invalid search index source type was specified.")            \
  X(SearchIndexInvalidSourceName, "An invalid search index source name was specified.")            \
  X(SearchIndexAlreadyExists, "The search index specified already exists.")                        \
  X(SearchIndexInvalidIngestControlOp, "An invalid search index ingest control op was specified.") \
  X(SearchIndexInvalidQueryControlOp, "An invalid search index query control op was specified.")   \
  X(SearchIndexInvalidPlanFreezeControlOp,                                                         \
    "An invalid search index plan freeze control op was specified.")                               \
  X(MixedAuthentication,                                                                           \
    "Invalid mixed authentication configuration, cannot use cluster level authentication "         \
    "with bucket password authentication.")                                                        \
  X(MixedCertAuthentication,                                                                       \
    "Invalid mixed authentication configuration, client certificate and CertAuthenticator "        \
    "must be used together.")

// Each row becomes a function returning a reference to its one error. The text is ignored in
// declarations, so changing a row's wording affects only errors.cc. Being a function with a local
// static, the error is built on first use, even when that use comes from another static
// initializer.
#define NVKIT_DECLARE_ERROR(name, text) const Error& Err##name();
NVKIT_ERROR_TABLE(NVKIT_DECLARE_ERROR)
#undef NVKIT_DECLARE_ERROR

// The KV client's values under the same names: the very same errors, so callers
// of either package compare them by identity.
using nvkitcore::ErrAccessError;
using nvkitcore::ErrAuthError;
using nvkitcore::ErrBadHosts;
using nvkitcore::ErrBusy;
using nvkitcore::ErrCliInternalError;
using nvkitcore::ErrDispatchFail;
using nvkitcore::ErrInternalError;
using nvkitcore::ErrInvalidCert;
using nvkitcore::ErrInvalidCredentials;
using nvkitcore::ErrInvalidReplica;
using nvkitcore::ErrInvalidServer;
using nvkitcore::ErrInvalidVBucket;
using nvkitcore::ErrKeyExists;
using nvkitcore::ErrKeyNotFound;
using nvkitcore::ErrNetwork;
using nvkitcore::ErrNoReplicas;
using nvkitcore::ErrNotStored;
using nvkitcore::ErrNotSupported;
using nvkitcore::ErrOutOfMemory;
using nvkitcore::ErrOverload;
using nvkitcore::ErrProtocol;
using nvkitcore::ErrRangeError;
using nvkitcore::ErrRollback;
using nvkitcore::ErrShutdown;
using nvkitcore::ErrStreamClosed;
using nvkitcore::ErrStreamDisconnected;
using nvkitcore::ErrStreamStateChanged;
using nvkitcore::ErrStreamTooSlow;
using nvkitcore::ErrSubDocBadCombo;
using nvkitcore::ErrSubDocBadDelta;
using nvkitcore::ErrSubDocBadMulti;
using nvkitcore::ErrSubDocBadRange;
using nvkitcore::ErrSubDocCantInsert;
using nvkitcore::ErrSubDocDocTooDeep;
using nvkitcore::ErrSubDocMultiPathFailureDeleted;
using nvkitcore::ErrSubDocNotJson;
using nvkitcore::ErrSubDocPathExists;
using nvkitcore::ErrSubDocPathInvalid;
using nvkitcore::ErrSubDocPathMismatch;
using nvkitcore::ErrSubDocPathNotFound;
using nvkitcore::ErrSubDocPathTooBig;
using nvkitcore::ErrSubDocSuccessDeleted;
using nvkitcore::ErrSubDocValueTooDeep;
using nvkitcore::ErrSubDocXattrCannotModifyVAttr;
using nvkitcore::ErrSubDocXattrInvalidFlagCombo;
using nvkitcore::ErrSubDocXattrInvalidKeyCombo;
using nvkitcore::ErrSubDocXattrUnknownMacro;
using nvkitcore::ErrSubDocXattrUnknownVAttr;
using nvkitcore::ErrTimeout;
using nvkitcore::ErrTmpFail;
using nvkitcore::ErrTooBig;

// The error of the client's own checks; its text is the message. Immutable.
class ClientError final : public backup::utils::ErrorObject {
 public:
  // explicit keeps a bare string from converting into an error without notice.
  explicit ClientError(std::string message) : message_(std::move(message)) {}
  // Returns the stored text unchanged, with no code or prefix, so "No available ZQL nodes." reads
  // exactly as it was passed.
  std::string Message() const override { return message_; }

 private:
  // Set once in the constructor; nothing changes it afterwards.
  std::string message_;
};
// Unlike the table accessors, this goes through MakeError on each call rather than a cached
// static; callers recognise the result with As<ClientError>() or by its Message().
Error NewClientError(std::string message);

}  // namespace nvkit
