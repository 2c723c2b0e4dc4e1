#pragma once

// The one JSON grammar of this library: a resumable, non-recursive scanner that
// the validator, the compactor, the document parser and the stream tokenizer share.
// Internal to nvjson; other packages use the public headers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nvjson::internal {

enum class ScanStatus : uint8_t { kDone, kNeedMore, kError };

enum class ScanErrorCode : uint8_t {
  kNone,
  kBeginValue,
  kBeginKey,
  kAfterKey,
  kAfterPair,
  kAfterElement,
  kInString,
  kInEscape,
  kInHexEscape,
  kInNumber,
  kAfterDot,
  kInExponent,
  kInLiteral,
  kAfterTop,
  kUnexpectedEnd,
  kHandler,
};

struct ScanError {
  ScanErrorCode code = ScanErrorCode::kNone;
  unsigned char c = 0;
  size_t offset = 0;         // index of the offending byte
  const char* literal = "";  // for kInLiteral
  char expecting = 0;        // for kInLiteral
};

// The platform reader's text for a scan error.
std::string ScanErrorText(const ScanError& error);

// String flags handed to the handler along with the raw text between the quotes.
enum : unsigned { kStringEscaped = 1, kStringHighBytes = 2 };

// Byte classes: bit 0 whitespace, bit 1 ends a plain string run, bit 2 digit.
extern const uint8_t kByteClass[256];
inline bool IsSpace(unsigned char c) { return kByteClass[c] & 1; }
inline bool IsDigit(unsigned char c) { return kByteClass[c] & 4; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A handler that ignores every event (plain validation).
struct NoopHandler {
  bool BeginObject() { return true; }
  bool EndObject() { return true; }
  bool BeginArray() { return true; }
  bool EndArray() { return true; }
  bool Key(const char*, const char*, unsigned) { return true; }
  bool String(const char*, const char*, unsigned) { return true; }
  bool Number(const char*, const char*, bool) { return true; }
  bool Literal(char) { return true; }  // 't', 'f' or 'n'
};

// A handler with Gap(from, to) is also told of every run of whitespace between tokens
// (the compactor drops them); the others never pay for it.
template <class Handler>
inline constexpr bool kSeesGaps = requires(Handler& h, const char* p) {
  h.Gap(p, p);
};

// The kinds of a scanner's open containers, one bit each (set for an array): the
// outermost 64 in a word held in place, the deeper ones in words allocated when the
// nesting first reaches them and kept until the stack goes (Clear keeps them). A value
// nested millions of levels deep costs a bit per level; one of up to 64 levels
// allocates nothing. Part of one ScanEngine: its caller's thread only.
class ContainerStack {
 public:
  void Clear() { size_ = 0; }
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  void Push(bool array) {
    const size_t i = size_++;
    uint64_t* word = &first_;
    if (i >= 64) {
      const size_t w = (i >> 6) - 1;
      if (w == more_.size()) more_.push_back(0);
      word = &more_[w];
    }
    const uint64_t bit = uint64_t{1} << (i & 63);
    *word = array ? (*word | bit) : (*word & ~bit);
  }
  void Pop() { --size_; }
  bool TopIsArray() const {
    const size_t i = size_ - 1;
    const uint64_t word = i < 64 ? first_ : more_[(i >> 6) - 1];
    return (word >> (i & 63)) & 1;
  }

 private:
  uint64_t first_ = 0;
  std::vector<uint64_t> more_;
  size_t size_ = 0;
};

// ScanEngine scans one JSON value. Run may be called again with more input after it
// returns kNeedMore: it then resumes at the token that was incomplete, which must
// still be in the buffer at the same offset. Owned by one caller; not thread-safe.
class ScanEngine {
 public:
  void Reset() {
    expect_ = Expect::kValue;
    stack_.Clear();
    error_ = ScanError{};
  }

  // Scans base[pos, len). On kDone `pos` is just after the value; on kNeedMore it is
  // where scanning must resume; `final` says no input follows base[len).
  template <class Handler>
  ScanStatus Run(const char* base, size_t& pos, size_t len, bool final, Handler& h);

  const ScanError& error() const { return error_; }
  size_t depth() const { return stack_.Size(); }

 private:
  enum class Expect : uint8_t { kValue, kFirstElement, kFirstKey, kKey, kColon, kNext, kDone };

  ScanStatus Fail(ScanErrorCode code, const char* base, const char* at, unsigned char c) {
    error_.code = code;
    error_.c = c;
    error_.offset = static_cast<size_t>(at - base);
    return ScanStatus::kError;
  }
  ScanStatus End(const char* base, const char* at, bool final) {
    if (!final) return ScanStatus::kNeedMore;
    return Fail(ScanErrorCode::kUnexpectedEnd, base, at, 0);
  }

  // Skips the bytes of a string that need no look: everything but a quote, a backslash
  // and a control byte. Returns the first byte that needs one, or a point less than a
  // block from `end` where the caller goes on byte by byte; notes non-ASCII bytes passed
  // over in *flags. Never reads at or past `end`.
  static const char* SkipPlain(const char* q, const char* end, unsigned* flags) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - q >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // The signed compare takes bytes 0x80-0xFF as negative, so it finds controls and
      // non-ASCII bytes alike; the sign mask tells them apart.
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x));
      const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                                _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                _mm_cmplt_epi8(x, space)))) &
                            ~high;
      if (stop == 0) {
        if (high) *flags |= kStringHighBytes;
        q += 16;
        continue;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
      if (high & ((1u << at) - 1)) *flags |= kStringHighBytes;
      return q + at;
    }
