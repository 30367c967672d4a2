/*
 * Converts datetime and JSON columns between their text and typed values. Parse failures become
 * backend errors made by the ServiceErrors passed in, so each service reports them under its own
 * identity, with the raw text attached.
 */
#include "fenra/store/common/lens/lens_columns.hpp"

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::store::lens::detail {

base::Instant parse_datetime_text(std::string_view text, const ServiceErrors& errors) {
  try {
    return parse_datetime_column(text);
  } catch (const base::InstantParseError& error) {
    throw errors.backend("datetime parse: " + std::string(error.what()) +
                         " (raw=" + std::string(text) + ")");
  }
}

base::json::Value parse_json_text(std::string_view text, const ServiceErrors& errors) {
  try {
    base::json::Value value = base::json::parse(text);
    // Puts the keys in order after parsing, so that the order in which the text was stored does
    // not show in the value.
    codecs::detail::order_keys(value);
    return value;
  } catch (const base::json::ParseError& error) {
    throw errors.backend("json decode: " + std::string(error.what()) +
                         " (raw=" + std::string(text) + ")");
  }
}

std::string json_encode(const base::json::Value& value) {
  std::string out;
  out.reserve(128);
  base::json::write_compact_sorted(value, out);
  return out;
}

std::optional<std::string> json_encode(const std::optional<base::json::Value>& value) {
  if (!value) return std::nullopt;
  // Picks the plain overload above. An absent value stays absent, whereas a present JSON null is
  // encoded as the text null.
  return json_encode(*value);
}

}  // namespace fenra::store::lens::detail
