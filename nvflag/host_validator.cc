#include "nvflag/host_validator.h"

#include "backup/utils/url.h"
#include "nvflag/value.h"

namespace nvflag {
namespace {

using backup::utils::MakeError;

Error Refuse(std::string msg) { return MakeError<HostNameError>(std::move(msg)); }

// Decimal with an optional sign that fits a signed 64-bit integer.
bool IsSignedDecimal(const std::string& s) {
  // A leading sign is skipped, so "+8091" starts its digit scan at index 1.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Empty text and a lone sign are refused.
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  std::string digits = s.substr(i);
  size_t first = digits.find_first_not_of('0');
  // Leading zeros are stripped so that "0009" is compared as "9"; all zeros become "0".
  digits = first == std::string::npos ? "0" : digits.substr(first);
  const std::string limit = (s[0] == '-') ? "9223372036854775808" : "9223372036854775807";
  // Digit strings of equal length compare as numbers, so a length check plus a string comparison
  // tests the range without overflow.
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// The port checks of the URL forms.
Error CheckPort(const std::string& port) {
  ParsedUint p = ParseUint(port);
  // The digit test refuses signs, spaces and empty text whatever ParseUint accepts. A number too
  // large for ParseUint, such as the 20-digit test case, is reported as not a number.
  bool decimal = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal || p.error) return Refuse("Port specified `" + port + "` is not a number");
  if (p.value > 65535) return Refuse("Port specified `" + port + "` is too big");
  return Error();
}

}  // namespace

std::string HostNameError::Message() const {
  return msg_ +
         "\n\nPlease specify a hostname using one of the following patterns:\n\n* "
         "<addr>:<port>\n* http://<addr>:<port>\n* norvelle://<addr>";
}

Error HostValidator(Value& value) {
  const std::string s = value.String();

  // host:port and host: forms.
  if (auto hp = backup::utils::SplitHostPort(s); hp.ok()) {
    if (hp->port.empty()) {
      // An IPv6 host keeps its brackets when the port is added back.
      return value.Set("http://" + backup::utils::JoinHostPort(hp->host, "8091"));
    }
    if (IsSignedDecimal(hp->port)) return value.Set("http://" + s);
  }

  auto parsed = backup::utils::ParseUrl(s);
  // The reparse happens only when the first parse succeeds without a scheme, so "h/a/b" is read as
  // host "h" with path "/a/b" and refused for its path.
  if (parsed.ok() && parsed->scheme.empty()) parsed = backup::utils::ParseUrl("http://" + s);
  if (!parsed.ok()) return parsed.error();
  backup::utils::Url u = std::move(*parsed);

  if (!u.path.empty()) {
    return Refuse("Host has path `" + u.path + "` specified, but paths are not allowed");
  }
  if (!u.raw_query.empty()) {
    return Refuse("Host has query `" + u.raw_query + "` specified, but queries are not allowed");
  }
  if (u.user) {
    return Refuse("Host has credentials `" + u.user->Redacted() +
                  "` specified, but credentials are not allowed");
  }

  // Security is decided before the scheme is rewritten, so norvelles keeps port 18091.
  const bool secure = u.scheme == "https" || u.scheme == "norvelles";
  const std::string default_port = secure ? "18091" : "8091";
  if (u.scheme == "http" || u.scheme == "https") {
    auto hp = backup::utils::SplitHostPort(u.host);
    std::string port;
    if (!hp.ok()) {
      u.host = u.host + ":" + default_port;
      port = default_port;
    } else {
      port = hp->port;
    }
    if (Error err = CheckPort(port)) return err;
    return value.Set(u.String());
  }
  if (u.scheme == "norvelle" || u.scheme == "norvelles") {
    auto hp = backup::utils::SplitHostPort(u.host);
    // For the custom schemes, the port check runs only when a port is present.
    if (!hp.ok()) {
      u.host = u.host + ":" + default_port;
    } else if (Error err = CheckPort(hp->port)) {
      return err;
    }
    u.scheme = secure ? "https" : "http";
    return value.Set(u.String());
  }
  // Any other scheme is refused, including a host parsed as a scheme, as with "h:8091/".
  return Refuse("Invalid hostname, " + u.scheme + " is not an accepted scheme");
}

}  // namespace nvflag
