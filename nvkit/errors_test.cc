/*
 * Checks the texts of the fixed errors and that they, and the re-exported KV client errors, are
 * single objects compared by identity. Also checks how the query, view and client error types
 * format their messages.
 */
#include "nvkit/errors.h"

#include <gtest/gtest.h>

#include "nvkit/zql_response.h"

namespace nvkit {
namespace {

using backup::utils::MakeError;

TEST(ErrorsTest, FixedTexts) {
  struct Case {
    // A reference is enough because each accessor returns a long-lived object.
    const Error& err;
    const char* text;
  };
  // Includes rows whose text is split across macro lines, checking that the joined literals keep
  // their spaces.
  const Case cases[] = {
      {ErrNoResults(), "No results returned."},
      {ErrNoOpenBuckets(),
       "You must open a bucket before you can perform cluster level operations."},
      {ErrNotEnoughReplicas(), "Not enough replicas to match durability requirements."},
      {ErrSearchIndexInvalidPlanFreezeControlOp(),
       "An invalid search index plan freeze control op was specified."},
      {ErrMixedAuthentication(),
       "Invalid mixed authentication configuration, cannot use cluster level authentication with "
       "bucket password authentication."},
      {ErrMixedCertAuthentication(),
       "Invalid mixed authentication configuration, client certificate and CertAuthenticator must "
       "be used together."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(ErrorsTest, SingleValuesComparedByIdentity) {
  // Two calls to one accessor compare equal only because the same object comes back; distinct rows
  // stay unequal.
  EXPECT_TRUE(ErrNoResults() == ErrNoResults());
  EXPECT_FALSE(ErrIndexNotFound() == ErrIndexAlreadyExists());
  // The KV client's values are the very same errors under this package's names.
  EXPECT_TRUE(ErrTimeout() == nvkitcore::ErrTimeout());
  EXPECT_TRUE(ErrKeyExists() == nvkitcore::ErrKeyExists());
  EXPECT_TRUE(ErrTmpFail() == nvkitcore::ErrTmpFail());
  EXPECT_TRUE(ErrStreamTooSlow() == nvkitcore::ErrStreamTooSlow());
  EXPECT_TRUE(ErrSubDocMultiPathFailureDeleted() == nvkitcore::ErrSubDocMultiPathFailureDeleted());
}

TEST(ErrorsTest, QueryErrorTexts) {
  // A single query error reads "[code] message".
  EXPECT_EQ(MakeError<ZqlError>(ZqlErrorEntry{4300, "The index x already exists."}).Message(),
            "[4300] The index x already exists.");
  // With several entries, Message() and Code() come from the first entry only.
  Error multi = MakeError<ZqlMultiError>(
      std::vector<ZqlErrorEntry>{{3000, "syntax error - at end of input"}, {5000, "other"}});
  EXPECT_EQ(multi.Message(), "[3000] syntax error - at end of input");
  EXPECT_EQ(multi.As<ZqlMultiError>()->Code(), 3000u);
  // A view error joins its two parts with " - ".
  EXPECT_EQ(MakeError<ViewError>("HTTP Error", "Status code was 500.").Message(),
            "HTTP Error - Status code was 500.");
  EXPECT_EQ(NewClientError("No available ZQL nodes.").Message(), "No available ZQL nodes.");
}

}  // namespace
}  // namespace nvkit
