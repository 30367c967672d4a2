/*
 * Converts cosignature lists and string lists to JSON column text, and string lists back again.
 * Failures while encoding cosignatures or reading a list are rethrown as backend federation errors
 * whose text names the step or the column, so callers of those two handle one error type.
 */
#include "fenra/store/common/stored_texts.hpp"

#include <exception>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store {

using records::FederationError;

std::string cosignatures_text(const std::vector<records::RosterCosignature>& cosignatures) {
  try {
    return codecs::write_cosignatures(cosignatures);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("cosignatures encode: ") + error.what());
  }
}

std::string string_list_text(const std::vector<std::string>& items) {
  base::json::Array array;
  for (const std::string& item : items) array.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(array)));
}

std::vector<std::string> stored_string_list(const std::string& text, std::string_view column) {
  std::vector<std::string> out;
  try {
    const base::json::Value parsed = base::json::parse(text);
    // If an item fails, the exception discards the partly filled `out`: the caller gets the
    // complete list in stored order or an error, never a shortened list.
    for (const base::json::Value& item : parsed.as_array()) out.push_back(item.as_string());
  } catch (const std::exception& error) {
    throw FederationError::backend("deserialize " + std::string(column) + ": " + error.what());
  }
  return out;
}

}  // namespace fenra::store
