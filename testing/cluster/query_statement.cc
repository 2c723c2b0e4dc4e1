/*
 * A small parser for the statements the emulated query service handles. Lexer moves a position
 * over a borrowed statement, skipping whitespace before each token. ParseQueryStatement tries
 * SELECT, CREATE, BUILD and DROP in turn as the leading keyword and reads the rest with the Lexer.
 * On any mismatch, Invalid records up to 20 characters from the point where reading stopped. The
 * Lexer holds a reference, so the statement string must outlive it, as ParseQueryStatement's
 * argument does.
 */
#include "testing/cluster/query_statement.h"

#include <cctype>

namespace testcluster {
namespace {

// A tiny tokenizer over the statement: words, `quoted names`, strings, and single punctuation.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Also consumes any semicolons, so a trailing ";" still counts as the end; it moves the
  // position.
  bool AtEnd() {
    SkipSpace();
    while (pos_ < s_.size() && s_[pos_] == ';') ++pos_;
    SkipSpace();
    return pos_ >= s_.size();
  }
  std::string Rest() {
    SkipSpace();
    // At most 20 characters, for the error message.
    return s_.substr(pos_, 20);
  }
  // Case-insensitive keyword.
  bool Keyword(const char* word) {
    SkipSpace();
    size_t n = 0;
    while (word[n] != '\0') {
      if (pos_ + n >= s_.size() ||
          std::toupper(static_cast<unsigned char>(s_[pos_ + n])) != word[n]) {
        return false;
      }
      ++n;
    }
    if (pos_ + n < s_.size() && IsWordChar(s_[pos_ + n])) return false;
    pos_ += n;
    return true;
  }
  bool Punct(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A name: `any text` or a bare word.
  bool Name(std::string* out) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    // A backquoted name runs to the next backquote with no escapes; an unterminated one fails, as
    // "`b(x)" does in the tests.
    if (s_[pos_] == '`') {
      size_t end = s_.find('`', pos_ + 1);
      if (end == std::string::npos) return false;
      *out = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return true;
    }
    // Bare words may contain _, #, - and $, so "travel-sample" and "#primary" each read as one
    // name.
    size_t start = pos_;
    while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
    if (pos_ == start) return false;
    *out = s_.substr(start, pos_ - start);
    return true;
  }
  // A keyspace: name, or namespace:name.
  bool Keyspace(std::string* out) {
    if (!Name(out)) return false;
    if (Punct(':')) return Name(out);
    return true;
  }
  // Text up to the matching ")" (after an opening "(" was read), split on top-level commas.
  bool List(std::vector<std::string>* out) {
    int depth = 0;
    std::string cur;
    char quote = 0;
    for (; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (quote != 0) {
        cur += c;
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '`' || c == '"' || c == '\'') {
        quote = c;
        cur += c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
        cur += c;
      } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
        --depth;
        cur += c;
      } else if (c == ')') {
        ++pos_;
        Push(cur, out);
        return true;
      } else if (c == ',' && depth == 0) {
        Push(cur, out);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return false;
  }
  std::string Remaining() {
    SkipSpace();
    return s_.substr(pos_);
  }

 private:
  static bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '-' ||
           c == '$';
  }
  static void Push(std::string item, std::vector<std::string>* out) {
    size_t b = item.find_first_not_of(" \t\r\n");
    size_t e = item.find_last_not_of(" \t\r\n");
    // Trims each item; an item of only whitespace becomes "".
    out->push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
  }

