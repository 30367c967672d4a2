#pragma once

// Small text rules the sign-in handlers share: Unicode white space (the White_Space property)
// and whole-character slicing of UTF-8. An ill-formed UTF-8 span is one character that is not
// white space (the span the lossy reading shows as one U+FFFD), so no input makes these throw.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::server::routes::auth::text {

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text) noexcept;
// The text cut into whole characters (each a view of its bytes).
std::vector<std::string_view> characters(std::string_view text);
// The first run of characters that are not white space; empty when there is none.
std::string_view first_word(std::string_view text);
// Whether any character is white space or a control character (U+0000-U+001F, U+007F-U+009F).
bool has_space_or_control(std::string_view text);

}  // namespace fenra::server::routes::auth::text
