/*
 * Parses URL text into a Url, formats it back, escapes and unescapes its parts, and parses and
 * encodes query strings. ParseUrl splits off the fragment first. Parse then splits scheme, query,
 * authority (through ParseAuthority and ParseHost) and path, and each part is unescaped under a
 * Mode that decides which bytes may stand bare. Escaped forms are kept in raw_path and
 * raw_fragment only when they differ from Escape's canonical form of the decoded text, so String
 * can reproduce the input. Parse errors carry a redacted copy of the input, so a password is not
 * quoted in a message.
 */
#include "backup/utils/url.h"

#include <algorithm>

namespace backup::utils {
namespace {

// Mode selects which bytes ShouldEscape lets stand bare and which checks Unescape applies; each
// public escape function uses one mode.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Alphanumerics are never escaped. Host and zone keep sub-delimiters, ':', brackets, '<', '>' and
// '"' bare, and '-', '_', '.', '~' are bare everywhere. Reserved bytes are decided per mode, and
// fragments also keep '!', '(', ')', '*'. Everything else, including space and bytes 0x80 and up,
// is escaped; for example '/' is bare in kPath but escaped in kPathSegment.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // For kHost and kZone, the reserved bytes not kept above ('/', '?', '@') reach the default
      // case and end at the final true.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

class EscapeError final : public ErrorObject {
 public:
  explicit EscapeError(std::string s) : s_(std::move(s)) {}
  std::string Message() const override { return "invalid URL escape " + QuoteText(s_); }

 private:
  std::string s_;
};

class InvalidHostError final : public ErrorObject {
 public:
  explicit InvalidHostError(std::string s) : s_(std::move(s)) {}
  std::string Message() const override {
    return "invalid character " + QuoteText(s_) + " in host name";
  }

 private:
  std::string s_;
};

// Go's url.Error: `op "url": cause`.
class UrlError final : public ErrorObject {
 public:
  UrlError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override {
    return op_ + " " + QuoteText(url_) + ": " + cause_.Message();
  }
  // Exposes the wrapped error so callers can inspect the underlying failure.
  const Error* Cause() const override { return &cause_; }

 private:
  std::string op_;
  std::string url_;
  Error cause_;
};

class AddrError final : public ErrorObject {
 public:
  AddrError(std::string why, std::string addr) : why_(std::move(why)), addr_(std::move(addr)) {}
  // An empty address drops the "address" prefix, leaving only the reason.
  std::string Message() const override {
    if (addr_.empty()) return why_;
    return "address " + addr_ + ": " + why_;
  }

 private:
  std::string why_;
  std::string addr_;
};

// Works in two passes. The first validates every escape and, for host and zone, every bare byte,
// counting escapes. With no escapes and no '+' to turn into a space, the input is returned
// unchanged; otherwise the second pass decodes, e.g. "a%20b" becomes "a b".
Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool has_plus = false;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      ++n;
      // A '%' needs two more bytes that are both hex digits; the quoted text is cut at the end, so
      // a trailing "%4" is reported as "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return MakeError<EscapeError>(std::string(s.substr(i, 3)));
      }
      // In a host, an escape of an ASCII byte (first digit below 8) is refused unless it is "%25",
      // while escapes of bytes 0x80 and up pass; "%41" fails and "%C3" passes.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return MakeError<EscapeError>(std::string(s.substr(i, 3)));
      }
      // In a zone, the decoded byte must be one a host may hold bare, or a space, unless the
      // escape is "%25".
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return MakeError<EscapeError>(std::string(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      // A '+' forces the decoding pass only in query components, where it decodes to a space.
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      // Bare non-ASCII bytes are allowed in a host; ASCII bytes that would need escaping, such as
      // '/' or a space, are refused.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return MakeError<InvalidHostError>(std::string(s.substr(i, 1)));
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // The first pass proved that i+1 and i+2 are hex digits, so this indexing stays in range.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Uses upper-case hex, e.g. '/' in kPathSegment becomes "%2F"; a space in a query component
// becomes '+' instead.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether s is a valid escaped form for the mode (Go's validEncoded).
bool ValidEncoded(std::string_view s, Mode mode) {
  // The listed bytes pass even where the mode would escape them; '%' is accepted without checking
  // its digits, which the Unescape in EscapedPath and EscapedFragment does afterwards.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts an empty port or ':' followed only by digits, so ":" alone is valid.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// '%' and '@' pass here; escapes are checked later by Unescape, and any '@' before the last one in
// the authority ends up in the userinfo.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCtlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = ch;
    return c < ' ' || c == 0x7f;
  });
}

