#pragma once

// The consent-decay schedule of fountain content: a unit's envelope names how its consent
// decays, and its age against that period picks the tier its symbols are cut down to. A pass
// recomputes every unit's tier from its age, so it keeps no state and a second pass at the same
// instant sheds nothing more.
//
// Threads: pure functions.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/fountain_tier.hpp"

namespace fenra::store {

// One stored manifest as the pass sees it.
struct FountainDecayCandidate {
  std::string content_id;
  std::string corpus_kind;
  base::json::Value envelope;
  base::Instant admitted_at;
};

// The period of the unit's schedule in seconds, none when it has none: `consent_decay_class`
// "temporary" is 14 days, "standard" or "pattern" 90 days, any other text none; without a text
// `consent_decay_class`, any text `decay_protocol` is 90 days. An envelope that is not an object
// has none.
std::optional<std::int64_t> consent_decay_period_secs(const base::json::Value& envelope);

// The tier for an age of whole seconds into a period: none below a quarter (and below one
// second), then t2, t3, t4 from a half and three quarters, t5 from the whole period on.
std::optional<records::FountainTier> consent_decay_tier(std::int64_t age_secs,
                                                        std::int64_t period_secs);

struct ConsentDecayReport {
  std::uint64_t content_scanned = 0;
  std::uint64_t content_with_decay_class = 0;
  std::uint64_t content_decayed = 0;
  std::uint64_t symbols_evicted = 0;
};

}  // namespace fenra::store
