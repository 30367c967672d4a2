#pragma once

// How wide an audience a cohort scope reaches, as a rank: self 0, family 1, community 2,
// affiliations 3, species 4, biosphere 5, federation 6. A scoped value covers another when its
// scope ranks at least as high. Words are matched byte for byte; any other word (a misspelling,
// "Community", the empty word) ranks 0 with self, so it covers only what self covers and every
// scope covers it. Pure; any thread.

#include <cstdint>
#include <string_view>

namespace fenra::federation::community_dek {

std::uint8_t cohort_scope_breadth(std::string_view word) noexcept;

// Whether a value at scope `covering` covers one at scope `covered`.
inline bool cohort_scope_covers(std::string_view covering, std::string_view covered) noexcept {
  return cohort_scope_breadth(covering) >= cohort_scope_breadth(covered);
}

}  // namespace fenra::federation::community_dek
