#pragma once

// The consent stance that governs a (target, subject, scope) at an instant, with the end of
// the retain window that bounds it, if any.

#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {

struct ScopedStance {
  ConsentStance state = ConsentStance::Unspecified;
  // The tightest `retain:<window>` bound any principal signed; once past, a retained stance
  // reads as expired. None when no governing grant carries such a bound.
  std::optional<base::Instant> retain_until;

  bool operator==(const ScopedStance&) const = default;
};

}  // namespace fenra::records
