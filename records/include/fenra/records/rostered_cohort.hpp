#pragma once

// The group kinds the cohort layer dispatches on. `affiliations` groups are stored as
// communities but keep a version counter and history of their own under their word.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fenra::records {

enum class RosteredCohort : std::uint8_t { self = 0, family = 1, community = 2, affiliations = 3 };

// The operations that name a group by the caller's kind take the same four values.
using Cohort = RosteredCohort;

// The wire word: the lower-case name.
constexpr std::string_view cohort_word(RosteredCohort cohort) noexcept {
  switch (cohort) {
    case RosteredCohort::self:
      return "self";
    case RosteredCohort::family:
      return "family";
    case RosteredCohort::community:
      return "community";
    case RosteredCohort::affiliations:
      return "affiliations";
  }
  return "self";
}

constexpr std::optional<RosteredCohort> cohort_from_word(std::string_view word) noexcept {
  for (auto c : {RosteredCohort::self, RosteredCohort::family, RosteredCohort::community,
                 RosteredCohort::affiliations}) {
    if (cohort_word(c) == word) return c;
  }
  return std::nullopt;
}

}  // namespace fenra::records
