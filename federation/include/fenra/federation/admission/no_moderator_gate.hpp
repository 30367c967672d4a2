#pragma once

// A community federates only while it has a live moderator: a steward-bound authority root
// (under "founder_only" an active founder, under any other protocol any active member). A
// substrate infrastructure community needs none, nor does a trust-root-grade community that
// stands under a root. The gate runs on every attestation the
// admission core applies: each community held here that a federation-scope row names must pass.
// Communities this node does not hold are out of scope and pass.
//
// Written once over FederationDirectory: reads are synchronous and one at a time, nothing is
// cached, no lock is held, nothing is written. Directory errors propagate unchanged.

#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::admission {

// Passes a substrate infrastructure community, a trust-root-grade community standing under a
// root (community_root_of), and one whose roster, walked in order, shows a
// steward-bound authority root (the first ends the walk); else refuses CommunityHasNoModerator.
void check_live_moderate_holder(const FederationDirectory& directory,
                                const records::Community& community);

// For a row at cohort_scope exactly "federation" that is no membership proposal, acceptance or
// decline: every distinct non-empty id it names (the envelope's community_id, community_key_id,
// cohort_key_id and family_key_id texts, the attester, the attested key, the subjects, in that
// order) that names a community held here must pass check_live_moderate_holder; the first that
// fails refuses the row.
void check_no_moderator_federate_apply(const FederationDirectory& directory,
                                       const records::Attestation& row);

// The same decision for one community id, as {"admitted", "community_known"[, "reason"]}:
// {true, false} for a community not held here, {true, true} when it passes, {false, true,
// "federation_community_no_moderator"} when it is refused. Other errors propagate.
base::json::Value no_moderator_federate_verdict(const FederationDirectory& directory,
                                                std::string_view community_key_id);

}  // namespace fenra::federation::admission
