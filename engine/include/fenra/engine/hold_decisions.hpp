#pragma once

// How this node stands towards content before it moves any bytes: whether it would hold content
// of a given provenance now, and the standing community-trust consent grant of a node, folded
// from the signed attestations about it. Both read only.
//
// Blocking: runs on the caller's thread over the engine's backend; no lock of its own (the
// disk-pressure snapshot is copied under the monitor's lock before the decision runs).

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::engine {

// Returns when this node would hold content of `provenance` now. Throws BlobError: backend
// "local derived key id: {cause}"; the decision's refusals (not party to, disk pressure refusing
// proxied content) and its backend failure (audience::would_hold).
void engine_would_hold(const AdoptEngine& engine,
                       const federation::audience::HoldProvenance& provenance);

// The dimension of a community-trust consent grant; a versioned grant appends ":{suffix}".
inline constexpr std::string_view kCommunityTrustDimension = "consent:community_trust";

// The standing grant among `rows` (the federation-tier attestations about `node_key_id`): the
// node's own "scores" rows on the consent dimension are the grants; a "recants" or "withdraws"
// row naming a grant by `references_attestation_id` counts when its signer signed that grant,
// is one of its subject keys, or admission accepted it under a withdrawal rule. Every grant
// asserted at or before the latest counted revocation is out, whichever grant it named; of the
// rest the latest wins, equal instants going to the smallest attestation id. None: no consent.
std::optional<records::Attestation> fold_community_trust_consent(
    const std::vector<records::Attestation>& rows, std::string_view node_key_id);

// fold_community_trust_consent over the directory's attestations about `node_key_id`
// (list_attestations_for). Directory failures propagate as thrown (records::FederationError).
std::optional<records::Attestation> community_trust_consent_for(
    const federation::FederationDirectory& directory, std::string_view node_key_id);

}  // namespace fenra::engine
