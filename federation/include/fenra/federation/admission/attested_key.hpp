#pragma once

// The known-subject rule of an attestation: before any attestation is written, federation or
// local tier, its attested id must be something this node already places: a registered key, a
// family it holds, or a trust-root-grade community standing under a root. The rule judges no
// content; it only keeps attestations about subjects the node cannot place out of the
// directory. One function serves the admission gate and every backend's local write.
//
// Threads: the caller's; one directory read at a time, no state.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::admission {

// The canonical community, or one whose policy_blob member cohort_subkind_payload is an object
// holding infrastructure_constraint (any value).
bool is_trust_root_grade(const records::Community& community);

// The trust root the stored community stands under now ("duduzavo-dizivo" for a community under
// the accord), or none (not of trust-root grade, no signed row, a chain that does not root); the
// trust-root standing at one reading of the clock. Directory errors pass unchanged.
std::optional<std::string> community_root_of(const FederationDirectory& directory,
                                             std::string_view community_key_id);

// Succeeds when `attested_key_id` is a stored key record, else a stored family (any family),
// else a stored trust-root-grade community standing under a root; tried in that order, so a
// key record wins over a family or community of the same id. An error of the key lookup is
// thrown; an unsupported-operation answer of the family or community lookup reads as not
// found. Refuses (FederationError, invalid argument) "attested_key_id {id} resolves as neither
// a registered federation_keys row, a constitutional family, nor a trust-root community known
// to this node".
//
// Whether a trust-root-grade community stands under a root is community_root_of; its
// unsupported-operation answer reads as no root.
void resolve_attested_key(const FederationDirectory& directory, std::string_view attested_key_id);

}  // namespace fenra::federation::admission
