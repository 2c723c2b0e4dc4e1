#include "nvjson/object_reencoder.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "nvjson/encoder.h"
#include "nvjson/number.h"
#include "nvjson/scan_engine.h"
#include "nvjson/scan_text.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"
#include "nvjson/value.h"

namespace nvjson {
namespace {

using internal::IsDigit;
using internal::IsSpace;

// Text positions are 32 bits. This one stands, among an object's members, for the
// member being set, which is not in the text.
constexpr uint32_t kSetMember = std::numeric_limits<uint32_t>::max();

// What the first pass knows of an open object's members so far.
enum class Members : uint8_t { kNone = 0, kOne = 1, kMany = 2 };

// One Members per open object, two bits each.
class MembersStack {
 public:
  bool empty() const { return size_ == 0; }
  void Push(Members m) {
    if ((size_ & 3) == 0) bytes_.push_back(0);
    ++size_;
    SetTop(m);
  }
  Members Top() const { return static_cast<Members>((bytes_.back() >> Shift()) & 3); }
  void SetTop(Members m) {
    const unsigned shift = Shift();
    bytes_.back() = static_cast<uint8_t>((bytes_.back() & ~(3u << shift)) |
                                         (static_cast<unsigned>(m) << shift));
  }
  Members Pop() {
    const Members m = Top();
    SetTop(Members::kNone);
    if ((--size_ & 3) == 0) bytes_.pop_back();
    return m;
  }
  void Clear() {
    bytes_.clear();
    size_ = 0;
  }
  size_t capacity() const { return bytes_.capacity(); }
  void Release() { std::vector<uint8_t>().swap(bytes_); }

