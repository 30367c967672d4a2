#pragma once

// Conferral of a duty word against a trust root. A key holds a duty ("infra:serve",
// "infra:attest", "infra:publish_rating", "slash", ...) at a node only through a conferral that
// roots in a trust root the asking key validly trusts. resolve_conferral_against_root looks on
// three planes in a fixed order (a delegation by another key, a family acting through its
// members' signatures on such a delegation, a role conferred by the accord's co-scrub), judges
// each candidate root with trust_root_valid for `user_key_id`, and answers the first grant whose
// root verifies, or none. capability_roots_to_trusted_root is the same search bound to the
// accord-holder anchors built into the node.
//
// Duty words are compared whole, byte for byte. Every directory error ends the search unchanged;
// an error is never read as "no grant" and no grant is never an error. The one error softened is
// a capsule proxy that cannot list families (the family plane then yields nothing).
//
// Written once over FederationDirectory; reads one at a time, writes nothing. Threads: the
// caller's.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/trusted_grant.hpp"

namespace fenra::federation::trust_root {

// The rows of `rows` that stand at `now` as conferrals of `scope` on `key_id`, in list order:
// a `supersedes` or `delegates_to` about the key by another key, not in `withdrawn`, unexpired
// (a row expiring at `now` no longer stands), federation tier, labelled "trust:confers:v1" or
// unlabelled, whose `scope` names `scope`. It selects and does not judge. Pure.
std::vector<const records::Attestation*> standing_conferrals_for(
    std::span<const records::Attestation> rows, std::string_view key_id,
    const std::set<std::string>& withdrawn, const base::Instant& now, std::string_view scope);

std::optional<records::TrustedGrant> resolve_conferral_against_root(
    const FederationDirectory& directory, std::string_view user_key_id,
    std::string_view subject_key_id, std::string_view scope, std::span<const std::string> anchors,
    const Clock& clock = &base::Instant::now);

std::optional<records::TrustedGrant> capability_roots_to_trusted_root(
    const FederationDirectory& directory, std::string_view user_key_id,
    std::string_view subject_key_id, std::string_view scope);

// Whether `key_id` holds an infrastructure duty ("infra:classify_content", ...) at this node:
// the conferral search bound to the accord-holder anchors, judged from `node_key_id` (this
// node's own key), so that the duty is re-derived against this node's trust root and never taken
// from what a row claims. The grant found, none, or the first directory error unchanged.
std::optional<records::TrustedGrant> resolve_infra_conferral(const FederationDirectory& directory,
                                                             std::string_view node_key_id,
                                                             std::string_view key_id,
                                                             std::string_view duty);

// This node's own key id for an operation that must re-derive authority against this node's own
// trust root; throws NodeIdentityUnset {operation, needed_for} when the directory has none.
std::string node_key_for(const FederationDirectory& directory, std::string_view operation,
                         std::string_view needed_for);

}  // namespace fenra::federation::trust_root
