/*
 * Keeps a JSON object as a vector of key/value pairs in insertion order, so a lookup is a linear
 * scan and a key can occur more than once. set and find work on the first member with the key,
 * while push_back appends without looking. The integer and double constructors of Value format
 * their argument once and store it as decimal text.
 */
#include "fenra/base/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace fenra::base::json {

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) set(m.first, m.second);
}

// Overwrites the first member with this key where it stands, or appends a new one. The reference
// points into the member vector, so a later append or erase can invalidate it.
Value& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// Skips the scan that set makes. A repeated key then stays in the object twice, and find returns
// the earlier value.
void Object::push_back(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

void Object::reserve(std::size_t n) { members_.reserve(n); }

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [key](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

// Member order does not count: {a:1,b:2} equals {b:2,a:1}. That pair breaks out of the first loop
// at index 0, and the rest is compared through pointers sorted by key, which leaves both objects
// untouched.
bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  // Objects built the same way have the same order; only a reordered pair pays for lookups.
  std::size_t i = 0;
  for (; i < members_.size(); ++i) {
    if (members_[i].first != other.members_[i].first) break;
    if (!(members_[i].second == other.members_[i].second)) return false;
  }
  if (i == members_.size()) return true;
  std::vector<const Member*> a, b;
  a.reserve(members_.size() - i);
  b.reserve(members_.size() - i);
  for (std::size_t j = i; j < members_.size(); ++j) {
    a.push_back(&members_[j]);
    b.push_back(&other.members_[j]);
  }
  auto by_key = [](const Member* x, const Member* y) { return x->first < y->first; };
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  for (std::size_t j = 0; j < a.size(); ++j)
    if (a[j]->first != b[j]->first || !(a[j]->second == b[j]->second)) return false;
  return true;
}

namespace {

template <typename Int>
std::string decimal(Int v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

Value::Value(std::int64_t i) : v_(Number{decimal(i)}) {}

Value::Value(std::uint64_t u) : v_(Number{decimal(u)}) {}

Value::Value(double d) : v_(nullptr) {
  // JSON has no spelling for NaN or infinity, so the value stays the null set in the initialiser.
  if (!std::isfinite(d)) return;
  // Shortest text that reads back to the same double. to_chars spells exponents as printf does
  // ("e+20", "e-07"); the plus sign and the padding zero add nothing and are dropped.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, res.ptr);
  // 1e+20 becomes 1e20 and 1e-07 becomes 1e-7. The loop stops with one digit left, so the exponent
  // cannot end up empty.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (text[digits] == '+') {
      text.erase(digits, 1);
    } else if (text[digits] == '-') {
      ++digits;
    }
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  }
  v_ = Number{std::move(text)};
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

std::string_view kind_phrase(const Value& value) noexcept {
  switch (value.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "a boolean";
    case Type::Number:
      return "a number";
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      break;
  }
  return "an object";
}

}  // namespace fenra::base::json
