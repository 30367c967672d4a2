/*
 * Judges an attestation row by its type and envelope dimension, throwing a FederationError at the
 * first broken rule and returning normally otherwise. The main check starts with rules about the
 * row itself and reads the author's key record only for accord, hard-case and reserved-prefix
 * rows. Its order matters, because it decides which error is reported for a row that breaks
 * several rules. The conformance check against the family grammar is a separate entry that the
 * main check does not call, so a caller needing both must invoke both.
 */
#include "fenra/federation/admission/dimension_rules.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "crossing/crossing_fields.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/federation/namespaces/registry.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/federation/trust_root/accord_root.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;

constexpr std::string_view kPrivateUseRange = "x_private:";
constexpr std::string_view kLifecycleRule = "accord:lifecycle:v1";
constexpr std::string_view kAccordRootMember = "accord_root";
constexpr std::string_view kHardCaseDuty = "infra:record_hard_case";

// A non-object envelope, a missing member and a non-string value all give nullopt, so callers
// cannot tell them apart. The view does not own its text, so the envelope must stay alive while it
// is used.
std::optional<std::string_view> string_member(const Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

[[noreturn]] void refuse_capacity(const Attestation& row, std::string_view named) {
  throw FederationError(
      fe::CapacitySelfEmissionRejected{row.attesting_key_id, std::string(named)});
}
[[noreturn]] void refuse_age(const Attestation& row, std::string_view named) {
  throw FederationError(
      fe::AgeAssuranceSelfEmissionRejected{row.attesting_key_id, std::string(named)});
}

// `accepted` is text for the reader of the error: it holds either identity types or one sentence
// about a missing conferral, so it should not be parsed as a list of types.
[[noreturn]] void emitter_mismatch(std::string dimension, std::string prefix,
                                   std::vector<std::string> accepted, std::string identity_type) {
  throw FederationError(fe::ReservedPrefixEmitterMismatch{
      std::move(dimension), std::move(prefix), std::move(accepted), std::move(identity_type)});
}

std::string unset_identity_text(std::string_view duty) {
  return "delegated scope " + std::string(duty) +
         " \u2014 but this directory has no node identity, so conferral cannot be verified. Call "
         "set_node_key_id().";
}

// Whether `author` holds `duty` through a conferral rooted in a root this node trusts; refuses
// (as a mismatch of `dimension` under `prefix`) when this node has no identity to ask with or no
// conferral is found. `no_grant_text` is the accepted-list text of the second refusal.
void require_conferred_duty(const FederationDirectory& directory, std::string_view author,
                            std::string_view duty, const std::string& dimension,
                            const std::string& prefix, const std::string& identity_type,
                            std::string no_grant_text) {
  // The conferral is resolved from this node's own point of view, so its id has to be known before
  // the question can be put.
  const std::optional<std::string> self = directory.node_key_id();
  if (!self) emitter_mismatch(dimension, prefix, {unset_identity_text(duty)}, identity_type);
  if (trust_root::resolve_infra_conferral(directory, *self, author, duty)) return;
  emitter_mismatch(dimension, prefix, {std::move(no_grant_text)}, identity_type);
}

// A type one of the registry's carrier patterns matches whole.
bool is_carrier_type(std::string_view type) {
  for (const namespaces::CarrierPattern& carrier : namespaces::registry_carrier_patterns()) {
    if (carrier.expression.matches(type)) return true;
  }
  return false;
}

}  // namespace

// Only a `scores` row can take its name from the envelope, and only for two prefixes. With type
// `scores`, dimension `age_assurance:x` yields `age_assurance:x`, while dimension `capacity:x`
// still yields `scores`. The result is what the reserved-prefix lookup and its errors use.
std::string effective_dimension(std::string_view attestation_type, const Value& envelope) {
  if (attestation_type == "scores") {
    const std::optional<std::string_view> dimension = crossing::payload_dimension(envelope);
    if (dimension &&
        (dimension->starts_with("age_assurance:") || dimension->starts_with("capacity_assurance:")))
      return std::string(*dimension);
  }
  return std::string(attestation_type);
}

