#pragma once

// The column conversions every lens-service store shares: SQLite's instant and JSON text, and the
// compact JSON text the SQLite stores write.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::lens::detail {

// SQLite column text: RFC 3339, or the column default's "date time" without a zone (read as
// UTC). Backend "datetime parse: {reason} (raw={text})".
base::Instant parse_datetime_text(std::string_view text, const ServiceErrors& errors);
// Backend "json decode: {reason} (raw={text})"; objects ordered by key.
base::json::Value parse_json_text(std::string_view text, const ServiceErrors& errors);
// Compact, objects ordered by key.
std::string json_encode(const base::json::Value& value);
// As json_encode; an absent value stays absent (a NULL column).
std::optional<std::string> json_encode(const std::optional<base::json::Value>& value);

}  // namespace fenra::store::lens::detail
