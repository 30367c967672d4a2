/*
 * Walks a parsed JSON tree step by step, the way a reader walks text. current_ points at the value
 * to read next, and stack_ holds the containers opened around it, each with the index of its next
 * child. A begin call pushes a frame, next_key or next_element moves current_ to a child, and the
 * call that finds no more pops the frame and puts current_ back on the container. The typed reads
 * check current_ and throw on a wrong type.
 */
#include "fenra/codecs/detail/value_source.hpp"

#include <cassert>

#include "fenra/base/json/writer.hpp"

namespace fenra::codecs::detail {

namespace json = base::json;
using json::Token;

Token ValueSource::peek_value() const {
  switch (current_->type()) {
    case json::Type::Null:
      return Token::Null;
    case json::Type::Bool:
      return Token::Bool;
    case json::Type::Number:
      return Token::Number;
    case json::Type::String:
      return Token::String;
    case json::Type::Array:
      return Token::Array;
    case json::Type::Object:
      return Token::Object;
  }
  return Token::Invalid;
}

void ValueSource::begin_object(std::string_view expected) {
  if (!current_->is_object()) throw invalid_type(expected);
  stack_.push_back({current_, 0});
}

// For {"a":1,"b":2} three calls give a, b and then nullopt. A value may be left unread, since the
// frame's index keeps the place, but a container begun inside it must be walked to its end first,
// or its frame stays on top.
std::optional<std::string_view> ValueSource::next_key() {
  assert(!stack_.empty() && stack_.back().container->is_object());
  Frame& top = stack_.back();
  const auto& members = top.container->as_object().members();
  if (top.next == members.size()) {
    current_ = top.container;
    stack_.pop_back();
    return std::nullopt;
  }
  const auto& member = members[top.next++];
  current_ = &member.second;
  return std::string_view(member.first);
}

void ValueSource::begin_array(std::string_view expected) {
  if (!current_->is_array()) throw invalid_type(expected);
  stack_.push_back({current_, 0});
}

bool ValueSource::next_element() {
  assert(!stack_.empty() && stack_.back().container->is_array());
  Frame& top = stack_.back();
  const json::Array& elements = top.container->as_array();
  if (top.next == elements.size()) {
    current_ = top.container;
    stack_.pop_back();
    return false;
  }
  current_ = &elements[top.next++];
  return true;
}

std::string surplus_elements(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

// Closes an array from which the caller took a fixed number of elements, without the extra
// next_element call that would pop the frame. With two of three taken it throws and reports length
// 3, the full size.
void ValueSource::end_record_array(std::string_view /*expected_length*/) {
  assert(!stack_.empty() && stack_.back().container->is_array());
  const Frame& top = stack_.back();
  std::size_t length = top.container->as_array().size();
  if (top.next != length) {
    // A parsed array longer than its record names no record length: every record, tuple and
    // variant read from a value refuses the surplus with this one text.
    throw error(surplus_elements(length));
  }
  current_ = top.container;
  stack_.pop_back();
}

std::string_view ValueSource::read_string_view(std::string_view expected) {
  if (!current_->is_string()) throw invalid_type(expected);
  return current_->as_string();
}

bool ValueSource::read_bool(std::string_view expected) {
  if (!current_->is_bool()) throw invalid_type(expected);
  return current_->as_bool();
}

// Moves nothing, as a tree has no input position to pass, so a second call gives the same answer.
bool ValueSource::take_null() { return current_->is_null(); }

double ValueSource::read_f64(std::string_view expected) {
  if (!current_->is_number()) throw invalid_type(expected);
  return with_scalar_reader([expected](json::Reader& r) { return r.read_f64(expected); });
}

ValueReadError ValueSource::invalid_type(std::string_view expected) const {
  std::string text = "invalid type: ";
  if (current_->is_array()) {
    text += "sequence";
  } else if (current_->is_object()) {
    text += "map";
  } else {
    text += with_scalar_reader([](json::Reader& r) { return r.describe_next(); });
  }
  text += ", expected ";
  text += expected;
  return ValueReadError(ValueReadError::Kind::InvalidType, std::move(text));
}

ValueReadError ValueSource::error(std::string text) const {
  return ValueReadError(ValueReadError::Kind::Custom, std::move(text));
}

// A container shrinks to an empty pair, so a large tree is not written out just to name its type.
std::string ValueSource::scalar_text() const {
  if (current_->is_array()) return "[]";
  if (current_->is_object()) return "{}";
  return json::write_compact(*current_);
}

}  // namespace fenra::codecs::detail
