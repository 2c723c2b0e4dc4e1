#include "nvjson/utf8.h"

#include <cstdint>
#include <cstring>

namespace nvjson {
namespace {

const char kHex[] = "0123456789abcdef";

// A continuation byte has 10 as its top two bits, i.e. 0x80 to 0xBF.
inline bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte count follows the code point's size: 0xE9 is below 0x800, so it gives 0xC3 0xA9. A
// surrogate value is also written in the three-byte form, which the kKeep path relies on.
void AppendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Callers pass only hex digits; a character that is neither a decimal digit nor a lowercase letter
// is taken as uppercase A to F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits after "\u" at p (p points at the backslash), or -1 when p does
// not start such an escape.
int32_t U4(const char* p, const char* end) {
  // All six bytes must lie before end, so an escape cut off by end gives -1 rather than reading
  // past it.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t r = 0;
  for (int i = 2; i < 6; ++i) {
    char c = p[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    r = r * 16 + HexValue(c);
  }
  return r;
}

// The UTF-8 form of U+FFFD, always appended as three bytes.
const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

size_t ValidUtf8Sequence(const char* p, const char* end) {
  const unsigned char c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) return 1;
  const ptrdiff_t n = end - p;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte
  // forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && Cont(static_cast<unsigned char>(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    unsigned char c1 = static_cast<unsigned char>(p[1]);
    // The allowed second-byte range excludes overlong forms after 0xE0 (at least 0xA0) and
    // surrogates after 0xED (at most 0x9F).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !Cont(static_cast<unsigned char>(p[2]))) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    unsigned char c1 = static_cast<unsigned char>(p[1]);
    // After 0xF0 the second byte must be at least 0x90 to exclude overlong forms, and after 0xF4
    // at most 0x8F to keep the code point at or below U+10FFFF; lead bytes from 0xF5 up reach the
    // final return 0.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !Cont(static_cast<unsigned char>(p[2])) ||
        !Cont(static_cast<unsigned char>(p[3]))) {
      return 0;
    }
    return 4;
  }
  return 0;
}

namespace {

// Escapes decoded; what is not text (bytes that start no well-formed sequence, a
// surrogate escape without its partner) becomes U+FFFD, or with `kKeep` stays as it
// was: the bytes themselves, the surrogate as its three-byte form.
template <bool kKeep>
void Unquote(std::string* out, const char* p, const char* end) {
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    out->append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p != '\\') {
      size_t n = ValidUtf8Sequence(p, end);
      if (n == 0) {
        if constexpr (kKeep) {
          out->push_back(*p);
        } else {
          out->append(kReplacement, 3);
        }
        ++p;
      } else {
        out->append(p, n);
        p += n;
      }
      continue;
    }
    // Input already scanned as JSON has a character after every backslash, so p[1] is in range.
    char e = p[1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out->push_back(e);
        p += 2;
        continue;
      case 'b':
        out->push_back('\b');
        p += 2;
        continue;
      case 'f':
        out->push_back('\f');
        p += 2;
        continue;
      case 'n':
        out->push_back('\n');
        p += 2;
        continue;
      case 'r':
        out->push_back('\r');
        p += 2;
        continue;
      case 't':
        out->push_back('\t');
        p += 2;
        continue;
      default:
        break;
    }
    int32_t r = U4(p, end);
    p += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate followed by a low one is a pair; anything else is U+FFFD and
      // the next escape is read on its own.
      int32_t r2 = U4(p, end);
      if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
        AppendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                            (static_cast<uint32_t>(r2) - 0xDC00));
        p += 6;
      } else if constexpr (kKeep) {
        AppendRune(out, static_cast<uint32_t>(r));
      } else {
        out->append(kReplacement, 3);
      }
      continue;
    }
    AppendRune(out, static_cast<uint32_t>(r));
  }
}

}  // namespace

void AppendUnquoted(std::string* out, const char* begin, const char* end) {
  Unquote<false>(out, begin, end);
}

void AppendUnquotedKeepingInvalid(std::string* out, const char* begin, const char* end) {
  Unquote<true>(out, begin, end);
}

bool IsValidUtf8(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Keys are mostly ASCII: eight bytes at a time while no byte has its high bit, the
  // last (partial) eight as the eight that end the text.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  uint64_t word;
  while (end - p >= 8) {
    std::memcpy(&word, p, 8);
    if (word & kHighBits) break;
    p += 8;
  }
  // After the loop, fewer than eight unchecked bytes may remain; if the text is at least eight
  // long, one overlapping word covers them. With 13 ASCII bytes, the loop checks bytes 0 to 7 and
  // this reads bytes 5 to 12.
  if (p < end && end - p < 8 && s.size() >= 8) {
    std::memcpy(&word, end - 8, 8);
    if ((word & kHighBits) == 0) return true;
  }
  // From the first word with a high bit set, bytes are checked one at a time; ASCII bytes step
  // over, and any other byte must start a complete sequence.
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const size_t n = ValidUtf8Sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  // run marks the first byte not yet copied; plain bytes only advance p and are appended in one
  // piece before each escape and at the end.
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' &&
          !(escape_html && (c == '<' || c == '>' || c == '&'))) {
        ++p;
        continue;
      }
      out->append(run, static_cast<size_t>(p - run));
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++p;
      run = p;
      continue;
    }
    size_t n = ValidUtf8Sequence(p, end);
    if (n == 0) {
      out->append(run, static_cast<size_t>(p - run));
      out->append("\\ufffd");
      ++p;
      run = p;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      out->append(run, static_cast<size_t>(p - run));
      out->append("\\u202");
      out->push_back(kHex[static_cast<unsigned char>(p[2]) & 0xF]);
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  out->append(run, static_cast<size_t>(p - run));
  out->push_back('"');
}

}  // namespace nvjson