const ReservedPrefix* find_reserved_prefix_rule(std::string_view dimension) {
  for (const ReservedPrefix& rule : reserved_prefix_table()) {
    // The first match wins, so if one prefix in the table begins another, their order in the table
    // decides which rule applies.
    if (dimension.starts_with(rule.prefix)) return &rule;
  }
  return nullptr;
}

void check_private_use_dimension(std::string_view dimension, std::string_view cohort_scope) {
  // Only the exact scope `federation` is barred: `x_private:a` passes here under another scope.
  if (cohort_scope != "federation" || !dimension.starts_with(kPrivateUseRange)) return;
  throw FederationError(fe::NamespacePrivateUseNotFederatable{
      std::string(dimension), std::string(kPrivateUseRange),
      "namespace_private_use_not_federatable"});
}

// The reading the trust-root walks act on, so that admission refuses exactly the rows they
// could not resolve.
void check_accord_root_stamp(const Attestation& row) {
  // Two readings refuse the row, and whatever else the reading holds passes without an error.
  const trust_root::AccordRootReading reading = trust_root::accord_root_of(row);
  if (const auto* unnamed = std::get_if<trust_root::Unnamed>(&reading)) {
    throw FederationError(fe::AccordRootUnnamed{row.attestation_id, unnamed->family,
                                                std::string(kAccordRootMember)});
  }
  if (const auto* two = std::get_if<trust_root::Disagrees>(&reading)) {
    throw FederationError(fe::AccordRootDisagrees{row.attestation_id, two->envelope_root,
                                                  two->attested_key_id, std::string(kLifecycleRule),
                                                  std::string(kAccordRootMember)});
  }
}

void check_dimension_conformance(const Attestation& row) {
  const std::optional<std::string_view> dimension =
      string_member(row.attestation_envelope, "dimension");
  if (!dimension) return;
  const namespaces::DimensionMatch match = namespaces::canonicalize_dimension(*dimension);
  // Only these two refusals stop a row here. An empty refusal compares unequal to both, so a
  // conforming dimension returns at this point and the dereference below is reached only when a
  // value is present.
  if (match.refusal != namespaces::NamespaceRefusal::case_malformed &&
      match.refusal != namespaces::NamespaceRefusal::vocab_value_unregistered)
    return;
  throw FederationError::invalid_argument(
      namespaces::refusal_token_of(*match.refusal) + ": dimension " + std::string(*dimension) +
      " does not conform to its family " +
      match.family.value_or("<no row: a malformed form of none>") +
      " under VR 3.1.7 R3 \u2014 segment classes, closed enumerations and the version tail are "
      "manifest DATA, compared byte-exactly; NOTHING case-folds, so a dimension breaking its "
      "grammar is malformed rather than a sibling, and would otherwise reach the family gates "
      "while evading the leaf checks that key on the exact spelling.");
}

