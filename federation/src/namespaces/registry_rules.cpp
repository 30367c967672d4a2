/*
 * Answers questions about attestation types and dimensions from the registry views, the supersets
 * keys and the reserved-prefix rules, and refuses rows that break the namespace rules. Most
 * dimension lookups first go through canonicalize_dimension and then work from the family or
 * refusal it reports. The two check_ functions throw FederationError on refusal and return quietly
 * otherwise. A registry without row types is a NamespaceRegistryFault instead, since the fault
 * then lies in the registry and not in the row.
 */
#include "fenra/federation/namespaces/registry_rules.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <set>

#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/federation/namespaces/supersets.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::namespaces {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

// Heads governed besides those of the reserved-prefix rules.
constexpr std::array<std::string_view, 9> kFixedGovernedHeads = {
    "hard_case:", "age_self_declared:", "accord:", "ledger:", "capacity:",
    "objection:", "quarantine:", "wa_adjudication:", "mesh_config:"};

// Computed at each call: the reserved-prefix rules stay their single source.
bool is_governed_head(std::string_view head) {
  if (std::find(kFixedGovernedHeads.begin(), kFixedGovernedHeads.end(), head) !=
      kFixedGovernedHeads.end())
    return true;
  // Reserved prefixes are cut to their head before the comparison, so one rule on a longer prefix
  // makes everything under that head governed.
  for (const admission::ReservedPrefix& rule : admission::reserved_prefix_table())
    if (family_head(rule.prefix) == head) return true;
  return false;
}

// The supersets families whose score rows describe their own emitter.
constexpr std::array<std::string_view, 7> kSelfEmittedScoreFamilies = {
    "trace:*",
    "trace_manifest:*",
    "transport:{kind}",
    "audit_chain:hash_continuity",
    "corpus_health:n_eff_measurable",
    "federation_directory:replication_lag",
    "identity_continuity:relational_anchor"};

[[noreturn]] void refuse_unregistered(std::string_view text, std::string_view head) {
  throw FederationError(fe::NamespaceFamilyUnregistered{
      std::string(text), std::string(head), "namespace_family_unregistered"});
}

}  // namespace

// Structural names are compared exactly and win over carriers; among carriers the first match
// wins. A carrier result is a pointer into the static pattern view, so the caller does not own it.
RowTypeMatch row_type_of(std::string_view attestation_type) {
  const std::optional<RowTypes>& row_types = registry_row_types();
  // Checked up front because the carrier list is simply empty without row types, and every type
  // would otherwise come back as unregistered.
  if (!row_types) {
    throw NamespaceRegistryFault(
        "the vendored registry carries `_meta.row_types` (VR 2.4, rc6) \u2014 a re-vendor that "
        "drops it removes the row-type gate's only source");
  }
  for (const std::string& structural : row_types->structural)
    if (structural == attestation_type) return StructuralRow{};
  for (const CarrierPattern& carrier : registry_carrier_patterns())
    if (carrier.expression.matches(attestation_type)) return &carrier.row;
  return UnregisteredRow{};
}

// Returns a pointer into the static family table, or null when no family matched or the matched
// prefix is not in the table.
const RegistryFamily* registry_family_of(std::string_view dimension) {
  const DimensionMatch match = canonicalize_dimension(dimension);
  if (!match.family) return nullptr;
  for (const RegistryFamily& family : registry_families())
    if (family.prefix == *match.family) return &family;
  return nullptr;
}

// A registered family's own rule and kind take precedence. Text outside every family can still
// fall under a reserved stem, and then the kind is worked out by the same tests, in the same
// order, as in build_family_table.
std::pair<std::optional<ReservedRule>, EmissionKind> resolve_attestation_row_type(
    std::string_view text) {
  if (const RegistryFamily* family = registry_family_of(text))
    return {family->reserved_rule, family->emission_kind};
  const auto stem_rule = reserved_stem_rule_for(text);
  if (!stem_rule) return {std::nullopt, EmissionKind::Other};
  EmissionKind kind = EmissionKind::Other;
  if (text.size() >= 25 && text.starts_with("provenance:build_manifest"))
    kind = EmissionKind::BuildManifest;
  else if (stem_rule->first == "substrate-self-report")
    kind = EmissionKind::SubstrateSelfReport;
  return {ReservedRule{stem_rule->first, stem_rule->second}, kind};
}

