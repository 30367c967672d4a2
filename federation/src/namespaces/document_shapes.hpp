#pragma once

// Reading the built-in namespace documents: a shape reader over a parsed object (members it does
// not name are skipped, a named member of the wrong JSON type fails), the walk that refuses a
// member repeated in one object (the tree parser keeps only the last), and the one-time view a
// document is parsed into. Private to the namespace code.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::namespaces::shapes {

using base::json::Object;
using base::json::Value;

// A shape error of the parse; turned into the document fault by the caller.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads one object of a parsed shape: members it does not name are ignored; a named member that
// appears twice or has the wrong JSON type fails.
class ShapeReader {
 public:
  ShapeReader(const Value& value, std::string where) : where_(std::move(where)) {
    if (!value.is_object()) throw ShapeError(where_ + ": not an object");
    object_ = &value.as_object();
  }

  const Value* member(std::string_view key, bool required) const {
    const Value* found = nullptr;
    for (const Object::Member& m : object_->members()) {
      if (m.first != key) continue;
      if (found != nullptr) throw ShapeError(where_ + ": duplicate member " + std::string(key));
      found = &m.second;
    }
    if (found == nullptr && required)
      throw ShapeError(where_ + ": missing member " + std::string(key));
    return found;
  }

  std::string text(std::string_view key) const { return as_text(*member(key, true), key); }
  std::optional<std::string> optional_text(std::string_view key, bool null_allowed = false) const {
    const Value* value = member(key, false);
    if (value == nullptr || (null_allowed && value->is_null())) return std::nullopt;
    return as_text(*value, key);
  }
  const base::json::Array* array(std::string_view key, bool required) const {
    const Value* value = member(key, required);
    if (value == nullptr) return nullptr;
    if (!value->is_array()) throw ShapeError(where_ + ": " + std::string(key) + " is not an array");
    return &value->as_array();
  }
  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    for (const Value& v : *array(key, true)) out.push_back(as_text(v, key));
    return out;
  }
  const std::string& where() const { return where_; }

 private:
  std::string as_text(const Value& value, std::string_view key) const {
    if (!value.is_string()) throw ShapeError(where_ + ": " + std::string(key) + " is not a string");
    return value.as_string();
  }
  std::string where_;
  const Object* object_ = nullptr;
};

// The tree parser keeps the last of repeated keys; the shapes refuse a repeated member, so the
// text is walked once for repeats first.
inline void refuse_repeated_keys(base::json::Reader& reader) {
  const base::json::Token token = reader.peek_value();
  if (token == base::json::Token::Object) {
    reader.begin_object();
    std::vector<std::string> keys;
    while (const std::optional<std::string_view> key = reader.next_key()) {
      if (std::find(keys.begin(), keys.end(), *key) != keys.end())
        throw ShapeError("duplicate member " + std::string(*key));
      keys.emplace_back(*key);
      refuse_repeated_keys(reader);
    }
  } else if (token == base::json::Token::Array) {
    reader.begin_array();
    while (reader.next_element()) refuse_repeated_keys(reader);
  } else {
    reader.skip_value();
  }
}

// A process-wide view built at first use. Concurrent first callers wait for the one build;
// later calls read the immutable value without a lock.
template <typename T>
struct View {
  std::once_flag once;
  std::unique_ptr<const T> value;
  template <typename Build>
  const T& get(Build build) {
    // call_once leaves the flag unset when the build throws: the next call tries again.
    std::call_once(once, [&] { value = std::make_unique<const T>(build()); });
    return *value;
  }
};


}  // namespace fenra::federation::namespaces::shapes
