#pragma once

// The text form every store writes an instant in where a column keeps instants as text.
//
// Threads: a pure function.

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store {

// A stored instant: RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fractional
// digits, as few as the instant needs. Text order of such a column is time order.
std::string stored_instant_text(base::Instant instant);

}  // namespace fenra::store
