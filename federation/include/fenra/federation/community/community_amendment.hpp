#pragma once

// The apply step of a community row offered by a peer or written at the local door, for a
// community this node may already hold. An ordinary held community changes only by a group
// amendment: a differing row must carry a supersede proof over the held row whose change
// envelope binds it, adds no member and meets the group's quorum; it is then written once with
// {"change_envelope", "quorum_signatures"} as the authorization of the version it replaces. A
// trust-root community (the offered or the held row is of trust-root grade) changes only along
// its verified chain (standing::apply_trust_root_amendment). A write lost to a concurrent writer
// of the same content is settled as unchanged.
//
// Row hashes are recomputed from the rows; an offered persist_row_hash is never trusted.
// Reads and writes one directory call at a time, no lock of its own. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community {

enum class AmendmentOutcome { Unchanged, Superseded };

// What admit_amendment decides on, for the group kind "community".
struct CommunityAmendmentRequest {
  std::string offered_hash;  // recomputed from the offered row
  std::string community_key_id;
  std::string consensus_protocol;
  std::set<std::string> member_key_ids;
  const records::GroupSupersedeProof* supersede_proof = nullptr;  // borrowed; none without one
};

// False when the offered row is the held one; true when it may supersede the held row (only
// ever with a proof). Throws the federation_conflict refusals of a differing row without proof
// and of a stale proof, the envelope binding refusal, MembershipAcceptanceRefused
// "membership_supersede_cannot_add", and the quorum refusals.
bool admit_amendment(const FederationDirectory& directory, const CommunityAmendmentRequest& request,
                     std::string_view held_hash);

// {"change_envelope": ..., "quorum_signatures": [...]} of the request's proof.
base::json::Value amendment_authorization(const CommunityAmendmentRequest& request);

// None when the community is not held (the caller goes on to insert it as a new community),
// else Unchanged or Superseded; throws the refusals and directory errors.
std::optional<AmendmentOutcome> apply_community_amendment(const FederationDirectory& directory,
                                                          const records::SignedCommunity& offered);

}  // namespace fenra::federation::community
