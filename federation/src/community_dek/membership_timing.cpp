// The future-dating limits of membership changes (see membership_timing.hpp).

#include "fenra/federation/community_dek/membership_timing.hpp"

#include <string>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community_dek {

// Throws when effective_at lies further ahead of now than the allowance. Both callers share this
// one limit and differ only in the words they pass.
void check_membership_not_future_dated(std::string_view what, const base::Instant& effective_at,
                                       const base::Instant& now, std::string_view tail) {
  const __int128 ahead = effective_at.unix_nanos() - now.unix_nanos();
  // Exactly at the allowance still passes and one nanosecond more throws; a past instant gives a
  // negative difference and passes. The allowance is widened to 128 bits before it is multiplied
  // into nanoseconds, so the product cannot overflow.
  if (ahead <= static_cast<__int128>(kMembershipFutureAllowanceSeconds) * 1'000'000'000) return;
  throw records::FederationError::invalid_argument(
      std::string(what) + " effective_at " + base::utc_text(effective_at) +
      " is future-dated (> now + " + std::to_string(kMembershipFutureAllowanceSeconds) + "s)" +
      std::string(tail));
}

void check_widening_effective_at(const base::Instant& effective_at, const base::Instant& now) {
  check_membership_not_future_dated("community membership widening", effective_at, now);
}

void check_revocation_effective_at(const base::Instant& effective_at, const base::Instant& now) {
  check_membership_not_future_dated(
      "community membership revocation", effective_at, now,
      "; community removal is immediate for forward-secrecy (SecReview F4)");
}

}  // namespace fenra::federation::community_dek
