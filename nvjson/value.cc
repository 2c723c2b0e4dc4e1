/*
 * Implements the JSON value tree. Object keeps its members in an ordered vector that is searched
 * linearly. Value copies, destroys and compares nested arrays and objects with explicit work lists
 * instead of recursion, so nesting depth adds no call depth. Numbers built from integers keep
 * their decimal text when the double may have lost digits, and equality compares that text for big
 * integers.
 */
#include "nvjson/value.h"

#include "nvjson/number.h"

namespace nvjson {
namespace {

// 2^53: every integer up to this magnitude converts to a double exactly.
constexpr uint64_t kExactLimit = uint64_t{1} << 53;

// True only for a non-empty array or object; scalars and empty containers are copied and released
// directly, without the work lists.
bool IsDeepContainer(const Value& v) {
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_object()) return !v.as_object().empty();
  return false;
}

}  // namespace

// Linear scan in member order; if a name appears twice, the first match wins.
const Value* Object::Find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view name) {
  for (Member& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Replacing a value keeps the member's position, and a new name goes to the end, so Set never adds
// a duplicate name.
void Object::Set(std::string name, Value value) {
  if (Value* v = Find(name)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(name), std::move(value)});
}

bool Object::Erase(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->name == name) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Object& a, const Object& b) {
  return Value(a) == Value(b);  // copies are cheap enough for comparisons in tests
}

Number Value::FromSigned(int64_t i) {
  Number n{static_cast<double>(i), {}};
  // Negating in unsigned arithmetic avoids overflow for the most negative int64, whose magnitude
  // is 2^63.
  uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  // 2^53+1 = 9007199254740993 becomes the double 9007199254740992, so its exact digits are kept as
  // text.
  if (magnitude > kExactLimit) n.text = std::to_string(i);
  return n;
}

Number Value::FromUnsigned(uint64_t u) {
  Number n{static_cast<double>(u), {}};
  if (u > kExactLimit) n.text = std::to_string(u);
  return n;
}

Value::Value(const Value& other) {
  if (!IsDeepContainer(other)) {
    v_ = other.v_;
    return;
  }
  // Copy level by level with a work list instead of recursion.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_array()) {
      const Array& from = src->as_array();
      // Each destination container is sized before its children are queued. The pointers pushed
      // into work stay valid because `to` is not resized afterwards.
      dst->v_ = Array(from.size());
      Array& to = dst->as_array();
      for (size_t i = 0; i < from.size(); ++i) {
        if (IsDeepContainer(from[i])) {
          work.emplace_back(&from[i], &to[i]);
        } else {
          to[i].v_ = from[i].v_;
        }
      }
    } else if (src->is_object()) {
      const Object& from = src->as_object();
      Object obj;
      obj.members().resize(from.size());
      dst->v_ = std::move(obj);
      std::vector<Member>& to = dst->as_object().members();
      for (size_t i = 0; i < from.size(); ++i) {
        to[i].name = from[i].name;
        if (IsDeepContainer(from[i].value)) {
          work.emplace_back(&from[i].value, &to[i].value);
        } else {
          to[i].value.v_ = from[i].value.v_;
        }
      }
    } else {
      dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying into a local first leaves *this untouched if the copy throws, and it still works
    // when other is part of *this.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it out before dropping the old content.
    Value taken(std::move(other));
    // old takes the previous content and is destroyed at the end of the block, after v_ already
    // holds the new value.
    Value old(std::move(*this));
    v_ = std::move(taken.v_);
    taken.v_ = std::monostate{};
  }
  return *this;
}

Value::~Value() {
  // Only the alternatives from kArray onward, the containers, go through ReleaseDeep.
  if (v_.index() >= static_cast<size_t>(Kind::kArray)) ReleaseDeep();
}

void Value::ReleaseDeep() {
  // Children that hold containers are moved to a flat work list first, so destroying
  // any one value never goes more than one level down.
  auto take = [](Value& v, std::vector<Value>& work) {
    if (v.is_array()) {
      for (Value& c : v.as_array()) {
        if (IsDeepContainer(c)) work.push_back(std::move(c));
      }
    } else if (v.is_object()) {
      for (Member& m : v.as_object().members()) {
        if (IsDeepContainer(m.value)) work.push_back(std::move(m.value));
      }
    }
  };
  bool deep = false;
  // A container whose children are all scalars or empty is left to the ordinary member
  // destructors.
  if (is_array()) {
    for (const Value& c : as_array()) deep = deep || IsDeepContainer(c);
  } else {
    for (const Member& m : as_object()) deep = deep || IsDeepContainer(m.value);
  }
  if (!deep) return;
  std::vector<Value> work;
  take(*this, work);
  // Each popped value has its deep children moved onto work before it goes out of scope, so the
  // destructor chain never runs deeper than one level.
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    take(v, work);
  }
}

const Value* Value::Find(std::string_view name) const {
  if (!is_object()) return nullptr;
  return as_object().Find(name);
}

bool Value::is_big_integer() const {
  if (!is_number()) return false;
  const Number& n = as_number();
  // Only a number that carries text can be a big integer; the integer constructors set that text
  // above 2^53.
  return !n.text.empty() && IsBigIntegerLiteral(n.text);
}

const char* Value::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

bool operator==(const Value& a, const Value& b) {
  // Pairs still to compare are kept on a work list, and the first difference returns false at
  // once.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Kind::kNumber: {
        // Equal numbers: same double, and the same digits where digits are what counts.
        bool xb = x->is_big_integer(), yb = y->is_big_integer();
        // If either side is a big integer, both must be, with the same digits; so text
        // 9007199254740993 differs from the plain double 9007199254740992, even though their
        // doubles are equal.
        if (xb || yb) {
          if (!xb || !yb || x->as_number().text != y->as_number().text) return false;
        } else if (x->as_double() != y->as_double()) {
          return false;
        }
        break;
      }
      case Value::Kind::kString:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Value::Kind::kArray: {
        const Array& xa = x->as_array();
        const Array& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::kObject: {
        const Object& xo = x->as_object();
        const Object& yo = y->as_object();
        if (xo.size() != yo.size()) return false;
        for (const Member& m : xo) {
          // Members are matched by name rather than position, so member order does not affect
          // equality.
          const Value* other = yo.Find(m.name);
          if (!other) return false;
          work.emplace_back(&m.value, other);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace nvjson
