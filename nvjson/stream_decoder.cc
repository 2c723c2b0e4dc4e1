/*
 * Reads JSON from a ByteSource through one growable buffer: scan_ marks the next unread byte, end_
 * the end of what was read, and dropped_ counts the bytes shifted out, so that offsets stay
 * absolute. Refill shifts the unread bytes to the front and appends at least one chunk; every
 * handed-out view points into the buffer and is invalidated by the next Refill. Whole values are
 * found by the ScanEngine (ReadValue), by quotes and brackets alone (ReadValueUnchecked), or
 * passed over when too long (SkipLongValue). A state machine in state_, with the enclosing states
 * on stack_, decides where NextToken, NextValue and Decode may read and which separators they
 * consume. error_ holds a syntax or end error that every later value read returns.
 */
#include "nvjson/stream_decoder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {

StreamDecoder::StreamDecoder(ByteSource* source, size_t chunk_size)
    : source_(source), chunk_size_(std::max<size_t>(chunk_size, 1)) {}

void StreamDecoder::Refill() {
  // Consumed bytes are shifted out, and dropped_ grows by the same amount, so InputOffset() =
  // dropped_ + scan_ does not change.
  if (scan_ > 0) {
    std::memmove(buf_.data(), buf_.data() + scan_, end_ - scan_);
    end_ -= scan_;
    dropped_ += scan_;
    scan_ = 0;
  }
  // Read at least as much as is already held, so a long value is rescanned a bounded
  // number of times in total.
  size_t want = std::max(chunk_size_, end_);
  // The buffer only ever grows; it never shrinks back after a long value.
  if (buf_.size() < end_ + want) buf_.resize(end_ + want);
  Result<size_t> n = source_->Read(buf_.data() + end_, want);
  // A read error ends the input. The error is kept so that it is reported in place of the plain
  // end-of-input errors.
  if (!n.ok()) {
    read_error_ = n.error();
    eof_ = true;
    return;
  }
  if (*n == 0) {
    eof_ = true;
    return;
  }
  end_ += *n;
}

Result<char> StreamDecoder::Peek() {
  // Whitespace is consumed for good, even though the returned byte is not.
  for (;;) {
    while (scan_ < end_ && internal::IsSpace(static_cast<unsigned char>(buf_[scan_]))) ++scan_;
    if (scan_ < end_) return buf_[scan_];
    // A recorded read error takes precedence over the ordinary end of input.
    if (eof_) return read_error_ ? read_error_ : ErrEndOfInput();
    Refill();
  }
}

Result<std::string_view> StreamDecoder::ReadValue() {
  // A stored error from an earlier value is returned before any more input is read.
  if (error_) return error_;
  // Peek skips leading whitespace, so scan_ is at the value's first byte from here on.
  Result<char> c = Peek();
  if (!c.ok()) return c.error();
  engine_.Reset();
  internal::NoopHandler handler;
  size_t pos = scan_;
  for (;;) {
    // The engine advances pos and resumes from it after each refill. eof_ tells it whether the
    // bytes at the buffer's end are final, for example whether a number can still go on.
    internal::ScanStatus status = engine_.Run(buf_.data(), pos, end_, eof_, handler);
    if (status == internal::ScanStatus::kDone) {
      // The whole value was already in the buffer, so it is measured only now; it is still
      // consumed and refused.
      if (pos - scan_ > max_value_) {
        // Read whole before its size showed: dropped all the same.
        skipped_size_ = pos - scan_;
        scan_ = pos;
        return ErrValueTooLarge();
      }
      std::string_view raw(buf_.data() + scan_, pos - scan_);
      scan_ = pos;
      return raw;
    }
    if (status == internal::ScanStatus::kError) {
      const internal::ScanError& e = engine_.error();
      if (e.code == internal::ScanErrorCode::kUnexpectedEnd) {
        error_ = read_error_ ? read_error_ : ErrUnexpectedEnd();
      } else {
        // Adding dropped_ turns the engine's buffer offset into an offset in the whole input.
        error_ = MakeSyntaxError(internal::ScanErrorText(e), dropped_ + e.offset + 1);
      }
      return error_;
    }
    // The value is still open and already exceeds the limit. SkipLongValue restarts from its first
    // byte at scan_ and drops bytes as it goes, instead of growing the buffer further.
    if (end_ - scan_ > max_value_) return SkipLongValue();
    size_t before = scan_;
    Refill();
    // Refill moved everything down by before - scan_ (scan_ is now 0), so pos moves by the same
    // amount. For example, with scan_ 10 and pos 50, pos becomes 40.
    pos -= before - scan_;
  }
}

