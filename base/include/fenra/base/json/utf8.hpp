#pragma once

// The UTF-8 test the JSON reader applies to text from outside, for writers that must not emit
// a document a reader would refuse.

#include <string_view>

namespace fenra::base::json {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool is_valid_utf8(std::string_view s);

}  // namespace fenra::base::json