std::optional<std::string> superset_family_of(std::string_view dimension) {
  const DimensionMatch match = canonicalize_dimension(dimension);
  if (match.refusal) return std::nullopt;
  const std::vector<std::string_view> keys = supersets_family_prefixes();
  if (match.family) {
    const std::string_view family = *match.family;
    // The binary search needs supersets_family_prefixes to return its keys in sorted order. An
    // exact key beats any wildcard key.
    if (std::binary_search(keys.begin(), keys.end(), family)) return std::string(family);
    std::optional<std::string_view> best;
    for (const std::string_view key : keys) {
      if (key.size() < 2 || !key.ends_with(":*")) continue;
      const std::string_view stem = key.substr(0, key.size() - 1);
      // Picks the longest wildcard stem that begins the family; best->size() - 1 is the stem
      // length of the current best. For family "a:b:c", "a:*" has a stem of 2 and "a:b:*" a stem
      // of 4, so "a:b:*" wins.
      if (family.starts_with(stem) && (!best || stem.size() >= best->size() - 1)) best = key;
    }
    if (best) return std::string(*best);
    return std::nullopt;
  }
  const std::string_view head = family_head(dimension);
  // A registered head with no matching family gets no superset. Only unregistered heads go on to
  // the head-wide key: "foo:bar" has head "foo:", which matches "foo:*" and not "foo:x:*".
  if (is_registered_family_head(head)) return std::nullopt;
  for (const std::string_view key : keys) {
    if (key.size() == head.size() + 1 && key.starts_with(head) && key.ends_with(":*"))
      return std::string(key);
  }
  return std::nullopt;
}

// Compares the supersets key, not the dimension itself, so the list entries must be spelled
// exactly as those keys are, placeholders included.
bool is_self_emitted_score_family(std::string_view dimension) {
  const std::optional<std::string> family = superset_family_of(dimension);
  return family && std::find(kSelfEmittedScoreFamilies.begin(), kSelfEmittedScoreFamilies.end(),
                             *family) != kSelfEmittedScoreFamilies.end();
}

// Makes a short label from the head: at most 64 code points, hence at most 256 bytes, with control
// characters shown as '?'.
std::string type_stem_label(std::string_view text) {
  const std::string_view head = family_head(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  const int32_t length = static_cast<int32_t>(head.size());
  std::string out;
  int32_t pos = 0;
  for (int characters = 0; pos < length && characters < 64; ++characters) {
    // U8_NEXT advances pos, so the start is saved to copy the character's original bytes. It sets
    // c negative for ill-formed input, which the c >= 0 test keeps out of the control ranges.
    const int32_t start = pos;
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    if (c >= 0 && (c < 32 || (c >= 127 && c <= 159)))
      out.push_back('?');
    else
      out.append(head.substr(start, pos - start));
  }
  return out;
}

bool is_sensitive_config_leaf(std::string_view dimension) {
  for (std::string_view leaf : {std::string_view("config:admission"), std::string_view("config:transport")}) {
    if (dimension == leaf) return true;
    // Both leaves are 16 characters long, so more than 17 means something follows the colon:
    // "config:admission:x" matches, "config:admission:" and "config:admissions" do not. The length
    // test also keeps the index in range.
    if (dimension.size() > 17 && dimension.starts_with(leaf) && dimension[leaf.size()] == ':')
      return true;
  }
  return false;
}

// Rows whose dimension is missing or not a string pass, as there is no leaf to judge. For a
// sensitive leaf, only the exact scope "self" is accepted.
void check_sensitive_config_leaf(const records::Attestation& row) {
  const base::json::Value* dimension = row.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return;
  if (!is_sensitive_config_leaf(dimension->as_string()) || row.cohort_scope == "self") return;
  throw FederationError::invalid_argument(
      dimension->as_string() +
      " is a SENSITIVE config leaf (VR 3.4.5.1) and may only be published at cohort_scope self; "
      "this row carries " +
      row.cohort_scope +
      ". An admission policy says what this node will accept and a transport config says how to "
      "reach it \u2014 either published past the node itself is a map for whoever is deciding how "
      "to approach it. An operational leaf such as config:load is unaffected and may take the "
      "smallest scope reaching the peers that route to it.");
}

// Empty text passes. The capacity marker is examined first because its malformed form has its own
// error, which the general refusal would otherwise hide.
void check_namespace_family_registered(std::string_view text) {
  if (text.empty()) return;
  const std::string_view head = family_head(text);
  using Kind = ReversibleCapacityMarker::Kind;
  const ReversibleCapacityMarker marker = reversible_capacity_marker(text);
  if (marker.kind == Kind::MalformedValues) {
    throw FederationError::invalid_argument(
        refusal_token_of(NamespaceRefusal::case_malformed) + ": " + std::string(text) +
        " is a VR 3.4.12 capacity companion whose {domain} is not a lowercase VR vocabulary "
        "token \u2014 refused, never folded");
  }
  // For this marker kind any refusal counts, whereas the general test below reacts only to
  // family_unregistered.
  if (marker.kind == Kind::DoesNotCanonicalize && canonicalize_dimension(text).refusal)
    refuse_unregistered(text, head);
  const std::optional<NamespaceRefusal> refusal = canonicalize_dimension(text).refusal;
  const bool unregistered = refusal == NamespaceRefusal::family_unregistered;
  if (is_governed_head(head)) {
    // Governed heads face the stricter test: the head itself must be registered, even when
    // canonicalization did not report the family as unregistered.
    if (unregistered || !is_registered_family_head(head)) refuse_unregistered(text, head);
    return;
  }
  if (unregistered) refuse_unregistered(text, head);
}

}  // namespace fenra::federation::namespaces