void check_attestation_dimension_rules(const FederationDirectory& directory,
                                       const Attestation& row,
                                       const std::optional<records::KeyRecord>& attester) {
  const std::string& type = row.attestation_type;
  // Self-attestation is plain equality of the two key ids, so two different keys held by one party
  // do not count as self-attested.
  const bool self_attested = row.attesting_key_id == row.attested_key_id;
  const std::optional<std::string_view> dimension =
      crossing::payload_dimension(row.attestation_envelope);

  // Self-emission by type, then by envelope dimension.
  if (self_attested && type.size() >= 9) {
    // The prefix `capacity:` is nine characters long and the others tested here are longer, so the
    // size guard skips only types that could not match.
    if (type.starts_with("capacity:") || type.starts_with("capacity_assurance:"))
      refuse_capacity(row, type);
    if (type.starts_with("age_assurance:")) refuse_age(row, type);
  }
  if (self_attested && dimension) {
    if (dimension->starts_with("capacity_assurance:")) refuse_capacity(row, *dimension);
    if (dimension->starts_with("age_assurance:")) refuse_age(row, *dimension);
  }

  // The self-declared age level is reserved, whoever the author.
  if (type == "age_self_declared:level" || type.starts_with("age_self_declared:level:"))
    throw FederationError(fe::DimensionRejected{type, "self_declared_level_reserved"});

  // The block above does not catch this dimension, since `capacity_assurance:` and `capacity:`
  // differ at the ninth character. The error differs too: a `capacity:` type gets the capacity
  // rejection, a `capacity:` dimension an invalid argument.
  if (self_attested && dimension && dimension->starts_with("capacity:")) {
    throw FederationError::invalid_argument(
        "capacity:* attestation must not be self-attested (attesting_key_id == attested_key_id) "
        "\u2014 MRG \u00a77.5 anti-Goodhart, AV-62");
  }
  if (self_attested && type.starts_with("health:liveness:"))
    throw FederationError(fe::DimensionRejected{type, "invariant_registry_self_emission_forbidden"});

  // Registry conformance: a type no carrier pattern matches, then the envelope dimension (never
  // exempt as a carrier), must be a name the namespace registry admits.
  if (!is_carrier_type(type)) namespaces::check_namespace_family_registered(type);
  if (dimension) namespaces::check_namespace_family_registered(*dimension);

  // Type and dimension are checked separately because a private-use name in either one is enough
  // to bar a federated row.
  check_private_use_dimension(type, row.cohort_scope);
  if (dimension) check_private_use_dimension(*dimension, row.cohort_scope);

  // This and the root stamp check must stay above the early return below, or rows outside the
  // three emitter groups would skip them.
  check_ledger_binding(type, row.attestation_envelope, row.attested_key_id);
  check_accord_root_stamp(row);

  // Emitter classification: only these rows read the author's record.
  const bool accord_row = type.starts_with("accord:");
  const bool hard_case_row = type.size() >= 10 && type.starts_with("hard_case:");
  const std::string effective = effective_dimension(type, row.attestation_envelope);
  // Looked up by effective dimension, whereas the accord and hard-case flags use the raw type. A
  // row can therefore fall under a flag and a table rule at once, and must then satisfy both.
  const ReservedPrefix* rule = find_reserved_prefix_rule(effective);
  if (!accord_row && !hard_case_row && rule == nullptr) return;

  // A record passed in takes precedence and is not compared with the row, so the caller must pass
  // the one belonging to `attesting_key_id`. If the directory has none either, the identity type
  // is empty, which fails the accord and hard-case comparisons instead of skipping them.
  std::optional<records::KeyRecord> record = attester;
  if (!record) record = directory.lookup_public_key(row.attesting_key_id);
  const std::string identity_type = record ? record->identity_type : std::string();

  // Compared whole: an accord holder that is also something else is refused.
  if (accord_row && identity_type != "accord_holder")
    throw FederationError(fe::AccordDimensionRequiresAccordHolder{type, identity_type});

  if (hard_case_row) {
    if (identity_type != "substrate_persist")
      emitter_mismatch(type, "hard_case:", {"substrate_persist"}, identity_type);
    // A substrate key's record about itself needs no conferral; about another party it does.
    if (!self_attested) {
      require_conferred_duty(directory, row.attesting_key_id, kHardCaseDuty, type, "hard_case:",
                             identity_type,
                             "delegated scope " + std::string(kHardCaseDuty) +
                                 " from a root this node trusts (this row is ABOUT another "
                                 "party)");
    }
  }

  // Accord and hard-case rows that match no table rule finish here, having already met their own
  // requirements.
  if (rule == nullptr) return;
  // The conferral is asked first: a duty-bearing prefix needs both it and the identity type.
  if (rule->required_duty) {
    require_conferred_duty(directory, row.attesting_key_id, *rule->required_duty, effective,
                           rule->prefix, identity_type,
                           "delegated scope " + *rule->required_duty +
                               " from a root this node trusts");
  }
  // One accepted emitter is enough. A rule with an empty list accepts nobody, because the loop
  // never runs and the refusal below follows.
  for (const std::string& emitter : rule->emitters) {
    if (records::identity_type_set_has(identity_type, emitter)) return;
  }
  // A copy is sorted, so the error lists emitters in a stable order and the rule itself is left
  // unchanged.
  std::vector<std::string> accepted = rule->emitters;
  std::sort(accepted.begin(), accepted.end());
  emitter_mismatch(effective, rule->prefix, std::move(accepted), identity_type);
}

}  // namespace fenra::federation::admission
