/*
 * Runs a table of addresses through a string Value and HostValidator. For an accepted address it
 * checks the normalised text stored in the bound variable. For a refused one it checks the exact
 * error text, that the variable is unchanged, and whether the error is a HostNameError. The
 * pattern-list suffix tells the validator's own refusals apart from the URL parser's.
 */
#include "nvflag/host_validator.h"

#include <gtest/gtest.h>

namespace nvflag {
namespace {

// This must match the suffix built by HostNameError::Message exactly, because Refused appends it
// to form the expected text.
const char kPatterns[] =
    "\n\nPlease specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
    "http://<addr>:<port>\n* norvelle://<addr>";

struct Case {
  std::string in;
  std::string out;    // the normalised address when accepted
  // An empty error marks a case that must be accepted; out is then the stored result.
  std::string error;  // the whole error text when refused
};

std::string Refused(const std::string& msg) { return msg + kPatterns; }

TEST(HostValidatorTest, AcceptedAndRefusedAddresses) {
  const Case cases[] = {
      // Bare hosts and host:port: "http://" in front, port unchecked.
      {"localhost", "http://localhost:8091", ""},
      {"localhost:", "http://localhost:8091", ""},
      {"localhost:9000", "http://localhost:9000", ""},
      {"localhost:99999", "http://localhost:99999", ""},
      {"localhost:-1", "http://localhost:-1", ""},
      {"10.1.2.3:+8091", "http://10.1.2.3:+8091", ""},
      {"[::1]:", "http://[::1]:8091", ""},
      {"[::1]:9000", "http://[::1]:9000", ""},
      // URL forms.
      {"http://h", "http://h:8091", ""},
      {"https://h", "https://h:18091", ""},
      {"HTTPS://h", "https://h:18091", ""},
      {"Http://h:9000", "http://h:9000", ""},
      {"http://h:65535", "http://h:65535", ""},
      {"http://[::1]", "http://[::1]:8091", ""},
      {"norvelle://h", "http://h:8091", ""},
      {"norvelles://h", "https://h:18091", ""},
      {"norvelle://h:9000", "http://h:9000", ""},
      {"NORVELLES://h:1", "https://h:1", ""},
      {"http://h#frag", "http://h:8091#frag", ""},
      // Refused with the pattern list.
      {"http://h/", "", Refused("Host has path `/` specified, but paths are not allowed")},
      {"h/a/b", "", Refused("Host has path `/a/b` specified, but paths are not allowed")},
      {"http://h?x=1", "", Refused("Host has query `x=1` specified, but queries are not allowed")},
      {"http://user:s3cret@h", "",
       Refused("Host has credentials `user:***` specified, but credentials are not allowed")},
      {"http://user@h:8091", "",
       Refused("Host has credentials `user` specified, but credentials are not allowed")},
      {"norvelle://u:p@h", "",
       Refused("Host has credentials `u:***` specified, but credentials are not allowed")},
      {"http://h:70000", "", Refused("Port specified `70000` is too big")},
      {"norvelles://h:65536", "", Refused("Port specified `65536` is too big")},
      {"https://h:99999999999999999999", "",
       Refused("Port specified `99999999999999999999` is not a number")},
      {"http://h:", "", Refused("Port specified `` is not a number")},
      {"ftp://h", "", Refused("Invalid hostname, ftp is not an accepted scheme")},
      {"h:8091/", "", Refused("Invalid hostname, h is not an accepted scheme")},
      // The URL parser's own refusals carry no pattern list (and no password).
      {"http://h:abc", "", "parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://u:pw@h:x", "", "parse \"http://u:***@h:x\": invalid port \":x\" after host"},
      {"http://a b", "", "parse \"http://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    std::string stored;
    auto value = NewStringValue(&stored, c.in);
    Error err = HostValidator(*value);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(stored, c.out) << c.in;
    } else {
      // ASSERT ends the test at the first address wrongly accepted, since the message checks below
      // would read an empty error.
      ASSERT_TRUE(err) << c.in << " was accepted as " << stored;
      EXPECT_EQ(err.Message(), c.error) << c.in;
      // A refused address must leave the variable as given, so Set may be called only on
      // acceptance.
      EXPECT_EQ(stored, c.in) << c.in;
      // An error must be a HostNameError exactly when its expected text ends with the pattern
      // list; the parser's errors lack it.
      EXPECT_EQ(err.As<HostNameError>() != nullptr, c.error.find(kPatterns) != std::string::npos)
          << c.in;
    }
  }
}

}  // namespace
}  // namespace nvflag
