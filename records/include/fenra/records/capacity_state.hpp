#pragma once

// Capacity of a person in one decision domain, as witness attestations about their key state
// it. Capacity is presumed: only a live capacity_assurance row that says "incapacitated" for
// the domain makes a key incapacitated there, and with no live row the state is unknown, which
// every consumer must read as full capacity, never as incapacity.
//
// Which attesters may issue capacity claims at all is decided at admission; the fold here does
// not look at the attester. Pure; any thread.

#include <optional>
#include <span>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {

enum class CapacityState { capacitated, incapacitated, unknown };

// "capacitated", "incapacitated", "unknown".
std::string_view capacity_state_word(CapacityState state) noexcept;

// The three segments of "capacity_assurance:{authority}:{domain}:{state}[:...]", as views into
// the text: authority one of "panel", "provider", "government"; domain non-empty; state
// "capacitated" or "incapacitated". Anything after a further colon (a version) is ignored.
struct CapacityAssuranceDimension {
  std::string_view authority;
  std::string_view domain;
  std::string_view state;

  bool operator==(const CapacityAssuranceDimension&) const = default;
};

// None when the text does not follow that grammar.
std::optional<CapacityAssuranceDimension> parse_capacity_assurance_dimension(
    std::string_view dimension) noexcept;

// The state of the subject in `domain` from the rows about it, newest `asserted_at` first (as
// `list_attestations_for` lists them): the first row that is live at `now` (no `expires_at`, or
// one later than `now`) and whose dimension parses with exactly this domain decides. A row's
// dimension is its `attestation_type`, except that a "scores" row carries it in its envelope's
// `dimension` (a scores row without a text dimension is skipped). No such row: unknown.
CapacityState fold_capacity_state(std::span<const Attestation> rows, std::string_view domain,
                                  const base::Instant& now);

}  // namespace fenra::records
