#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::utils {

// URLs, query strings and form bodies, with the splitting, escaping and ordering
// rules of the Go standard library (net/url, net.SplitHostPort), which the
// cluster's addresses, dataset URIs, connection strings and REST forms follow.
// Everything here is a pure function over values; safe from any thread.

// The user information of a URL. `password_set` tells "user" from "user:".
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped form as it appears in a URL ("user:pa%40ss").
  std::string String() const;
  // The same with the password masked as "***", for messages and logs.
  std::string Redacted() const;
};

// A parsed URL; the fields mean what they mean in Go's url.URL.
struct Url {
  std::string scheme;  // always lower case
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;  // host or host:port, brackets kept for IPv6
  std::string path;  // unescaped
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // unescaped
  std::string raw_fragment;

  // The URL's text form (Go's URL.String).
  std::string String() const;
  // The text form with any password masked as "***".
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without port and brackets; port without colon (empty when none).
  std::string Hostname() const;
  std::string Port() const;
  // The query string's values; malformed pairs are left out.
  class Values Query() const;
};

// Parses a URL the way Go's url.Parse does. The error text is
// `parse "<url>": <reason>`, with any password in the quoted URL masked.
Result<Url> ParseUrl(std::string_view raw);

// Masks the password of "scheme://user:password@host..." text as "***"; other
// text is returned unchanged.
std::string RedactUrlText(std::string_view raw);

// Query-component escaping: blank as "+", everything but [A-Za-z0-9-_.~] as %XX.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Path-segment escaping: blank as "%20", "/" escaped.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Query strings and URL-encoded form bodies. Keys are kept in ascending byte
// order, which is the order Encode writes them in.
class Values {
 public:
  void Add(const std::string& key, std::string value);
  void Set(const std::string& key, std::string value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const;
  // The first value of `key`, or empty.
  std::string Get(const std::string& key) const;
  const std::vector<std::string>* GetAll(const std::string& key) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return values_; }

  // "k1=v1&k1=v2&k2=v3": keys in ascending byte order, values in insertion order.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses a query string. Pairs are separated by "&"; a pair with a ";" or a bad
// escape is skipped and the first such error is returned alongside the values.
struct ParsedQuery {
  Values values;
  Error error;
};
ParsedQuery ParseQuery(std::string_view query);

// Splits "host:port", "[v6]:port" into host and port (Go's net.SplitHostPort).
// Errors read "address <addr>: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Joins host and port, bracketing a host that contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Go's strconv.Quote for byte text: "..." with \", \\, control bytes escaped.
std::string QuoteText(std::string_view s);

}  // namespace backup::utils
