#pragma once

// Scoped consent read through the keys that stand for a machine: the machine's own key and its
// principals, the user keys that steward-bind it (admission::steward_bindings_of). A human may
// consent for a machine of theirs by signing a row about the target that names the machine in
// `for_key_id`; such a row counts for that machine only, never for another machine of the same
// human. The per-key folds are combined as a reverse quorum on the stop: any one revocation
// stops, else any grant grants.
//
// Written once over FederationDirectory, so every backend answers alike; reads only, caches
// nothing, holds no lock. The first failing read ends the call with its records::FederationError
// unchanged; no partial answer is returned. Any thread.

#include <optional>
#include <span>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/scoped_stance.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::consent {

// The combination of per-key stances: state revoked when any is revoked, else granted when any
// is granted, else expired when any is expired, else unspecified (also for none at all);
// retain_until the earliest bound present among them, whatever the state it came with.
records::ScopedStance combine_principal_stances(std::span<const records::ScopedStance> stances);

// The subject's own stance toward the target (the directory's resolve_scoped_stance) combined
// with one stance per principal of the subject other than the subject itself. A principal's fold
// sees the target's rows by everyone else, its own retractions (recants, withdraws, supersedes)
// and those of its other rows whose for-key is the subject; its rows naming no machine or
// another machine are left out. The target's rows are read once, and only when the subject has
// a principal.
records::ScopedStance resolve_scoped_stance_by_principals(
    const FederationDirectory& directory, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now);

// The stance of resolve_scoped_stance_by_principals, bound dropped.
records::ConsentStance resolve_scoped_consent_by_principals(
    const FederationDirectory& directory, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now);

// Whether `row` speaks for the machine `machine_key_id`: authored by the machine itself (nothing
// is read), or naming it as its for-key (audience::grant_for_key_id) and authored by one of its
// principals. The principals are read only in that last case.
bool grant_authored_for(const FederationDirectory& directory, const records::Attestation& row,
                        std::string_view machine_key_id);

}  // namespace fenra::federation::consent
