#include "nvjson/stream_decoder.h"

#include <algorithm>
#include <cstring>

#include "nvjson/parser.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {

StreamDecoder::StreamDecoder(ByteSource* source, size_t chunk_size)
    : source_(source), chunk_size_(std::max<size_t>(chunk_size, 1)) {}

void StreamDecoder::Refill() {
  if (scan_ > 0) {
    std::memmove(buf_.data(), buf_.data() + scan_, end_ - scan_);
    end_ -= scan_;
    dropped_ += scan_;
    scan_ = 0;
  }
  // Read at least as much as is already held, so a long value is rescanned a bounded
  // number of times in total.
  size_t want = std::max(chunk_size_, end_);
  if (buf_.size() < end_ + want) buf_.resize(end_ + want);
  Result<size_t> n = source_->Read(buf_.data() + end_, want);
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
  for (;;) {
    while (scan_ < end_ && internal::IsSpace(static_cast<unsigned char>(buf_[scan_]))) ++scan_;
    if (scan_ < end_) return buf_[scan_];
    if (eof_) return read_error_ ? read_error_ : ErrEndOfInput();
    Refill();
  }
}

Result<std::string_view> StreamDecoder::ReadValue() {
  if (error_) return error_;
  Result<char> c = Peek();
  if (!c.ok()) return c.error();
  engine_.Reset();
  internal::NoopHandler handler;
  size_t pos = scan_;
  for (;;) {
    internal::ScanStatus status = engine_.Run(buf_.data(), pos, end_, eof_, handler);
    if (status == internal::ScanStatus::kDone) {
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
        error_ = MakeSyntaxError(internal::ScanErrorText(e), dropped_ + e.offset + 1);
      }
      return error_;
    }
    if (end_ - scan_ > max_value_) return SkipLongValue();
    size_t before = scan_;
    Refill();
    pos -= before - scan_;
  }
}

Error StreamDecoder::SkipLongValue() {
  // Only the value's end is looked for: brackets and quotes are counted, nothing is
  // checked, and what has been passed is dropped from the buffer as it goes.
  uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  uint64_t skipped = 0;
  for (;;) {
    for (; scan_ < end_; ++scan_) {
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
    Refill();
  }
}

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

bool StreamDecoder::ValueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart ||
         state_ == State::kArrayValue || state_ == State::kObjectValue;
}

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
    if (e == ErrValueTooLarge()) ValueEnd();
    return e;
  }
  ValueEnd();
  return raw;
}

Error StreamDecoder::Decode(Value* out) {
  std::string_view raw;
  if (Error e = BeginValue(&raw)) {
    if (e == ErrValueTooLarge()) ValueEnd();
    return e;
  }
  Error e = Parse(raw, out);
  ValueEnd();
  return e;
}

bool StreamDecoder::More() {
  Result<char> c = Peek();
  return c.ok() && *c != ']' && *c != '}';
}

Result<StreamDecoder::Token> StreamDecoder::NextToken() {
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
        stack_.push_back(state_);
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        token.kind = Token::Kind::kDelim;
        token.delim = c;
        return token;
      case ']':
      case '}': {
        bool ok = c == ']' ? (state_ == State::kArrayStart || state_ == State::kArrayComma)
                           : (state_ == State::kObjectStart || state_ == State::kObjectComma);
        if (!ok) return TokenError(c);
        ++scan_;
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
        if (!ValueAllowed()) return TokenError(c);
        if (Error e = Decode(&token.value)) return e;
        token.kind = Token::Kind::kValue;
        return token;
      }
    }
  }
}

}  // namespace nvjson
