#pragma once

// The role admissions of a key record. Four role words are never self-claimed: `canonical`,
// `infra:attest` and the accord-conferred `registry` and `verify` are conferred by the accord
// family and can be withdrawn by it. Before a store writes a key record it runs
// run_role_admissions: canonical_role_admission, infra_attest_role_admission,
// registry_role_admission and accord_conferred_roles_admission, in that order, and writes
// nothing when one refuses.
//
// A record that claims none of a rule's roles passes that rule without any directory read. A
// claim needs an accord root: at least one of the accord-holder anchors must resolve in the
// directory, else the claim is refused as "no constitutional root yet". A withdrawal tombstone
// of the role wins over anything else. Then the registration envelope must carry the accord
// co-scrub quorum of the anchors (accord/co_scrub_quorum.hpp): a strict majority for
// `infra:attest`, `registry` and `verify`; for `canonical`, at least three holders proving FIPS
// hardware custody. The quorum's refusal text is carried in the not-accord-conferred refusal.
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

// accord_role_admission for each word of the accord-conferred class of the role vocabulary.
void accord_conferred_roles_admission(const FederationDirectory& directory,
                                      const records::KeyRecord& record,
                                      std::span<const std::string> anchors);

// Whether the stored key still holds `infra:attest`: its `roles` list names it and no tombstone
// stands against it. The co-scrub is not re-verified. Read failures are thrown.
bool holds_infra_attest(const FederationDirectory& directory, std::string_view key_id);

// The four write-side rules in the order the stores run them.
void run_role_admissions(const FederationDirectory& directory, const records::KeyRecord& record,
                         std::span<const std::string> anchors);

}  // namespace fenra::federation::admission
