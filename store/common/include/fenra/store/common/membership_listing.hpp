#pragma once

// A member's signed membership listing (its opt-in to a community's public roster), the parts
// every store writes alike: the settle of a byte-identical re-offer, the admission of every other
// offer, and the record key the signed wire index names a stored listing by. A backend runs
// the held-record settle (federation/replication_policy/settle.hpp), then
// admit_community_membership_listing, then stores the returned row under
// (community_key_id, member_key_id, effective_at): the first row stored under a key wins, a later
// offer under it stores nothing and still succeeds, and the wire index entry follows a stored
// row only.
//
// Admission order (the first failure ends it, nothing is written):
//   1. the bound hybrid signature of `authority_key_id` over the body without `persist_row_hash`
//      (RFC 8785 bytes), against the keys the directory holds for that key;
//   2. self-assertion: `authority_key_id` must equal `member_key_id` byte for byte
//      (MembershipListingRefused "envelope_listed_not_self_asserted");
//   3. the value: `listed` absent or exactly "public" ("envelope_listed_bad_value");
//   4. future dating: `effective_at` more than 60 seconds after `now` is an invalid argument;
//   5. the room: a held community goes on; a held family is "envelope_listed_scope_invalid" (a
//      family has no listing plane); neither is "<key> does not exist in
//      federation_communities".
// The row hash is then recomputed from the body and replaces the offered one. Whether the member
// is on the room's roster is not tested: a listing counts only through the roster reads, which
// see active members alone.
//
// Written over FederationDirectory: reads one at a time, no lock; directory errors pass
// unchanged. Threads: any.

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The kind token of listings in the signed wire index and the settle.
inline constexpr std::string_view kMembershipListingKind = "CommunityMembershipListing";

// The offered listing with its row hash recomputed, ready to store; throws as listed above.
records::SignedCommunityMembershipListing admit_community_membership_listing(
    const federation::FederationDirectory& directory,
    const records::SignedCommunityMembershipListing& offered, const base::Instant& now);

// {"community_key_id":...,"effective_at":...,"member_key_id":...}, the instant as
// stored_instant_text.
std::string membership_listing_record_key(const records::CommunityMembershipListing& listing);

}  // namespace fenra::store