namespace {

// The bytes of `p[0..n)` (n <= 16) that matter to a value's structure, as a bit
// mask: quotes, backslashes and brackets.
uint32_t StructuralBytes(const char* p, size_t n) {
#if defined(__SSE2__)
  // The vector path is taken only for a full 16 bytes; shorter tails and builds without SSE2 use
  // the byte loop. Bit i always stands for p[i].
  if (n == 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Setting bit 5 folds '[' onto '{' and ']' onto '}', and nothing else onto them.
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                     _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
    return static_cast<uint32_t>(_mm_movemask_epi8(hits));
  }
#endif
  uint32_t mask = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']') mask |= 1u << i;
  }
  return mask;
}

// Where the quotes, backslashes, opening and closing brackets of 64 bytes are.
struct BlockBits {
  uint64_t quotes = 0;
  uint64_t backslashes = 0;
  uint64_t opens = 0;
  uint64_t closes = 0;
};

// Needs 64 readable bytes at p; the caller checks end_ - pos >= 64 before calling.
BlockBits Classify64(const char* p) {
  BlockBits bits;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    auto bits_of = [&](__m128i hits) {
      // Each 16-byte quarter's mask is moved up to bits 16*i to 16*i+15.
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hits))) << (16 * i);
    };
    bits.quotes |= bits_of(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    bits.backslashes |= bits_of(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    bits.opens |= bits_of(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
    bits.closes |= bits_of(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '"':
        bits.quotes |= bit;
        break;
      case '\\':
        bits.backslashes |= bit;
        break;
      case '{':
      case '[':
        bits.opens |= bit;
        break;
      case '}':
      case ']':
        bits.closes |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return bits;
}

// Bit i of the result is the parity of the bits 0..i of x.
uint64_t PrefixXor(uint64_t x) {
  // For example, quotes at bits 2 and 5 give bits 2, 3 and 4 set. The opening quote counts as
  // inside and the closing one does not, and neither is a bracket.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

// Called only when the value starts with '{', '[' or '"'. The first byte sets depth to 1 or opens
// the string. Brackets are counted, not matched by kind, so a ']' can close a '{'.
Result<std::string_view> StreamDecoder::ReadValueUnchecked() {
  // Only quotes, backslashes and brackets are looked at, sixteen bytes at a time:
  // a backslash in a string makes the next byte plain, a quote opens or closes a
  // string, and a bracket outside strings opens or closes a level.
  size_t pos = scan_;
  size_t escaped_end = 0;  // bytes before this one are past an escape
  uint64_t depth = 0;
  bool in_string = false;
  // A string at the top ends at a quote, which only the byte-wise loop sees.
  const bool top_string = buf_[scan_] == '"';
  for (;;) {
    while (pos < end_) {
      // The fast path also waits until pos has passed escaped_end, so a block never starts on a
      // byte escaped by a backslash at the end of the block before.
      if (!top_string && end_ - pos >= 64 && pos >= escaped_end) {
        // Without a backslash in the block, what lies inside strings follows from
        // the quotes alone, and only the brackets outside them are looked at.
        const BlockBits bits = Classify64(buf_.data() + pos);
        if (bits.backslashes == 0) {
          uint64_t inside = PrefixXor(bits.quotes);
          // If the block starts inside a string, every inside/outside bit flips.
          if (in_string) inside = ~inside;
          uint64_t events = (bits.opens | bits.closes) & ~inside;
          while (events != 0) {
            // Events are taken lowest bit first, that is, in byte order.
            const unsigned i = static_cast<unsigned>(__builtin_ctzll(events));
            events &= events - 1;
            if (bits.opens >> i & 1) {
              ++depth;
            } else if (depth != 0 && --depth == 0) {
              return TakeElement(pos + i);
            }
          }
          // Bit 63 tells whether the block ends inside a string; this carries over to the next
          // block.
          in_string = inside >> 63 & 1;
          pos += 64;
          continue;
        }
      }
      // The byte-wise path handles blocks with a backslash, tails shorter than 64 bytes, top-level
      // strings and the byte after a pending escape, at most 16 bytes at a time.
      const size_t block = std::min<size_t>(16, end_ - pos);
      uint32_t mask = StructuralBytes(buf_.data() + pos, block);
      const size_t base = pos;
      pos += block;
      while (mask != 0) {
        const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        // The byte right after a backslash is plain, even when it is a quote or another backslash.
        if (at < escaped_end) continue;
        const char c = buf_[at];
        bool end_here = false;
        if (in_string) {
          if (c == '\\') {
            // escaped_end can lie past this block; it then masks the first byte of the next one.
            escaped_end = at + 2;
          } else if (c == '"') {
            in_string = false;
            // Inside a container depth is at least 1, so depth 0 here means the value is itself a
            // string that ends at this quote.
            end_here = depth == 0;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          end_here = depth != 0 && --depth == 0;
        }
        if (end_here) return TakeElement(at);
      }
    }
    // The buffer was scanned to its end without finding the value's end. Depth, string state and
    // pos are kept, so after a refill scanning resumes exactly where it stopped.
    if (end_ - scan_ > max_value_) return SkipLongValue();
    if (eof_) {
      error_ = read_error_ ? read_error_ : ErrUnexpectedEnd();
      return error_;
    }
    const size_t before = scan_;
    Refill();
    pos -= before - scan_;
    // escaped_end is moved with the bytes. If it lies at or before the shifted-out region it no
    // longer matters and becomes 0.
    escaped_end = escaped_end > before ? escaped_end - (before - scan_) : 0;
  }
}

Result<std::string_view> StreamDecoder::TakeElement(size_t last) {
  // last is the closing byte itself; for example, scan_ 0 and last 9 give 10 bytes.
  const size_t length = last + 1 - scan_;
  // An element over the limit that was found whole is still consumed, and its length is recorded.
  if (length > max_value_) {
    skipped_size_ = length;
    scan_ = last + 1;
    return ErrValueTooLarge();
  }
  std::string_view raw(buf_.data() + scan_, length);
  scan_ = last + 1;
  return raw;
}

// Starts from scan_ at the value's first byte, so the length it records covers the whole value,
// quotes and brackets included. The error_ it sets stays for later calls, while ErrValueTooLarge
// does not.
Error StreamDecoder::SkipLongValue() {
  // Only the value's end is looked for: brackets and quotes are counted, nothing is
  // checked, and what has been passed is dropped from the buffer as it goes.
  uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  uint64_t skipped = 0;
  for (;;) {
    for (; scan_ < end_; ++scan_) {
      // The bound is checked before each byte, so at most max_skip_ bytes of one value are passed
      // over.
      if (skipped == max_skip_) {
        error_ = ErrValueWithoutEnd();
        return error_;
      }
      const char c = buf_[scan_];
      bool end_here = false;
      bool take = true;
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          end_here = depth == 0;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // A closer at depth 0 ends a scalar and belongs to the enclosing container, so it is left
        // unread.
        if (depth == 0) {
          end_here = true;
          take = false;
        } else {
          end_here = --depth == 0;
        }
      } else if (depth == 0 && (c == ',' || internal::IsSpace(static_cast<unsigned char>(c)))) {
        end_here = true;
        take = false;
      }
      if (take) ++skipped;
      if (end_here) {
        // An ending quote or bracket is part of the value, so it is consumed with it.
        if (take) ++scan_;
        skipped_size_ = skipped;
        return ErrValueTooLarge();
      }
    }
    if (eof_) {
      // A scalar at the very end of the input ends with it; anything else is cut short.
      if (depth == 0 && !in_string && !read_error_) {
        skipped_size_ = skipped;
        return ErrValueTooLarge();
      }
      error_ = read_error_ ? read_error_ : ErrUnexpectedEnd();
      return error_;
    }
    // Every byte up to scan_ has been passed, so Refill drops them all; memory stays near one
    // chunk however long the value is.
    Refill();
  }
}

// Lets NextValue and Decode consume the separator that NextToken would otherwise read: the comma
// before a second or later array element, and the colon after a member name. In every other state
// nothing is consumed.
Error StreamDecoder::PrepareForDecode() {
  if (state_ == State::kArrayComma) {
    Result<char> c = Peek();
    if (!c.ok()) return c.error();
    if (*c != ',') {
      return MakeSyntaxError("expected comma after array element", InputOffset());
    }
    ++scan_;
    state_ = State::kArrayValue;
  } else if (state_ == State::kObjectColon) {
    Result<char> c = Peek();
    if (!c.ok()) return c.error();
    if (*c != ':') return MakeSyntaxError("expected colon after object key", InputOffset());
    ++scan_;
    state_ = State::kObjectValue;
  }
  return Error();
}

// Right after "{" or a comma in an object a name is expected, so those states refuse a value.
bool StreamDecoder::ValueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart ||
         state_ == State::kArrayValue || state_ == State::kObjectValue;
}

// After a value, the enclosing array or object expects a separator. At the top level the state
// stays kTopValue, so a sequence of top-level values can be read.
void StreamDecoder::ValueEnd() {
  if (state_ == State::kArrayStart || state_ == State::kArrayValue) {
    state_ = State::kArrayComma;
  } else if (state_ == State::kObjectValue) {
    state_ = State::kObjectComma;
  }
}

Error StreamDecoder::TokenError(char c) const {
  const char* context = "";
  switch (state_) {
    case State::kTopValue:
    case State::kArrayStart:
    case State::kArrayValue:
    case State::kObjectValue:
      context = " looking for beginning of value";
      break;
    case State::kArrayComma:
      context = " after array element";
      break;
    case State::kObjectKey:
      context = " looking for beginning of object key string";
      break;
    case State::kObjectColon:
      context = " after object key";
      break;
    case State::kObjectComma:
      context = " after object key:value pair";
      break;
    // Right after "{" the message has no context, which gives plain "invalid character ']'" for
    // "{]".
    case State::kObjectStart:
      break;
  }
  return MakeSyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + context,
                         InputOffset());
}

Error StreamDecoder::BeginValue(std::string_view* raw) {
  if (error_) return error_;
  if (Error e = PrepareForDecode()) return e;
  if (!ValueAllowed()) return MakeSyntaxError("not at beginning of value", InputOffset());
  Result<std::string_view> r = ReadValue();
  if (!r.ok()) return r.error();
  *raw = *r;
  return Error();
}

Result<std::string_view> StreamDecoder::NextValue() {
  std::string_view raw;
  if (Error e = BeginValue(&raw)) {
    // A value passed over for its size still counts as read, so the state moves past it; any other
    // error leaves the state where it was.
    if (e == ErrValueTooLarge()) ValueEnd();
    return e;
  }
  ValueEnd();
  return raw;
}

Result<std::string_view> StreamDecoder::NextValueUnchecked() {
  if (error_) return error_;
  if (Error e = PrepareForDecode()) return e;
  if (!ValueAllowed()) return MakeSyntaxError("not at beginning of value", InputOffset());
  Result<char> c = Peek();
  if (!c.ok()) return c.error();
  // Scalars need the engine's checks to find their end, so they take the checked path.
  // PrepareForDecode has already moved the state, so NextValue does not consume the separator a
  // second time.
  if (*c != '{' && *c != '[' && *c != '"') return NextValue();
  Result<std::string_view> raw = ReadValueUnchecked();
  if (raw.ok() || raw.error() == ErrValueTooLarge()) ValueEnd();
  return raw;
}

Error StreamDecoder::Decode(Value* out) {
  std::string_view raw;
  if (Error e = BeginValue(&raw)) {
    if (e == ErrValueTooLarge()) ValueEnd();
    return e;
  }
  // A failed parse still consumed the value's bytes, so the state moves on; the parse error is not
  // stored in error_.
  Error e = Parse(raw, out);
  ValueEnd();
  return e;
}

Result<bool> StreamDecoder::AtEnd() {
  // Peek consumes any whitespace, so when a byte follows, InputOffset() gives that byte's offset.
  Result<char> c = Peek();
  if (c.ok()) return false;
  if (c.error() == ErrEndOfInput()) return true;
  return c.error();
}

bool StreamDecoder::More() {
  Result<char> c = Peek();
  // The state is not checked, and any read or end error reads as false.
  return c.ok() && *c != ']' && *c != '}';
}

Result<StreamDecoder::Token> StreamDecoder::NextToken() {
  // A colon or comma is consumed without being returned, and the loop then reads the next token.
  for (;;) {
    Result<char> peeked = Peek();
    if (!peeked.ok()) return peeked.error();
    const char c = *peeked;
    Token token;
    switch (c) {
      case '[':
      case '{':
        if (!ValueAllowed()) return TokenError(c);
        ++scan_;
        // The enclosing state is saved; the matching closer restores it and then ValueEnd treats
        // the whole container as one value.
        stack_.push_back(state_);
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        token.kind = Token::Kind::kDelim;
        token.delim = c;
        return token;
      case ']':
      case '}': {
        // ']' is accepted only right after '[' or after an element, so "[1,]", which ends in
        // kArrayValue, is refused.
        bool ok = c == ']' ? (state_ == State::kArrayStart || state_ == State::kArrayComma)
                           : (state_ == State::kObjectStart || state_ == State::kObjectComma);
        if (!ok) return TokenError(c);
        ++scan_;
        // state_ is an array or object state only after a push here, so stack_ is not empty when a
        // closer is accepted.
        state_ = stack_.back();
        stack_.pop_back();
        ValueEnd();
        token.kind = Token::Kind::kDelim;
        token.delim = c;
        return token;
      }
      case ':':
        if (state_ != State::kObjectColon) return TokenError(c);
        ++scan_;
        state_ = State::kObjectValue;
        continue;
      case ',':
        if (state_ == State::kArrayComma) {
          ++scan_;
          state_ = State::kArrayValue;
          continue;
        }
        if (state_ == State::kObjectComma) {
          ++scan_;
          state_ = State::kObjectKey;
          continue;
        }
        return TokenError(c);
      case '"':
        if (state_ == State::kObjectStart || state_ == State::kObjectKey) {
          State old = state_;
          state_ = State::kTopValue;
          Result<std::string_view> raw = ReadValue();
          state_ = old;
          if (!raw.ok()) return raw.error();
          AppendUnquoted(&token.name, raw->data() + 1, raw->data() + raw->size() - 1);
          state_ = State::kObjectColon;
          token.kind = Token::Kind::kName;
          return token;
        }
        [[fallthrough]];
      default: {
        // Brackets are handled above, so what is decoded here is a scalar. A byte where no value
        // may stand gets the state's own error text.
        if (!ValueAllowed()) return TokenError(c);
        if (Error e = Decode(&token.value)) return e;
        token.kind = Token::Kind::kValue;
        return token;
      }
    }
  }
}

}  // namespace nvjson
