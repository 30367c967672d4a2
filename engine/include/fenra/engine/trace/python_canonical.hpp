#pragma once

// The canonical bytes older agents sign and hash: what their Python writer gives for
// json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).
//
// Keys in code point order (the byte order of their UTF-8), no white space, every character
// outside printable ASCII escaped as \uXXXX in lower-case hexadecimal (surrogate pairs above
// U+FFFF), and numbers as Python re-prints what its reader made of them: a number text without
// fraction or exponent is an integer and prints as its digits ("-0" as "0"); any other is a
// float and prints in Python's shortest round-trip form ("1.5", "100.0", "1e-05", "1e+16",
// "Infinity" for a text beyond the double range). Where this differs from the system's own
// escaped canonical form is only in numbers.
//
// Pure; never fails for a value the JSON reader produced.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::engine::trace {

void write_python_json_dumps(std::string& out, const base::json::Value& value);
std::string python_json_dumps_canonical(const base::json::Value& value);

// Python's repr of the double `value` ("0.1", "1e+16", "-0.0", "Infinity", "NaN").
std::string python_float_repr(double value);

}  // namespace fenra::engine::trace
