#pragma once

// Unicode text helpers of the scrubbing code, over UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace fenra::engine::trace {

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` without its leading and trailing White_Space characters (a view into `text`).
// Ill-formed sequences count as text, not as white space.
std::string_view trim_unicode_space(std::string_view text);

// True when `text` is empty after trimming.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The full Unicode lower-case form (root locale, context-sensitive mappings such as the final
// sigma included). Ill-formed sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace fenra::engine::trace
