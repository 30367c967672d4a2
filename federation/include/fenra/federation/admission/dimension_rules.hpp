#pragma once

// Who may emit what: the dimension and emitter rules every attestation meets before it is
// written. An attestation claims something by its `attestation_type` and by the `dimension` of
// its signed envelope; these rules decide whether its author may make that claim:
//
//   - capacity scores, capacity and age assurances and liveness health are never self-emitted;
//   - the self-declared age level is reserved;
//   - the type (unless a registry carrier pattern matches it whole) and the envelope dimension
//     are names the namespace registry admits (namespaces::check_namespace_family_registered);
//   - the private-use range "x_private:" never reaches the federation;
//   - accord rows name their accord root and come from accord holders;
//   - hard-case rows come from substrate keys, and about another party only with the
//     "infra:record_hard_case" conferral;
//   - a dimension under a reserved prefix (reserved_prefix_table, row_checks.hpp) comes from a
//     key of the prefix's identity type and, where the prefix names an infra duty, with that duty
//     conferred from a root this node trusts.
//
// The first rule that fails ends the check with its refusal (records::FederationError). Key
// records, this node's identity and conferrals are read only for rows that need them; directory
// and conferral errors pass up unchanged, never as a pass. Written once over FederationDirectory;
// holds no lock, keeps nothing between calls. Threads: the caller's.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::admission {

// The dimension the emitter rules judge: for a "scores" row, its envelope dimension when that
// begins with "age_assurance:" or "capacity_assurance:"; otherwise the attestation type.
std::string effective_dimension(std::string_view attestation_type,
                                const base::json::Value& envelope);

// The first row of the reserved-prefix table whose prefix begins `dimension`, or null.
const ReservedPrefix* find_reserved_prefix_rule(std::string_view dimension);

// A dimension on the private-use range at cohort_scope "federation" is refused
// (NamespacePrivateUseNotFederatable); every other pair passes.
void check_private_use_dimension(std::string_view dimension, std::string_view cohort_scope);

// An accord row (its type or envelope dimension under "accord:") names its accord root: a
// non-blank envelope `accord_root`, or for a "scores" row on "accord:lifecycle:v1" its
// attested_key_id when not blank; the two, when both are there, agree (AccordRootUnnamed,
// AccordRootDisagrees). The reading is trust_root::accord_root_of's.
void check_accord_root_stamp(const records::Attestation& row);

// A string envelope `dimension` must conform to its registry family as written: the matcher's
// case_malformed and vocab_value_unregistered refuse (FederationError, invalid argument,
// "<refusal token>: dimension <dimension> does not conform to its family <family> ..."); its
// other refusals are other rules' business, and a row without a string dimension passes.
void check_dimension_conformance(const records::Attestation& row);

// The rules above, in their fixed order. `attester` is the author's key record when the caller
// has already read it (the admission gate has); otherwise the record is read here when a rule
// needs it, a missing record giving the empty identity type.
void check_attestation_dimension_rules(const FederationDirectory& directory,
                                       const records::Attestation& row,
                                       const std::optional<records::KeyRecord>& attester =
                                           std::nullopt);

}  // namespace fenra::federation::admission
