#pragma once

// The walk every JSON writer shares: literals and arrays are written one way by all of them;
// `Form` supplies the rest as static members:
//   number(out, const Number&), string(out, std::string_view), object(out, const Object&).
// Form::object writes its members through write_member<Form>.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::base::json::detail {

template <typename Form>
void write_value(std::string& out, const Value& value);

// Writes `key:value`, preceded by a comma unless it is the object's first member.
template <typename Form>
void write_member(std::string& out, const Object::Member& member, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  Form::string(out, member.first);
  out.push_back(':');
  write_value<Form>(out, member.second);
}

template <typename Form>
void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Type::Null:
      out.append("null");
      return;
    case Type::Bool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case Type::Number:
      Form::number(out, value.as_number());
      return;
    case Type::String:
      Form::string(out, value.as_string());
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value<Form>(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::Object:
      Form::object(out, value.as_object());
      return;
  }
}

}  // namespace fenra::base::json::detail
