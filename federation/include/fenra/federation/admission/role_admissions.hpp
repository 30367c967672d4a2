#pragma once

// The role admissions of a key record. Four role words are never self-claimed: `canonical`,
// `infra:attest` and the accord-conferred `registry` and `verify` are conferred by the accord
// family and can be withdrawn by it. Before a store writes a key record it runs
// run_role_admissions: canonical_role_admission, infra_attest_role_admission and
// registry_role_admission (which also stands for the accord-conferred class), in that order, and
// writes nothing when one refuses.
//
// A record that claims none of a rule's roles passes that rule without any directory read. A
// claim needs an accord root: at least one of the accord-holder anchors must resolve in the
// directory, else the claim is refused as "no constitutional root yet". A withdrawal tombstone
// of the role wins over anything else. This node does not verify the accord co-scrub quorum of a
// registration envelope, so a claim that gets past the roster and the tombstone is refused as
// not accord-conferred: no role is admitted on an unverified claim.
//
// Threads: the caller's; each rule makes synchronous reads through the directory it is given
// and keeps no state.

#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::admission {

// Succeeds when, trying `anchors` in order with lookup_public_key, one resolves to a stored
// record. Throws FederationError (NoConstitutionalRootYet, operation `label`, anchor leg):
// "absent" for an empty list or when none resolves, "unreadable" when a lookup fails.
void resolve_accord_holder_roster(const FederationDirectory& directory, std::string_view label,
                                  std::span<const std::string> anchors);

// `canonical`: refusals CanonicalRoleWithdrawn and CanonicalRoleNotAccordConferred.
void canonical_role_admission(const FederationDirectory& directory,
                              const records::KeyRecord& record,
                              std::span<const std::string> anchors);

// `infra:attest`: refusals InfraAttestRoleWithdrawn and InfraAttestRoleNotAccordConferred.
void infra_attest_role_admission(const FederationDirectory& directory,
                                 const records::KeyRecord& record,
                                 std::span<const std::string> anchors);

// One accord-conferred role word: refusals RoleWithdrawn and RoleNotAccordConferred.
void accord_role_admission(const FederationDirectory& directory, const records::KeyRecord& record,
                           std::string_view role, std::span<const std::string> anchors);

// accord_role_admission for `registry`, then `verify`; the first refusal is thrown.
void registry_role_admission(const FederationDirectory& directory, const records::KeyRecord& record,
                             std::span<const std::string> anchors);

// The four write-side rules in the order the stores run them.
void run_role_admissions(const FederationDirectory& directory, const records::KeyRecord& record,
                         std::span<const std::string> anchors);

}  // namespace fenra::federation::admission
