#pragma once

// The admission rules an attestation must satisfy to stand at federation tier, and the chain
// that runs them in their fixed order, first refusal winning. The admission gate runs the same
// rules in its own order and calls these functions for them; the crossing of a local row into
// the federation runs the chain on the row as it would stand at federation tier.
//
// Rules that this node does not carry yet are named steps: each refuses only the rows it governs
// ("... the rule is not available on this node yet") and passes every other row, so no row is
// admitted on a rule nobody judged.
//
// Written once over FederationDirectory; reads are synchronous and one at a time, nothing is
// cached, no lock is held, nothing is written. Directory errors propagate unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::admission {

// The width of a cohort scope word, "self" 0 up to "federation" 6; none for any other word.
std::optional<int> cohort_scope_rank(std::string_view word);

// A `config:` row is a self-report of the node it describes (or of its live owner), and a
// sensitive leaf is published only at cohort_scope "self".
void check_config_self_report(const FederationDirectory& directory,
                              const records::Attestation& row);
// A `duty:` row attaches to a permission held here, issued by the same attester, reaching at
// least as far as the duty.
void check_duty_attachment(const FederationDirectory& directory, const records::Attestation& row);
// A `config:` row renews its predecessor only through a `supersedes` naming its own live row.
void check_config_renewal(const FederationDirectory& directory, const records::Attestation& row);

// A `delegates_to` to a node-role key carries only `infra:` scopes (NodeAgencyForbidden).
void check_infra_node_delegation(const FederationDirectory& directory,
                                 const records::Attestation& row);
// The dimension and emitter rules (dimension_rules.hpp: self-emission, the reserved level,
// private use, ledger and accord shapes, accord, hard-case and reserved-prefix emitters), then
// the private-use range against the row's tier. `attester` is the attesting key's record when
// the caller already read it.
void check_namespace_and_capacity(const FederationDirectory& directory,
                                  const records::Attestation& row,
                                  const std::optional<records::KeyRecord>& attester);
// Writes by a key this node de-admitted are refused: a "scores" row by `self_key_id` about the
// row's attester whose envelope `dimension` is "revocation:peer_admission:v1", not withdrawn
// among the rows `self_key_id` issued and live at `now` by its `expires_at`. Rows by
// `self_key_id` itself always pass.
void check_peer_de_admission(const FederationDirectory& directory, const records::Attestation& row,
                             std::string_view self_key_id, const base::Instant& now);
// A local-tier row may not claim membership of a group: family, community and affiliations
// placements are federation-tier, where the author signature is verified.
void check_membership_claim_tier(std::string_view tier, std::string_view cohort_scope);

// Targeted-cohort placement: a family, community or affiliations row names no party but its own
// producer's principal (CohortStandingRefused), a membership proposal excepted for its invitee.
void check_targeted_cohort_placement(const FederationDirectory& directory,
                                     const records::Attestation& row);
// A federation-tier capacity score about another key needs that key's live "analyze:capacity"
// consent (ConsentGateRefused).
void check_capacity_consent(const FederationDirectory& directory, const records::Attestation& row);
// A `licensure:` row signed on an authority's behalf needs a `license` chain from it.
void check_licensure_delegator(const FederationDirectory& directory,
                               const records::Attestation& row);

// Root charters and recovery declarations (trust_root/root_charter.hpp): a self-issued
// `delegates_to` naming an `infra:` duty carries a well-formed pre-rotation commitment, and a
// recovery declaration binds to its predecessor's commitment.
void check_recovery_declaration(const FederationDirectory& directory,
                                const records::Attestation& row);

// The acceptance-edge gate (lineage/acceptance_edge.hpp) on the row: a `trust:accepts:v1`
// delegation names the lineage head it attaches on, and one authored here the head this node
// serves for the root. `now` is the writer's clock reading.
void check_acceptance_edge(const FederationDirectory& directory, const records::Attestation& row,
                           const base::Instant& now, bool authored_here);

// The named steps of rules this node does not carry yet; each refuses the rows it governs.
void check_moderation_authority(const FederationDirectory& directory,
                                const records::Attestation& row);
// Consent authorship of a "consent:replication:v1" or "consent:state:" row: naming another key
// in for_key_id needs a user-role author (a machine names only itself), and a grant a key makes
// for itself carries no "cohorts" allow list (consent_cohorts_not_owner_grant). An author with no
// key record here passes; the lookup's error passes unchanged.
void check_consent_row_author(const FederationDirectory& directory,
                              const records::Attestation& row);
// The gate's cohort consent grant step: the authorship rule above.
void check_cohort_consent_grant(const FederationDirectory& directory,
                                const records::Attestation& row);
// Stewardship granted over a human key: the user-target rule (user_target_binding.hpp) at `now`.
void check_consent_grant_admission(const FederationDirectory& directory,
                                   const records::Attestation& row, const base::Instant& now);
// A `supersedes` naming a row of its own author is that author renewing its own statement: it is
// admitted when the named row resolves here with the same attesting key and the author's key
// still stands (statement_key_standing over the revocations held against it) at the instant the
// row claims. Any other supersedes or delegates_to with a reference waits for the delegation
// rule and is refused; the built-in genesis rows pass.
void check_supersedes_delegation(const FederationDirectory& directory,
                                 const records::Attestation& row, const base::Instant& now);
// A withdraws of a delegates_to row: a withdrawal of an owner binding by anyone but its owner
// must pass the ownership-reclaim gate (OwnershipReclaimRefused otherwise) unless its rule is
// already 5; other delegations are judged by the withdrawal rule alone.
void check_delegation_withdraws(const FederationDirectory& directory,
                                const records::Attestation& row);
// Third-party trust charters (trust_root/trust_charter.hpp): a charter of a family held here
// carries that family's quorum and a pre-rotation commitment, the accord's its recovery
// commitments as well.
void check_charter_admission(const FederationDirectory& directory, const records::Attestation& row);
// The rendition placement rule (rules/rendition_placement.hpp) over the row's envelope and
// cohort scope, with the store's held-blob lookup; an empty lookup holds no blob.
void check_rendition_admission(const records::Attestation& row, const rules::HeldBlobScope& held);
// A community-trust capture grant ("consent:community_trust" or below it) is the node's own
// row, made while an owner binding over the node stood, and names one of those owners among
// its subjects, so that the owner can always revoke it.
void admit_community_trust_consent(const FederationDirectory& directory,
                                   const records::Attestation& row);
// The custody report gate: a holder self-report within its blob's own cohort.
void check_custody_ack(const FederationDirectory& directory, const records::Attestation& row);
void check_cohort_alias_standing(const records::Attestation& row);
void parse_holds_bytes_claim(const records::Attestation& row);
void check_carrier_row(const records::Attestation& row);

// The chain, in its fixed order; `peer_key_id` is the sending peer's key, none for a local
// write.
void check_attestation_rules(const FederationDirectory& directory, const records::Attestation& row,
                             std::optional<std::string_view> peer_key_id);

}  // namespace fenra::federation::admission
