/*
 * Writes a record key as compact JSON with its members sorted by name, so the order a caller lists
 * them in does not change the text.
 */
#include "fenra/store/common/wire_index.hpp"

#include <map>

#include "fenra/base/json/writer.hpp"

namespace fenra::store {

std::string wire_record_key(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // A name given twice keeps its first value.
  const std::map<std::string_view, std::string_view> ordered(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [name, value] : ordered) {
    if (out.size() > 1) out += ',';
    base::json::write_string(name, out);
    out += ':';
    base::json::write_string(value, out);
  }
  out += '}';
  return out;
}

}  // namespace fenra::store