// A bracketed host's port is the text after the last ']'. A zone starting at "%25" is unescaped in
// zone mode on its own, e.g. "[fe80::1%25en0]:8080" yields "[fe80::1", "%en0" and "]:8080", joined
// back together.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return NewError("invalid port " + QuoteText(colon_port) + " after host");
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return NewError("invalid port " + QuoteText(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

const Error& InvalidUserinfo() {
  // One heap error is shared by every userinfo failure and is never deleted, so the returned
  // reference stays valid for the rest of the process.
  static const Error& e = *new Error(NewError("net/url: invalid userinfo"));
  return e;
}

// Splits at the last '@' and parses the host first, so u.host is set even when the userinfo then
// fails. The password is everything after the first colon, so "a:b:c@h" gives user "a" and
// password "b:c". password_set tells "user:" apart from "user".
Error ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return InvalidUserinfo();
  Userinfo ui;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  // A bad escape would quote part of the credentials in the error text, so it is
  // reported as invalid user information instead.
  if (!user.ok()) return InvalidUserinfo();
  ui.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return InvalidUserinfo();
    ui.password = std::move(*pass);
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return Error();
}

// Splits off the scheme ("" when there is none). A leading colon is an error.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::make_pair(std::string(), raw);
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      return std::make_pair(std::string(raw.substr(0, i)), raw.substr(i + 1));
    }
    return std::make_pair(std::string(), raw);
  }
  return std::make_pair(std::string(), raw);
}

// Expects text without a fragment. Empty text leaves u empty, and "*" sets only the path.
Error Parse(std::string_view raw, Url& u) {
  if (ContainsCtlByte(raw)) return NewError("net/url: invalid control character in URL");
  if (raw.empty()) return Error();
  if (raw == "*") {
    u.path = "*";
    return Error();
  }
  auto scheme = GetScheme(raw);
  if (!scheme.ok()) return scheme.error();
  u.scheme = scheme->first;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = scheme->second;
  // A single trailing '?' sets force_query so String still prints it; otherwise the query is
  // everything after the first '?', so "a?b?" gives raw_query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text not starting with '/' is opaque, as in "mailto:x@y". Without one, a colon
  // in the first segment is refused because reparsing would read it as a scheme.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return Error();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  // An authority follows "//", except that without a scheme a "///" prefix stays in the path. So
  // "//host/p" gives host "host" and path "/p".
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", whose canonical escape "/a/b" differs from the input, so raw_path
  // keeps "/a%2Fb"; a canonical input leaves raw_path empty.
  u.raw_path = Escape(u.path, Mode::kPath) == rest ? std::string() : std::string(rest);
  return Error();
}

}  // namespace

// Named escapes are used for common control characters; other control bytes and DEL become \x with
// two lower-case hex digits (0x01 becomes "\x01"), and bytes 0x80 and up are copied unchanged.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  // The colon is written whenever password_set, so an empty password round-trips as "user:".
  if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

std::string Userinfo::Redacted() const {
  std::string s = Escape(username, Mode::kUserPassword);
  // Any password, even an empty one, is shown as "***"; the username stays visible.
  if (password_set) s += ":***";
  return s;
}

std::string Url::EscapedPath() const {
  // raw_path is used only while it is a valid path escaping that still decodes to `path`, so a
  // path changed after parsing falls back to Escape.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  // Uses the same rule as EscapedPath: raw_fragment wins only while it still decodes to
  // `fragment`.
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

namespace {
// Shared by String and Redacted; `redact` only changes how the userinfo is written.
std::string UrlText(const Url& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) buf += u.scheme + ":";
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      // "//" needs a scheme, host or user plus something to follow it; "http:" with nothing else
      // stays "http:".
      if (!u.host.empty() || !u.path.empty() || u.user) buf += "//";
      if (u.user) buf += (redact ? u.user->Redacted() : u.user->String()) + "@";
      if (!u.host.empty()) buf += Escape(u.host, Mode::kHost);
    }
    std::string path = u.EscapedPath();
    // A path without a leading slash gets one after a host, so host "h" and path "p" give "//h/p".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf += '/';
    if (buf.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      // With nothing before it, a first segment holding a colon gets "./" so it is not reread as a
      // scheme: path "a:b" prints as "./a:b".
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (u.force_query || !u.raw_query.empty()) buf += "?" + u.raw_query;
  if (!u.fragment.empty()) buf += "#" + u.EscapedFragment();
  return buf;
}
}  // namespace

