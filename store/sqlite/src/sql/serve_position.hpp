#pragma once

// The two halves of select_max_timestamp (sql/common.hpp), for a writer that takes several serve
// positions in one transaction and reads the greatest stored one only once.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The greatest position text of `table` over `position_expression` (SQLite's MAX, in the text
// order of the stored column), none for a table that holds no position. The arguments are
// constants of the calling code, as for select_max_timestamp.
std::optional<std::string> select_max_position_text(Connection& writer, std::string_view table,
                                                    std::string_view position_expression);

// The next position after a greatest position text, at the current time (position_after; a text
// that does not read as RFC 3339 counts as a fresh reading of now).
base::Instant position_after_text(const std::optional<std::string>& greatest_text);

}  // namespace fenra::store::sqlite
