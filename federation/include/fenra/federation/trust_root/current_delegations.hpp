#pragma once

// Delegation statements in force. A key restates its own `delegates_to` with a `supersedes`
// whose envelope `references_attestation_id` names the statement it replaces; a restatement may
// itself be restated. A statement is in force while no `supersedes` of the same attester (with
// another id) names it, and a `supersedes` counts at all only when its chain of references,
// through statements of its own attester, reaches a `delegates_to` within 64 lookups.
//
// The callers screen their candidates (type, withdrawal, expiry, tier, label) first; this judges
// restatement only. Written once over FederationDirectory: one `list_attestations_referencing`
// per statement judged and up to 64 `get_attestation` per `supersedes`, one at a time, nothing
// cached. A read error ends the call unchanged; no partial list. Threads: the caller's.

#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

// The most `get_attestation` lookups one restatement chain may take.
inline constexpr int kRestatementChainLookups = 64;

// Whether a `supersedes` restates a delegation of its own attester.
bool restates_delegation(const FederationDirectory& directory,
                         const records::Attestation& statement);

// The statements still in force, in input order; the result points into the input.
std::vector<const records::Attestation*> current_delegations(
    const FederationDirectory& directory,
    const std::vector<const records::Attestation*>& statements);

}  // namespace fenra::federation::trust_root
