#include "fenra/codecs/held_content.hpp"

namespace fenra::codecs {

namespace json = base::json;

void CountedSource::end_record_array() {
  const std::size_t taken = taken_.back();
  if (!next_element()) return;  // closed: the frame is gone
  std::size_t length = taken + 1;
  while (next_element()) ++length;
  if (text_ == OverlongText::fewer_elements_in_array) throw error(detail::surplus_elements(length));
  std::string text = "invalid length " + std::to_string(length) + ", expected ";
  text += std::to_string(taken);
  text += taken == 1 ? " element in sequence" : " elements in sequence";
  throw error(std::move(text));
}

json::Value hold_value(json::Reader& reader) {
  switch (reader.peek_value()) {
    case json::Token::Object: {
      json::Object object;
      reader.begin_object();
      while (auto key = reader.next_key()) {
        std::string name(*key);  // the view dies with the next read
        object.push_back(std::move(name), hold_value(reader));
      }
      return json::Value(std::move(object));
    }
    case json::Token::Array: {
      json::Array array;
      reader.begin_array();
      while (reader.next_element()) array.push_back(hold_value(reader));
      return json::Value(std::move(array));
    }
    case json::Token::String:
      return json::Value(reader.read_string());
    case json::Token::Number:
      return json::Value(json::Number{std::string(reader.read_number_text())});
    case json::Token::Bool:
      return json::Value(reader.read_bool());
    case json::Token::Null:
      reader.take_null();
      return json::Value();
    default:
      reader.skip_value();  // fails with the syntax error of what stands there
      return json::Value();
  }
}

}  // namespace fenra::codecs