#else
    // Eight plain ASCII bytes at a time. The tests are exact for "none", so a word that
    // passes is plain; a word that fails is left to the byte loop.
    while (end - q >= 8) {
      uint64_t x;
      std::memcpy(&x, q, 8);
      const uint64_t ones = 0x0101010101010101ULL;
      const uint64_t quote = x ^ (ones * '"');
      const uint64_t slash = x ^ (ones * '\\');
      const uint64_t special =
          ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((x - ones * 0x20) & ~x) | x;
      if (special & (ones * 0x80)) break;
      q += 8;
    }
    (void)flags;
#endif
    return q;
  }

  // Scans the string whose opening quote is at p; on kDone *close is its closing quote.
  ScanStatus ScanString(const char* base, const char* p, const char* end, bool final,
                        const char** close, unsigned* flags) {
    const char* q = p + 1;
    unsigned f = 0;
    for (;;) {
      q = SkipPlain(q, end, &f);
      while (q < end && !(kByteClass[static_cast<unsigned char>(*q)] & 2)) ++q;
      if (q == end) return End(base, q, final);
      const unsigned char s = static_cast<unsigned char>(*q);
      if (s == '"') break;
      if (s == '\\') {
        f |= kStringEscaped;
        if (q + 1 == end) return End(base, q + 1, final);
        const unsigned char e = static_cast<unsigned char>(q[1]);
        if (e == 'u') {
          for (int i = 2; i < 6; ++i) {
            if (q + i == end) return End(base, q + i, final);
            if (!IsHex(static_cast<unsigned char>(q[i]))) {
              return Fail(ScanErrorCode::kInHexEscape, base, q + i,
                          static_cast<unsigned char>(q[i]));
            }
          }
          q += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          q += 2;
        } else {
          return Fail(ScanErrorCode::kInEscape, base, q + 1, e);
        }
      } else if (s >= 0x80) {
        f |= kStringHighBytes;
        ++q;
      } else {
        return Fail(ScanErrorCode::kInString, base, q, s);
      }
    }
    *close = q;
    *flags = f;
    return ScanStatus::kDone;
  }

  Expect expect_ = Expect::kValue;
  ContainerStack stack_;  // depth is bounded by memory only
  ScanError error_;
};

