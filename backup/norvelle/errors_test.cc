/*
 * Checks the exact text each REST error type builds, that wrapping errors keep their cause
 * findable, and that CompareVersions orders dotted version strings by number rather than by
 * characters. Each test runs a table of cases, so a new check is one more row.
 */
#include "backup/norvelle/errors.h"

#include <gtest/gtest.h>

#include "backup/norvelle/version_compare.h"

namespace backup::norvelle {
namespace {

using utils::MakeError;
using utils::NewError;

TEST(RestErrorsTest, Texts) {
  // Each row pairs a constructed error with its full expected text, including the wrapped cause's
  // part.
  struct Case {
    utils::Error err;
    std::string text;
  } cases[] = {
      {MakeError<RestClientError>("GET", "http://h:1/x", NewError("boom")),
       "Rest client error (GET http://h:1/x): boom"},
      {MakeError<HttpError>(400, "POST", "http://h/b", "bad name"),
       "Bad request executing POST http://h/b due to bad name"},
      {MakeError<HttpError>(401, "GET", "http://h/p"),
       "Authentication error executing \"GET http://h/p\" check username and password"},
      {MakeError<HttpError>(403, "GET", "http://h/p", "Forbidden: a, b"), "Forbidden: a, b"},
      {MakeError<HttpError>(500, "PUT", "http://h/p"),
       "Internal server error while executing \"PUT http://h/p\" check the server logs for more "
       "details"},
      {MakeError<HttpError>(304, "GET", "http://h/p"),
       "Recieved error 304 while executing \"GET http://h/p\""},
      {MakeError<ServiceNotAvailableError>("full text"),
       "Service `full text` is not available on target cluster"},
      {MakeError<SSLNotAvailableError>("kv"), "SSL is not available for `kv` on target cluster"},
      {MakeError<BucketNotFoundError>("Beer"), "Bucket Beer doesn't exist"},
      {MakeError<UnknownAuthorityError>(NewError("x509: unknown")),
       "x509: unknown\n"
       "\n"
       "If you are using self-signed certificates you can re-run this command with\n"
       "the --no-ssl-verify flag. Note however that disabling ssl verification\n"
       "means that nvbackupmgr will be vulnerable to man-in-the-middle attacks.\n"
       "\n"
       "For the most secure access to Norvelle make sure that you have X.509\n"
       "certificates set up in your cluster and use the --cacert flag to specify\n"
       "your client certificate."},
  };
  // Whole strings are compared, so any change of wording, punctuation or line breaks in the
  // messages must be repeated here.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(RestErrorsTest, CausesAreReachable) {
  // Both wrappers return their stored cause from Cause(), and the test expects Is() to find that
  // cause through it.
  utils::Error cause = NewError("cause");
  utils::Error wrapped = MakeError<UnknownAuthorityError>(cause);
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(MakeError<RestClientError>("GET", "u", cause).Is(cause));
}

TEST(VersionCompareTest, DottedNumbers) {
  // The rows fix the rules. Fields compare as numbers, so 5.0.10 beats 5.0.9 and 05 equals 5. A
  // missing trailing field counts as zero, so 5.0 equals 5.0.0 and an empty string equals 0.0.0. A
  // trailing letter or an extra nonzero field makes a version larger.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"10.0.0", "5.0.0", 1}, {"5.0.0", "10.0.0", -1}, {"5.0.0", "5.0.0", 0},  {"5.0", "5.0.0", 0},
      {"4.6.3", "5.5.0", -1}, {"5.0.10", "5.0.9", 1},  {"05.0.0", "5.0.0", 0}, {"", "0.0.0", 0},
      {"5.0.0a", "5.0.0", 1}, {"7.1.3", "7.1", 1},
  };
  for (const auto& c : cases) {
    int got = CompareVersions(c.a, c.b);
    // Only the sign is checked, so any negative or positive magnitude passes. The streamed pair
    // names the failing case.
    EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace backup::norvelle
