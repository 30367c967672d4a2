/*
 * Renders a JSON value as nested debug text by walking it recursively, with one DebugWriter
 * supplying the layout for all levels.
 */
#include "fenra/records/json_debug.hpp"

#include <utility>
#include <vector>

#include "fenra/records/debug_writer.hpp"

namespace fenra::records {
namespace {

using debug_detail::DebugWriter;
namespace json = base::json;

std::string value_debug(const DebugWriter& d, const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null:
      return "Null";
    case json::Type::Bool:
      return d.tuple("Bool", {d.flag(value.as_bool())});
    case json::Type::Number:
      // The number's stored text is used as it is, so nothing is rounded through a floating-point
      // conversion here.
      return d.tuple("Number", {value.as_number().text});
    case json::Type::String:
      return d.tuple("String", {d.text(value.as_string())});
    case json::Type::Array: {
      std::vector<std::string> items;
      items.reserve(value.as_array().size());
      // Children are rendered to strings before their parent is assembled, so recursion goes as
      // deep as the nesting. An array holding null and true yields the items Null and a Bool
      // tuple.
      for (const json::Value& item : value.as_array()) items.push_back(value_debug(d, item));
      return "Array " + d.sequence(items);
    }
    case json::Type::Object: {
      std::vector<std::pair<std::string, std::string>> entries;
      entries.reserve(value.as_object().size());
      for (const auto& [key, member] : value.as_object()) {
        entries.emplace_back(d.text(key), value_debug(d, member));
      }
      return "Object " + d.map(entries);
    }
  }
  return "Null";
}

}  // namespace

std::string debug_text(const base::json::Value& value, bool alternate) {
  return value_debug(DebugWriter(alternate), value);
}

}  // namespace fenra::records
