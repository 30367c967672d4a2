#pragma once

// A device's claim on one session of a community: the claimant node's key id and the instant of
// claiming. Among the live claims of a person's devices the earliest wins, ties going to the
// smaller key id, so every device reading the same rows names the same winner.

#include <optional>
#include <span>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

inline constexpr std::string_view kSessionClaimDimension = "session:claim:v1";

struct SessionClaim {
  std::string claimant_key_id;
  base::Instant claimed_at;

  bool operator==(const SessionClaim&) const = default;
};

// The earliest claim (a copy); an equal instant goes to the smaller key id by bytes, an exact
// tie to the one met first. None for an empty list.
std::optional<SessionClaim> earliest_session_claim(std::span<const SessionClaim> claims);

}  // namespace fenra::records
