#pragma once

// How far ahead of the local clock a replicated membership change may be dated. A community
// widening or revocation whose effective_at lies more than 60 seconds after now is refused
// before anything is stored: a removal dated ahead would keep the removed member on the next
// epoch's cascade until it matured, and an admitted removal is what makes the next seal rotate
// the minter's counter, so community removal must take effect at once. There is no lower bound;
// a change dated in the past passes, however far back.
//
// The refusals are FederationError invalid-argument, effective_at written as the messages write
// instants ("2026-05-01 12:01:00.5 UTC"):
//   "community membership widening effective_at {} is future-dated (> now + 60s)"
//   "community membership revocation effective_at {} is future-dated (> now + 60s); community
//    removal is immediate for forward-secrecy (SecReview F4)"
// The family widening's check ("family membership widening effective_at ...") is the same test
// under its own words (check_membership_not_future_dated).
//
// Pure functions of their arguments; `now` defaults to the system clock, read once. Any thread.

#include <cstdint>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::federation::community_dek {

inline constexpr std::int64_t kMembershipFutureAllowanceSeconds = 60;

void check_widening_effective_at(const base::Instant& effective_at,
                                 const base::Instant& now = base::Instant::now());
void check_revocation_effective_at(const base::Instant& effective_at,
                                   const base::Instant& now = base::Instant::now());

// The test both checks make, for a record named `what` ("family membership widening"), the
// refusal's text followed by `tail`. The comparison is on the whole instant to the nanosecond:
// exactly now + 60 s passes, one nanosecond later is refused.
void check_membership_not_future_dated(std::string_view what, const base::Instant& effective_at,
                                       const base::Instant& now, std::string_view tail = {});

}  // namespace fenra::federation::community_dek
