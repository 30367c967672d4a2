// cohort_scope_breadth (see scope_breadth.hpp).

#include "fenra/federation/community_dek/scope_breadth.hpp"

#include <optional>

#include "fenra/federation/write_scope/write_scope.hpp"

namespace fenra::federation::community_dek {

std::uint8_t cohort_scope_breadth(std::string_view word) noexcept {
  // The scope enumeration is declared narrowest first, so its position is the rank.
  const std::optional<write_scope::CohortScope> scope = write_scope::parse_cohort_scope(word);
  return scope ? static_cast<std::uint8_t>(*scope) : 0;
}

}  // namespace fenra::federation::community_dek
