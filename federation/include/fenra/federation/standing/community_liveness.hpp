#pragma once

// The standing and the liveness of a trust-root community at an instant.
//
// Standing: whether its signed chain verifies from an accord birth (after the lineage
// equivocation trim) and every founder of its head is still eligible; Rooted, Unrooted (naming
// the first ineligible founder), NotTrustRoot (with a reason) or Absent. Liveness, tracked
// beside it: live while at least M + 1 founders of the head are active (M from its quorum:M/N
// protocol). Every change of liveness this process observes is recorded as a hard case
// ("community_liveness_stalled" / "community_liveness_restored").
//
// A store's StandingCache keeps each standing under the standing fingerprint, valid from the
// evaluation's instant until the earliest later instant at which an input changes; a call inside
// that window with an unchanged fingerprint answers from the cache and does nothing else. A
// directory without a cache (the capsule proxy) evaluates afresh on every call, without
// fingerprint, liveness tracking or hard cases.
//
// Reads one directory call at a time; the cache's locks are taken only around single map
// operations, never across a directory call. Concurrent evaluations may both miss and both
// insert; a change of liveness is recorded by exactly the one whose liveness insert found the
// old value. Threads: any.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::standing {

inline constexpr std::string_view kLivenessStalled = "community_liveness_stalled";
inline constexpr std::string_view kLivenessRestored = "community_liveness_restored";

// Throws the first directory failure, and chain-verification failures outside the refusals
// that make a NotTrustRoot standing; nothing is cached for a call that throws.
records::CommunityStanding check_community_liveness(const FederationDirectory& directory,
                                                   std::string_view community_key_id,
                                                   const base::Instant& at);

// check_community_liveness at one reading of the wall clock.
records::CommunityStanding check_community_liveness_now(const FederationDirectory& directory,
                                                       std::string_view community_key_id);

// "duduzavo-dizivo" for a Rooted or Unrooted community; none for Absent, NotTrustRoot and a
// directory that does not carry an operation the evaluation needs.
std::optional<std::string> community_anchor_family(const FederationDirectory& directory,
                                                   std::string_view community_key_id);

// The hard case of a liveness change of `community_key_id` seen at `at`.
records::HardCaseEvent liveness_hard_case(std::string_view kind, std::string_view community_key_id,
                                          std::string reason, const base::Instant& at);

}  // namespace fenra::federation::standing