  const std::string& s_;
  size_t pos_ = 0;
};

QueryStatement Invalid(Lexer& lx) {
  QueryStatement st;
  st.kind = QueryStatement::Kind::kInvalid;
  st.error_near = lx.Rest();
  return st;
}

// The optional tail of a CREATE: WHERE ..., USING GSI|VIEW, WITH {...}.
void ReadCreateTail(Lexer& lx, QueryStatement& st) {
  // Only defer_build is read: WHERE and USING are skipped by searching from the first "WITH" in
  // the upper-cased remainder. Removing whitespace lets { "defer_build" : true } match the compact
  // form.
  std::string rest = lx.Remaining();
  std::string upper;
  for (char c : rest) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t with = upper.find("WITH");
  if (with != std::string::npos) {
    std::string opts = upper.substr(with);
    std::string compact;
    for (char c : opts) {
      if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    st.deferred = compact.find("\"DEFER_BUILD\":TRUE") != std::string::npos;
  }
}

}  // namespace

QueryStatement ParseQueryStatement(const std::string& statement) {
  Lexer lx(statement);
  QueryStatement st;
  if (lx.Keyword("SELECT")) {
    st.kind = QueryStatement::Kind::kSelect;
    return st;
  }
  if (lx.Keyword("CREATE")) {
    // PRIMARY is optional. Without a name, the primary index is called "#primary"; a name given
    // before ON replaces it.
    bool primary = lx.Keyword("PRIMARY");
    if (!lx.Keyword("INDEX")) return Invalid(lx);
    if (primary) {
      st.kind = QueryStatement::Kind::kCreatePrimaryIndex;
      st.index = "#primary";
      if (!lx.Keyword("ON")) {
        if (!lx.Name(&st.index) || !lx.Keyword("ON")) return Invalid(lx);
      }
      if (!lx.Keyspace(&st.keyspace)) return Invalid(lx);
      ReadCreateTail(lx, st);
      return st;
    }
    st.kind = QueryStatement::Kind::kCreateIndex;
    // A secondary index needs a name, ON, a keyspace and a key list with at least one item;
    // anything after the list goes to ReadCreateTail.
    if (!lx.Name(&st.index) || !lx.Keyword("ON") || !lx.Keyspace(&st.keyspace) || !lx.Punct('(') ||
        !lx.List(&st.keys) || st.keys.empty()) {
      return Invalid(lx);
    }
    ReadCreateTail(lx, st);
    return st;
  }
  if (lx.Keyword("BUILD")) {
    st.kind = QueryStatement::Kind::kBuildIndex;
    if (!lx.Keyword("INDEX") || !lx.Keyword("ON") || !lx.Keyspace(&st.keyspace) || !lx.Punct('(') ||
        !lx.List(&st.keys) || !lx.AtEnd()) {
      return Invalid(lx);
    }
    for (auto& k : st.keys) {
      // Backquotes are stripped from the names to build, unlike CREATE keys, which stay as
      // written.
      if (k.size() >= 2 && k.front() == '`' && k.back() == '`') k = k.substr(1, k.size() - 2);
    }
    return st;
  }
  if (lx.Keyword("DROP")) {
    st.kind = QueryStatement::Kind::kDropIndex;
    if (lx.Keyword("PRIMARY")) {
      if (!lx.Keyword("INDEX") || !lx.Keyword("ON") || !lx.Keyspace(&st.keyspace)) {
        return Invalid(lx);
      }
      // DROP PRIMARY INDEX takes no name and always targets "#primary".
      st.index = "#primary";
      return st;
    }
    if (!lx.Keyword("INDEX")) return Invalid(lx);
    // DROP INDEX keyspace.name, or DROP INDEX name ON keyspace.
    std::string first;
    // For "DROP INDEX `b`.`i`", first is "b" and the dot follows. For "DROP INDEX i ON b", first
    // is "i" and ON follows.
    if (!lx.Keyspace(&first)) return Invalid(lx);
    if (lx.Punct('.')) {
      st.keyspace = first;
      if (!lx.Name(&st.index)) return Invalid(lx);
    } else {
      st.index = first;
      if (!lx.Keyword("ON") || !lx.Keyspace(&st.keyspace)) return Invalid(lx);
    }
    return st;
  }
  return Invalid(lx);
}

}  // namespace testcluster
