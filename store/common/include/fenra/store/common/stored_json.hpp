#pragma once

// The one form in which a JSON value kept in a lens-derived table (edge detection evidence,
// calibration metadata) comes back, whichever store holds it. PostgreSQL keeps these values as
// jsonb: a repeated member keeps its last value, and a number is a decimal numeric, so an
// exponent is folded into plain digits ("1.5e3" reads back 1500, "1e-2" 0.01) and negative zero
// reads back as zero. SQLite keeps the text as it was written. Both stores pass what they read
// through stored_json_form, so the same value reads back as the same bytes from either.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::store {

// The jsonb reading of a value: members de-duplicated (last value wins, at the first one's
// place), numbers in their numeric text. Member order is left to the writer, which sorts.
base::json::Value stored_json_form(const base::json::Value& value);

// The numeric text of a JSON number text: plain digits, the scale the text implies (digits after
// the point less the exponent, at least 0), no sign on zero. None when the number lies beyond
// what a numeric holds (131072 digits before the point, 16383 after) or the text is no number.
std::optional<std::string> stored_number_text(std::string_view json_number);

// Throws DerivedError invalid_argument "{what}: ..." for a value that jsonb refuses, so that
// neither store keeps what the other cannot: a string or member name holding U+0000 ("{what}:
// a string holds U+0000"), a number beyond a numeric's range ("{what}: number {text} is out of
// range").
void check_storable_json(const base::json::Value& value, std::string_view what);

}  // namespace fenra::store