template <class Handler>
ScanStatus ScanEngine::Run(const char* base, size_t& pos, size_t len, bool final, Handler& h) {
  const char* p = base + pos;
  const char* const end = base + len;
  ScanStatus status;
  for (;;) {
    if constexpr (kSeesGaps<Handler>) {
      const char* const gap = p;
      while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
      if (p != gap) h.Gap(gap, p);
    } else {
      while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    }
    if (p == end) {
      pos = static_cast<size_t>(p - base);
      return End(base, p, final);
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    bool value_done = false;
    switch (expect_) {
      case Expect::kFirstElement:
        if (c == ']') {
          ++p;
          stack_.Pop();
          if (!h.EndArray()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Expect::kValue:
        switch (c) {
          case '{':
            stack_.Push(false);
            ++p;
            if (!h.BeginObject()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
            expect_ = Expect::kFirstKey;
            continue;
          case '[':
            stack_.Push(true);
            ++p;
            if (!h.BeginArray()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
            expect_ = Expect::kFirstElement;
            continue;
          case '"': {
            const char* q;
            unsigned flags;
            status = ScanString(base, p, end, final, &q, &flags);
            if (status != ScanStatus::kDone) {
              pos = static_cast<size_t>(p - base);
              return status;
            }
            if (!h.String(p + 1, q, flags)) return Fail(ScanErrorCode::kHandler, base, p, c);
            p = q + 1;
            value_done = true;
            break;
          }
          case '-':
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9': {
            const char* q = p;
            bool integer = true;
            if (*q == '-') {
              ++q;
              if (q == end) {
                pos = static_cast<size_t>(p - base);
                return End(base, q, final);
              }
              if (!IsDigit(static_cast<unsigned char>(*q))) {
                return Fail(ScanErrorCode::kInNumber, base, q, static_cast<unsigned char>(*q));
              }
            }
            if (*q == '0') {
              ++q;
            } else {
              while (q < end && IsDigit(static_cast<unsigned char>(*q))) ++q;
            }
            if (q < end && *q == '.') {
              integer = false;
              ++q;
              if (q == end) {
                pos = static_cast<size_t>(p - base);
                return End(base, q, final);
              }
              if (!IsDigit(static_cast<unsigned char>(*q))) {
                return Fail(ScanErrorCode::kAfterDot, base, q, static_cast<unsigned char>(*q));
              }
              while (q < end && IsDigit(static_cast<unsigned char>(*q))) ++q;
            }
            if (q < end && (*q == 'e' || *q == 'E')) {
              integer = false;
              ++q;
              if (q < end && (*q == '+' || *q == '-')) ++q;
              if (q == end) {
                pos = static_cast<size_t>(p - base);
                return End(base, q, final);
              }
              if (!IsDigit(static_cast<unsigned char>(*q))) {
                return Fail(ScanErrorCode::kInExponent, base, q, static_cast<unsigned char>(*q));
              }
              while (q < end && IsDigit(static_cast<unsigned char>(*q))) ++q;
            }
            if (q == end && !final) {
              // The number may go on in the next chunk.
              pos = static_cast<size_t>(p - base);
              return ScanStatus::kNeedMore;
            }
            if (!h.Number(p, q, integer)) return Fail(ScanErrorCode::kHandler, base, p, c);
            p = q;
            value_done = true;
            break;
          }
          case 't':
          case 'f':
          case 'n': {
            const char* lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
            size_t n = c == 'f' ? 5 : 4;
            for (size_t i = 1; i < n; ++i) {
              if (p + i == end) {
                pos = static_cast<size_t>(p - base);
                return End(base, p + i, final);
              }
              if (p[i] != lit[i]) {
                error_.literal = lit;
                error_.expecting = lit[i];
                return Fail(ScanErrorCode::kInLiteral, base, p + i,
                            static_cast<unsigned char>(p[i]));
              }
            }
            if (!h.Literal(static_cast<char>(c))) return Fail(ScanErrorCode::kHandler, base, p, c);
            p += n;
            value_done = true;
            break;
          }
          default:
            return Fail(ScanErrorCode::kBeginValue, base, p, c);
        }
        break;
      case Expect::kFirstKey:
        if (c == '}') {
          ++p;
          stack_.Pop();
          if (!h.EndObject()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') return Fail(ScanErrorCode::kBeginKey, base, p, c);
        const char* q;
        unsigned flags;
        status = ScanString(base, p, end, final, &q, &flags);
        if (status != ScanStatus::kDone) {
          pos = static_cast<size_t>(p - base);
          return status;
        }
        if (!h.Key(p + 1, q, flags)) return Fail(ScanErrorCode::kHandler, base, p, c);
        p = q + 1;
        expect_ = Expect::kColon;
        continue;
      }
      case Expect::kColon:
        if (c != ':') return Fail(ScanErrorCode::kAfterKey, base, p, c);
        ++p;
        expect_ = Expect::kValue;
        continue;
      case Expect::kNext:
        if (stack_.TopIsArray()) {
          if (c == ',') {
            ++p;
            expect_ = Expect::kValue;
            continue;
          }
          if (c != ']') return Fail(ScanErrorCode::kAfterElement, base, p, c);
          ++p;
          stack_.Pop();
          if (!h.EndArray()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
        } else {
          if (c == ',') {
            ++p;
            expect_ = Expect::kKey;
            continue;
          }
          if (c != '}') return Fail(ScanErrorCode::kAfterPair, base, p, c);
          ++p;
          stack_.Pop();
          if (!h.EndObject()) return Fail(ScanErrorCode::kHandler, base, p - 1, c);
        }
        value_done = true;
        break;
      case Expect::kDone:
        return Fail(ScanErrorCode::kAfterTop, base, p, c);
    }
    if (value_done) {
      if (stack_.Empty()) {
        expect_ = Expect::kDone;
        pos = static_cast<size_t>(p - base);
        return ScanStatus::kDone;
      }
      expect_ = Expect::kNext;
    }
  }
}

}  // namespace nvjson::internal
