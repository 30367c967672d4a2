#pragma once

// The learning state of the matcher that produced a content-class match: how well it has done
// and whether it is in use. Carried as the match's `learning`; a match may have none. Nothing
// checks that the rates lie in 0..1 or that the counts agree with anything.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct LearningState {
  float effectiveness = 0;
  float false_positive_rate = 0;
  std::uint64_t true_positive_count = 0;
  std::uint64_t false_positive_count = 0;
  std::optional<base::Instant> last_triggered;
  base::Instant created_at;
  std::string created_by;
  bool enabled = false;

  bool operator==(const LearningState&) const = default;
};

}  // namespace fenra::records
