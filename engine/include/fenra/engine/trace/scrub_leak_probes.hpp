#pragma once

// Operator leak probes: strings listed in FENRALENS_LEAK_PROBES that must never survive
// scrubbing. The scrub entry points refuse a scrubbed trace in which one still occurs.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::engine::trace {

inline constexpr std::string_view kLeakProbesVariable = "FENRALENS_LEAK_PROBES";

// The probes of one variable value: one per line-feed-separated line, trimmed of white space
// (a carriage return included), empty lines dropped, each in full Unicode lower case. A value
// that is not valid UTF-8 gives none.
std::vector<std::string> parse_leak_probes(std::string_view value);

// True when some probe occurs, case-insensitively, inside a string value of `value` (array
// elements and object member values, recursively; member names, numbers, booleans and null are
// not tested). The variable is read on every call, so a change takes effect at the next check;
// unset or empty, nothing matches. Never fails; holds no state and runs on any thread.
bool leak_probe_matched(const base::json::Value& value);

}  // namespace fenra::engine::trace