 private:
  unsigned Shift() const { return static_cast<unsigned>((size_ - 1) & 3) * 2; }

  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// Where the first member of each open object of one member so far starts. Such an
// object opens a few bytes after the one below it, so each position is kept as its
// distance from the one below, in groups of seven bits: about a byte per level. The
// top byte holds the lowest group; bit 7 of a byte says another group lies under it.
class FirstMemberStack {
 public:
  void Push(uint32_t pos) {
    uint32_t d = pos - top_;
    uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(d & 0x7f);
      d >>= 7;
    } while (d != 0);
    for (int i = n - 1; i >= 0; --i) {
      bytes_.push_back(static_cast<uint8_t>(groups[i] | (i < n - 1 ? 0x80 : 0)));
    }
    top_ = pos;
  }
  uint32_t Pop() {
    const uint32_t pos = top_;
    uint32_t d = 0;
    unsigned shift = 0;
    for (;;) {
      const uint8_t b = bytes_.back();
      bytes_.pop_back();
      d |= static_cast<uint32_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    top_ -= d;
    return pos;
  }
  void Clear() {
    bytes_.clear();
    top_ = 0;
  }
  size_t capacity() const { return bytes_.capacity(); }
  void Release() { std::vector<uint8_t>().swap(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t top_ = 0;
};

// Bytes of a string's text written as they are: printable ASCII but the quote, the
// backslash and the three the encoder escapes.
struct PlainTable {
  bool v[256];
};
constexpr PlainTable MakePlain() {
  PlainTable t{};
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t.v[c] = false;
  return t;
}
constexpr PlainTable kPlain = MakePlain();

inline bool IsNumberByte(unsigned char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

const char kHex[] = "0123456789abcdef";

}  // namespace

struct ObjectReencoder::State {
  // An object of several members, as the first pass leaves it: `key` is where its first
  // member starts in the text, `begin` the index in `members` of its count, which the
  // starts of its members follow in the order they are written.
  struct Group {
    uint32_t key;
    uint32_t begin;
  };
  // A member's name to sort by: its bytes are text[offset, offset + size), or the same
  // range of `decoded` when it differs from its text; `start` is where the member
  // starts and `index` its place among the object's members in the text.
  struct Name {
    uint32_t offset;
    uint32_t size;
    uint32_t start;
    uint32_t index;
    bool decoded;
  };
  // An object of several members being written: its group, the next member to write,
  // where its closing brace is (known once its last member in the text was written) and
  // the nesting depth inside it.
  struct Open {
    uint32_t begin;
    uint32_t next;
    uint32_t close;
    uint32_t depth;
  };

  // The first pass, as the scanner's handler.
  bool BeginObject() {
    if (!top_seen) {
      // The top object always takes the member being set, so its members are sorted.
      top_seen = true;
      objects.Push(Members::kMany);
      OpenFrame();
      return true;
    }
    objects.Push(Members::kNone);
    return true;
  }
  bool EndObject() {
    switch (objects.Pop()) {
      case Members::kNone:
        break;
      case Members::kOne:
        firsts.Pop();
        break;
      case Members::kMany:
        CloseFrame(objects.empty());
        break;
    }
    return true;
  }
  bool BeginArray() { return true; }
  bool EndArray() { return true; }
  bool Key(const char* b, const char*, unsigned) {
    const auto start = static_cast<uint32_t>(b - 1 - base);
    switch (objects.Top()) {
      case Members::kNone:
        firsts.Push(start);
        objects.SetTop(Members::kOne);
        break;
      case Members::kOne: {
        const uint32_t first = firsts.Pop();
        OpenFrame();
        pending.push_back(first);
        pending.push_back(start);
        objects.SetTop(Members::kMany);
        break;
      }
      case Members::kMany:
        pending.push_back(start);
        break;
    }
    return true;
  }
  bool String(const char*, const char*, unsigned) { return true; }
  bool Number(const char* b, const char* e, bool) {
    // One the decoder could not hold is remembered and the scan goes on: a syntax error
    // anywhere in the text is reported before it.
    std::string_view literal(b, static_cast<size_t>(e - b));
    if (bad_number.empty() && !FitsDouble(literal)) bad_number.assign(literal);
    return true;
  }
  bool Literal(char) { return true; }

  // A frame of `pending`: the index of the frame below, then the starts of the
  // object's members in the text.
  void OpenFrame() {
    pending.push_back(frame);
    frame = static_cast<uint32_t>(pending.size() - 1);
  }
  void CloseFrame(bool top);

  void Reset(std::string_view input, std::string_view name) {
    text = input;
    base = input.data();
    set_name = name;
    top_seen = false;
    objects.Clear();
    firsts.Clear();
    pending.clear();
    frame = 0;
    bad_number.clear();
    groups.clear();
    members.clear();
    top = 0;
  }

  // Gives back what an unusually large document made the buffers grow to.
  void Trim() {
    constexpr size_t kKeep = size_t{1} << 20;
    auto trim = [](auto& v) {
      if (v.capacity() * sizeof(v[0]) > kKeep) std::remove_reference_t<decltype(v)>().swap(v);
    };
    if (objects.capacity() > kKeep) objects.Release();
    if (firsts.capacity() > kKeep) firsts.Release();
    trim(pending);
    trim(names);
    trim(decoded);
    trim(groups);
    trim(members);
    trim(open);
    trim(scratch);
  }

  std::string_view NameOf(const Name& n) const {
    return n.decoded ? std::string_view(decoded).substr(n.offset, n.size)
                     : text.substr(n.offset, n.size);
  }
  const Group* FindGroup(uint32_t key) const {
    auto it = std::lower_bound(groups.begin(), groups.end(), key,
                               [](const Group& g, uint32_t k) { return g.key < k; });
    return it != groups.end() && it->key == key ? &*it : nullptr;
  }

  // The second pass: appends the object to `out`.
  void Write(std::string_view set_member, std::string* out);
  // Append the string or number at `pos` and return where it ends in the text.
  size_t WriteString(size_t pos, std::string* out);
  size_t WriteNumber(size_t pos, std::string* out) const;

  std::string_view text;
  const char* base = nullptr;
  std::string_view set_name;
  bool top_seen = false;
  MembersStack objects;
  FirstMemberStack firsts;
  std::vector<uint32_t> pending;
  uint32_t frame = 0;
  std::string bad_number;
  std::vector<Name> names;
  std::string decoded;  // names that differ from their text, decoded
  std::vector<Group> groups;
  std::vector<uint32_t> members;
  uint32_t top = 0;  // the top object's index in `members`
  std::vector<Open> open;
  std::string scratch;  // a string with escapes, decoded
};

void ObjectReencoder::State::CloseFrame(bool is_top) {
  const size_t first = size_t{frame} + 1;
  const uint32_t below = pending[frame];
  names.clear();
  decoded.clear();
  for (size_t i = first; i < pending.size(); ++i) {
    const uint32_t start = pending[i];
    const char* const b = base + start + 1;
    const char* e = b;
    bool plain = true;
    while (*e != '"') {
      if (*e == '\\') {
        plain = false;
        e += 2;
      } else {
        plain = plain && static_cast<unsigned char>(*e) < 0x80;
        ++e;
      }
    }
    Name n{start + 1, static_cast<uint32_t>(e - b), start, static_cast<uint32_t>(i - first), false};
    if (!plain) {
      n.offset = static_cast<uint32_t>(decoded.size());
      AppendUnquoted(&decoded, b, e);
      n.size = static_cast<uint32_t>(decoded.size() - n.offset);
      n.decoded = true;
    }
    names.push_back(n);
  }
  if (is_top) {
    // Compared by its bytes as given, as Object::Set compares it; it comes last, so it
    // replaces a member of the same name.
    const auto offset = static_cast<uint32_t>(decoded.size());
    decoded.append(set_name);
    names.push_back(Name{offset, static_cast<uint32_t>(set_name.size()), kSetMember,
                         static_cast<uint32_t>(names.size()), true});
  }
  std::sort(names.begin(), names.end(), [&](const Name& a, const Name& b) {
    const int c = NameOf(a).compare(NameOf(b));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  const auto begin = static_cast<uint32_t>(members.size());
  members.push_back(0);
  for (size_t i = 0; i < names.size(); ++i) {
    // Of a repeated name the last value is kept.
    if (i + 1 < names.size() && NameOf(names[i]) == NameOf(names[i + 1])) continue;
    members.push_back(names[i].start);
  }
  members[begin] = static_cast<uint32_t>(members.size() - begin - 1);
  if (is_top) {
    top = begin;
  } else {
    groups.push_back(Group{pending[first], begin});
  }
  pending.resize(frame);
  frame = below;
}

size_t ObjectReencoder::State::WriteString(size_t pos, std::string* out) {
  const char* const in = text.data();
  const char* const end = in + text.size();
  const size_t mark = out->size();
  const char* p = in + pos + 1;
  const char* run = p;
  out->push_back('"');
  for (;;) {
    while (kPlain.v[static_cast<unsigned char>(*p)]) ++p;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    out->append(run, static_cast<size_t>(p - run));
    if (c == '<' || c == '>' || c == '&') {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
      ++p;
    } else if (c >= 0x80) {
      // What decoding and encoding again make of it: invalid UTF-8 becomes U+FFFD,
      // U+2028 and U+2029 are escaped, the rest stays.
      const size_t n = ValidUtf8Sequence(p, end);
      if (n == 0) {
        out->append("\xEF\xBF\xBD");
        ++p;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
        out->append("\\u202");
        out->push_back(kHex[static_cast<unsigned char>(p[2]) & 0xF]);
        p += 3;
      } else {
        out->append(p, n);
        p += n;
      }
    } else {
      // An escape: the whole string is decoded and encoded again.
      out->resize(mark);
      while (*p != '"') p += *p == '\\' ? 2 : 1;
      scratch.clear();
      AppendUnquoted(&scratch, in + pos + 1, p);
      AppendQuoted(out, scratch, true);
      return static_cast<size_t>(p + 1 - in);
    }
    run = p;
  }
  out->append(run, static_cast<size_t>(p - run));
  out->push_back('"');
  return static_cast<size_t>(p + 1 - in);
}

size_t ObjectReencoder::State::WriteNumber(size_t pos, std::string* out) const {
  const char* const b = text.data() + pos;
  const char* p = b + (*b == '-' ? 1 : 0);
  while (IsDigit(static_cast<unsigned char>(*p))) ++p;
  const bool integer = !IsNumberByte(static_cast<unsigned char>(*p));
  while (IsNumberByte(static_cast<unsigned char>(*p))) ++p;
  const std::string_view literal(b, static_cast<size_t>(p - b));
  // An integer literal is written as it is: up to 2^53 its double has the same shortest
  // digits, beyond that its digits are kept.
  if (integer) {
    out->append(literal);
  } else {
    double v = 0;
    ParseJsonNumber(literal, &v);
    AppendJsonNumber(out, v);
  }
  return static_cast<size_t>(p - text.data());
}

void ObjectReencoder::State::Write(std::string_view set_member, std::string* out) {
  const char* const in = text.data();
  open.clear();
  out->push_back('{');
  uint32_t depth = 1;
  open.push_back(Open{top, 0, 0, depth});
  size_t pos = 0;
  bool next_member = true;
  for (;;) {
    if (next_member) {
      // The next member of the innermost object of several, or its end.
      next_member = false;
      Open& o = open.back();
      if (o.next < members[o.begin]) {
        if (o.next > 0) out->push_back(',');
        const uint32_t start = members[size_t{o.begin} + 1 + o.next++];
        if (start == kSetMember) {
          out->append(set_member);
          next_member = true;
          continue;
        }
        pos = start;
      } else {
        out->push_back('}');
        --depth;
        const uint32_t close = o.close;
        open.pop_back();
        if (open.empty()) return;
        pos = size_t{close} + 1;
      }
    }
    while (IsSpace(static_cast<unsigned char>(in[pos]))) ++pos;
    switch (in[pos]) {
      case '{': {
        out->push_back('{');
        ++pos;
        ++depth;
        size_t q = pos;
        while (IsSpace(static_cast<unsigned char>(in[q]))) ++q;
        if (in[q] == '"') {
          if (const Group* g = FindGroup(static_cast<uint32_t>(q))) {
            open.push_back(Open{g->begin, 0, 0, depth});
            next_member = true;
          }
        }
        break;
      }
      case '[':
        out->push_back('[');
        ++pos;
        ++depth;
        break;
      case ']':
        out->push_back(']');
        ++pos;
        --depth;
        break;
      case '}':
        if (open.back().depth == depth) {
          // The end of the object's last member in the text.
          open.back().close = static_cast<uint32_t>(pos);
          next_member = true;
          break;
        }
        out->push_back('}');
        ++pos;
        --depth;
        break;
      case ',':
        if (open.back().depth == depth) {
          next_member = true;
          break;
        }
        out->push_back(',');
        ++pos;
        break;
      case ':':
        out->push_back(':');
        ++pos;
        break;
      case '"':
        pos = WriteString(pos, out);
        break;
      case 't':
        out->append("true");
        pos += 4;
        break;
      case 'f':
        out->append("false");
        pos += 5;
        break;
      case 'n':
        out->append("null");
        pos += 4;
        break;
      default:
        pos = WriteNumber(pos, out);
        break;
    }
  }
}

ObjectReencoder::ObjectReencoder() : state_(new State) {}
ObjectReencoder::~ObjectReencoder() { delete state_; }

Error ObjectReencoder::Reencode(std::string_view text, std::string_view name,
                                std::string_view value, std::string* out, bool* is_null) {
  *is_null = false;
  size_t first = 0;
  while (first < text.size() && IsSpace(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size() || text[first] != '{') {
    // Refused but for null, and rare: the compactor's checks say why.
    std::string copy(text);
    return CompactObjectInPlace(&copy, is_null);
  }
  assert(text.size() < kSetMember);
  State& s = *state_;
  s.Reset(text, name);
  internal::ScanError scan_error;
  Error error;
  if (!internal::ScanWhole(text, s, &scan_error)) {
    error = internal::ScanFailure(text, scan_error);
  } else if (!s.bad_number.empty()) {
    error = backup::utils::MakeError<TypeError>("number " + s.bad_number, "float64", "");
  } else {
    std::sort(s.groups.begin(), s.groups.end(),
              [](const State::Group& a, const State::Group& b) { return a.key < b.key; });
    std::string set_member;
    AppendQuoted(&set_member, name, true);
    set_member.push_back(':');
    AppendQuoted(&set_member, value, true);
    out->reserve(out->size() + text.size() + set_member.size() + 2);
    s.Write(set_member, out);
  }
  s.Trim();
  return error;
}

Error ReencodeWithText(std::string_view text, std::string_view name, std::string_view value,
                       std::string* out, bool* is_null) {
  thread_local ObjectReencoder reencoder;
  return reencoder.Reencode(text, name, value, out, is_null);
}

}  // namespace nvjson
