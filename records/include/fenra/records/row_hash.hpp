#pragma once

// The row hash of a stored federation record: lower-case hex SHA-256 of the escaped canonical
// JSON of the record's codec value, with the top-level `persist_row_hash` and `consent_role`
// left out and timestamps cut to at most microseconds, so that a record read back from a store
// that keeps microseconds hashes the same as the one written with nanoseconds.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// Rewrites in place every string inside `value` that is an RFC 3339 date-time with more than six
// fractional digits: the first six are kept, then trimmed to three when digits four to six are
// zero, and dropped with the point when all six are zero. Later digits are cut, never rounded.
// Strings with six or fewer fractional digits, and strings that do not read as a date-time,
// stay as they are. Object keys are never changed.
void normalize_timestamp_precision(base::json::Value& value);

// The 64-character row hash of a record given as its codec's JSON value. Cannot fail.
std::string compute_persist_row_hash(base::json::Value record_value);

}  // namespace fenra::records
