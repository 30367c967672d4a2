#pragma once

// Steward bindings over human keys. A `delegates_to` naming a `user`-role key is admitted as a
// steward binding only as guardianship of a proven minor by a proven adult user, or as an
// adult-incapacity guardianship that the target's live capacity findings support; an adult, or
// a user whose age is not proven, is sovereign. A plain scoped delegation between sovereign
// users (no owner-binding marker, no `binding_legitimacy_source`) is no steward binding and
// passes.
//
// Every refusal is FederationError UserTargetStewardBindingForbidden carrying the target and
// the first reason met. A directory failure (and so a failure of the age band) propagates
// unchanged. Written once over FederationDirectory: reads one at a time, nothing cached, no lock,
// nothing written. Threads: the caller's.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// How long past the moment of admission an adult-incapacity binding may run before review.
inline constexpr std::int64_t kIncapacityReviewCadenceSeconds = 7'776'000;

// Whether an envelope declares a steward binding is carries_owner_binding (row_checks.hpp); the
// protected scope names are is_protected_consent_domain's.

// What the target's live incoming rows say about its capacity, gathered once per admission.
struct CapacityEvidence {
  std::set<std::string> incapacitated_domains;
  std::set<std::string> excluded_domains;  // "capacity_assurance:reversible_excluded:" companions
  std::set<std::string> pending_domains;   // "capacity_assurance:reversible_pending:" companions
  std::set<std::string> incapacity_attesters;
};

// The evidence from `list_attestations_for(target)`: rows live at `now` (no `expires_at`, or
// one strictly later), each read by its token (its type, a "scores" row's envelope `dimension`).
CapacityEvidence gather_capacity_evidence(const FederationDirectory& directory,
                                          std::string_view target_key_id, const base::Instant& now);

// The whole rule; `now` is the admitting node's clock reading, used for every test of the call.
void check_user_target_steward_binding(const FederationDirectory& directory,
                                       const records::Attestation& row, const base::Instant& now);

// The adult branch: a binding over a proven adult only under a live incapacity finding, within
// the incapacitated and exclusion-companioned domains, by an unconflicted adult user, with a
// legitimacy source and a `valid_until` inside the review cadence.
void check_adult_incapacity_binding(const FederationDirectory& directory,
                                    const records::Attestation& row, const base::Instant& now);

}  // namespace fenra::federation::admission
