#include "fenra/records/session_claim.hpp"

namespace fenra::records {

// Ties on claimed_at go to the smaller claimant_key_id, so the order of the span does not decide
// between different claimants. An empty span gives nullopt.
std::optional<SessionClaim> earliest_session_claim(std::span<const SessionClaim> claims) {
  const SessionClaim* best = nullptr;
  for (const SessionClaim& claim : claims) {
    if (best == nullptr || claim.claimed_at < best->claimed_at ||
        (claim.claimed_at == best->claimed_at && claim.claimant_key_id < best->claimant_key_id)) {
      best = &claim;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace fenra::records
