#pragma once

// The answers of the score reads: one page of attestations, and the verdict composed over the
// `scores` attestations a filter selects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::records {

struct ScoresPage {
  std::vector<Attestation> items;  // the directory's order, newest first
  // Where the next page starts, passed back as the request's cursor; none when the page holds
  // fewer items than asked.
  std::optional<AttestationCursor> next_cursor;

  bool operator==(const ScoresPage&) const = default;
};

// Fields in their wire order.
struct ComposedVerdict {
  VerdictBand band = VerdictBand::InsufficientWitnesses;
  std::uint32_t contributor_count = 0;
  std::optional<WitnessDiversity> witness_diversity;
  std::uint32_t open_contradictions = 0;
  std::optional<Duration> age_of_head;
  std::string policy_applied;              // "vr-4.4.2-signed-mean" or "vr-4.4.2-boolean-min"
  std::optional<base::json::Value> trace;  // only when the resolve asked for it

  bool operator==(const ComposedVerdict&) const = default;
};

}  // namespace fenra::records