std::string Url::String() const { return UrlText(*this, false); }
std::string Url::Redacted() const { return UrlText(*this, true); }

std::string Url::Hostname() const {
  // Strips the port and brackets: "[::1]:80" and "[::1]" both give "::1", and "example.com" is
  // returned as is because SplitHostPort fails without a port.
  auto hp = SplitHostPort(host);
  if (hp.ok()) return hp->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::Port() const {
  auto hp = SplitHostPort(host);
  // Empty when no port can be split off.
  return hp.ok() ? hp->port : std::string();
}

// The parse error is dropped, and pairs that failed to parse are simply absent.
Values Url::Query() const { return ParseQuery(raw_query).values; }

std::string RedactUrlText(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return std::string(raw);
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "***";
  out += raw.substr(start + at);
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  // The fragment is split at the first '#' before Parse, so no '#' reaches the query or path.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  if (Error err = Parse(rest, u)) {
    return MakeError<UrlError>("parse", RedactUrlText(rest), std::move(err));
  }
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f.ok()) return MakeError<UrlError>("parse", RedactUrlText(raw), f.error());
    u.fragment = std::move(*f);
    // As with raw_path, the fragment's raw text is kept only when it differs from the canonical
    // escape.
    u.raw_fragment =
        Escape(u.fragment, Mode::kFragment) == frag ? std::string() : std::string(frag);
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Escapes for a single segment, so '/' becomes "%2F".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

void Values::Add(const std::string& key, std::string value) {
  values_[key].push_back(std::move(value));
}
// Set replaces every value of the key with one; Add appends to them.
void Values::Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
void Values::Del(const std::string& key) { values_.erase(key); }
bool Values::Has(const std::string& key) const { return values_.count(key) != 0; }
// Gives the first value, or empty when the key is absent or has no values.
std::string Values::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return std::string();
  return it->second.front();
}
// The pointer refers into the map and stays valid until the key is erased or the Values is
// destroyed.
const std::vector<std::string>* Values::GetAll(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Each value is written as key=value joined by '&', with keys in map order: {"b":["1"],"a":["x
// y"]} encodes as "a=x+y&b=1".
std::string Values::Encode() const {
  // std::map orders std::string keys by unsigned byte value.
  std::string out;
  for (const auto& [key, vs] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Splits on '&'. Pairs holding ';' or a bad escape are skipped, and only the first error is kept
// while later pairs are still added. Empty pairs are dropped, and a key without '=' gets an empty
// value: "a=1&b&c;d=2" gives a:["1"] and b:[""] plus the semicolon error.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = std::string_view();
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!result.error) result.error = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!result.error) result.error = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!result.error) result.error = v.error();
      continue;
    }
    result.values.Add(*k, std::move(*v));
  }
  return result;
}

// Splits at the last colon: a bracketed host must be followed directly by ':', and an unbracketed
// host may hold no colon. "[::1]:80" gives ("::1", "80"), "::1:80" fails with too many colons, and
// "h:" gives port "".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  static constexpr const char* kMissingPort = "missing port in address";
  static constexpr const char* kTooManyColons = "too many colons in address";
  auto fail = [&](const char* why) -> Result<HostPort> {
    return MakeError<AddrError>(why, std::string(hostport));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort hp;
  size_t j = 0, k = 0;
  // The colon was found, so hostport is non-empty here.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    hp.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(hostport.substr(0, i));
    if (hp.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  // j and k skip the host's own opening and closing brackets, so only extra ones are refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  hp.port = std::string(hostport.substr(i + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 literal, which gets brackets: ("::1", "80") becomes "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace backup::utils
