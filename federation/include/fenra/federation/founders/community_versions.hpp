#pragma once

// What the trust-root rules read of community versions: the founders, the signatures, the
// effective instant, the chain a signed head carries, and the declaration a trust-root community
// must keep. Pure functions of their arguments; the refusals are trust-root-grade refusals of
// the version's community. Threads: any.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::founders {

// The reserved community that is of trust-root grade whatever its row declares.
inline constexpr std::string_view kCanonicalCommunityKeyId = "fenra-canonical";

// The key id of each member whose role is exactly "founder", in member order, repeats kept.
std::vector<std::string> founder_key_ids(const records::SignedCommunity& version);

// The version's own signature (authority_key_id as scrub_key_id) first, then each cosignature in
// stored order; no cosigned_at.
std::vector<records::ScrubSig> version_signatures(const records::SignedCommunity& version);

// The `amended_at` member of `envelope` when it is text in RFC 3339 form.
std::optional<base::Instant> envelope_amended_at(const base::json::Value& envelope);

// The supersede proof envelope's amended_at when readable, else the community's founded_at.
base::Instant version_effective_at(const records::SignedCommunity& version);

// The supersede proof envelope's amended_at when the version has a proof and it is readable.
std::optional<base::Instant> change_envelope_amended_at(const records::SignedCommunity& version);

// A copy of the version with its lineage emptied.
records::SignedCommunity version_without_lineage(const records::SignedCommunity& version);

// Lineage-free copies of the head's lineage, oldest first, then of the head.
std::vector<records::SignedCommunity> chain_versions(const records::SignedCommunity& head);

// The chain of `held` followed by whole copies of the offered versions after position
// `held_at` (the offered chain's copy of `held`; callers guarantee it lies inside `offered`),
// and the position of `held` in the result.
std::pair<std::vector<records::SignedCommunity>, std::size_t> extend_held_chain(
    const records::SignedCommunity& held, const std::vector<records::SignedCommunity>& offered,
    std::size_t held_at);

// (persist_row_hash, effective instant) of each version, in chain order. Throws the first
// row-hash failure (FederationError backend "serialize for hash: ...").
std::vector<std::pair<std::string, base::Instant>> version_timeline(
    const std::vector<records::SignedCommunity>& chain);

// The policy_blob member `name` when the blob is an object and the member is text.
std::optional<std::string_view> policy_blob_str(const records::Community& community,
                                                std::string_view name);

// The refusal of a version whose founders' quorum falls short of its community's protocol:
// RosterAuthorityUnauthorized "roster_consensus_insufficient" for its authority.
records::FederationError roster_consensus_refusal(const records::SignedCommunity& version);

// "fenra-canonical", or a policy_blob object whose cohort_subkind_payload object has an
// infrastructure_constraint member (any value, null included).
bool is_infrastructure_community(const records::Community& community);

// Whether the policy_blob is an object whose consensus_protocol_entrenched is the boolean true
// (a string "true" or a 1 is not).
bool is_community_protocol_entrenched(const records::Community& community);

// The community as JSON without persist_row_hash: the value its signatures cover.
base::json::Value community_signing_value(const records::Community& community);

// The persist_row_hash computed from the record (never read from it). Throws FederationError
// (backend) "serialize for hash: <cause>".
std::string community_persist_row_hash(const records::Community& community);

// The instant since which `key_id` has been a founder over `chain` (oldest first): the first
// version's founded_at, moved to the amended_at of each later version that made the key a
// founder (the last such wins). An empty chain gives the earliest instant the roster code uses.
base::Instant founder_since(const std::vector<records::SignedCommunity>& chain,
                            std::string_view key_id);

// The key ids of the envelope's `members` entries that are objects with role exactly "founder"
// and a text key_id, ordered and without repeats; empty when there is no such array.
std::set<std::string> envelope_founder_key_ids(const base::json::Value& envelope);

// The declaration a trust-root community must carry: cohort_subkind "infrastructure", an
// admission quorum basis of "founders", an M-of-N quorum protocol (1 <= M <= N), the protocol
// entrenched, and at least one founder. Throws the first refusal.
void check_trust_root_community_declaration(const records::SignedCommunity& version);

// A later version of a trust-root community keeps the grade, a valid declaration and the prior
// version's consensus_protocol byte for byte. Throws the first refusal (grade_changed or a
// declaration code).
void check_trust_root_amendment(const records::SignedCommunity& prior,
                                 const records::SignedCommunity& next);

// A founding version whose quorum:M/N protocol (as parse_quorum_protocol reads it) needs more
// active founders than it names is stalled from birth: refused with
// liveness_margin_at_founding unless M < the number of founders. A protocol without such
// numbers has no margin to count and passes.
void check_liveness_margin_at_founding(const records::SignedCommunity& founding);

}  // namespace fenra::federation::founders
