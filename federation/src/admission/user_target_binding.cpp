/*
 * Decides whether a `delegates_to` row may place a steward over a key held by a user. Rows of
 * other types, and targets that are not registered users, pass untouched. Otherwise the target's
 * age band chooses the rule: a minor needs an adult user as granter, an adult needs live evidence
 * of incapacity that covers the binding, and an unproven age is refused. Evidence is gathered
 * afresh from the directory on each check, and a refusal is thrown with a short reason word.
 */
#include "fenra/federation/admission/user_target_binding.hpp"

#include <optional>
#include <utility>

#include "admission/envelope_member.hpp"
#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/records/capacity_state.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;

constexpr std::string_view kExcludedStem = "capacity_assurance:reversible_excluded:";
constexpr std::string_view kPendingStem = "capacity_assurance:reversible_pending:";

// Must not return: callers dereference optionals straight after the test that calls it.
[[noreturn]] void refuse(const Attestation& row, std::string reason) {
  throw FederationError(
      fe::UserTargetStewardBindingForbidden{row.attested_key_id, std::move(reason)});
}

// The token a capacity row speaks through: its type, a "scores" row's envelope `dimension`.
std::optional<std::string_view> capacity_token(const Attestation& row) {
  // A row of another type speaks through its type itself. A `scores` row without a string
  // `dimension` yields nothing and is skipped by the gathering.
  if (row.attestation_type != "scores") return std::string_view(row.attestation_type);
  return envelope_string_member(row.attestation_envelope, "dimension");
}

bool is_legitimacy_source(std::string_view source) {
  return source == "prior_will_proxy" || source == "wa_due_process_quorum" ||
         source == "emergency_necessity_expedited";
}

// The granter of a binding over an adult must be a registered adult user; an unregistered
// granter is no adult user here (not "granter_unresolved", which is the minor branch's word).
void require_adult_user_granter(const FederationDirectory& directory, const Attestation& row) {
  const std::optional<records::KeyRecord> granter =
      directory.lookup_public_key(row.attesting_key_id);
  if (!granter || !is_user_role(*granter)) refuse(row, "granter_not_adult_user");
  // An `unknown` band is refused as well: the granter has to be shown adult, not merely presumed
  // so.
  if (age_band(directory, row.attesting_key_id) != AgeBand::adult)
    refuse(row, "granter_not_adult_user");
}

}  // namespace

// One pass over the rows about the target. Findings of incapacity fill the domains and their
// attesters together; reversibility markers fill the two other sets, without recording who issued
// them.
CapacityEvidence gather_capacity_evidence(const FederationDirectory& directory,
                                          std::string_view target_key_id,
                                          const base::Instant& now) {
  CapacityEvidence evidence;
  for (const Attestation& row : directory.list_attestations_for(target_key_id)) {
    // The end is exclusive: a row expiring exactly at `now` no longer counts.
    if (row.expires_at && !(now < *row.expires_at)) continue;
    const std::optional<std::string_view> token = capacity_token(row);
    if (!token) continue;
    if (const auto finding = records::parse_capacity_assurance_dimension(*token)) {
      if (finding->state == "incapacitated") {
        evidence.incapacitated_domains.emplace(finding->domain);
        evidence.incapacity_attesters.insert(row.attesting_key_id);
      }
      // A finding in any other state adds nothing, and does not cancel an incapacity found by
      // another row.
      continue;
    }
    const namespaces::ReversibleCapacityMarker marker =
        namespaces::reversible_capacity_marker(*token);
    if (marker.kind != namespaces::ReversibleCapacityMarker::Kind::Marker) continue;
    if (marker.stem == kExcludedStem) {
      evidence.excluded_domains.insert(marker.domain);
    } else if (marker.stem == kPendingStem) {
      evidence.pending_domains.insert(marker.domain);
    }
  }
  return evidence;
}

// Tests run in a fixed order, and the first that fails supplies the reason, so reordering them
// changes the word a caller sees.
void check_adult_incapacity_binding(const FederationDirectory& directory, const Attestation& row,
                                    const base::Instant& now) {
  const CapacityEvidence evidence = gather_capacity_evidence(directory, row.attested_key_id, now);
  // Presumption of capacity: without a live finding the adult decides for themself.
  if (evidence.incapacitated_domains.empty()) refuse(row, "target_is_self_sovereign");
  require_adult_user_granter(directory, row);

  const Value& envelope = row.attestation_envelope;
  const std::set<std::string> scopes = envelope_scope_set(envelope);
  if (scopes.empty()) refuse(row, "scope_missing");
  const std::optional<std::string_view> source =
      envelope_string_member(envelope, "binding_legitimacy_source");
  // Both the tier and the source must name the emergency; either alone leaves the ordinary rule in
  // force. An absent member compares unequal.
  const bool acute = envelope_string_member(envelope, "binding_tier") == "T1_emergency_necessity" &&
                     source == "emergency_necessity_expedited";
  // Every scope must pass by itself. With incapacity found for a and b, and a reversible cause
  // excluded for a only, scopes {a} pass while {a, b} are refused; if b is pending, {a, b} pass in
  // the acute case.
  for (const std::string& scope : scopes) {
    if (is_protected_consent_domain(scope)) refuse(row, "scope_touches_protected_domain");
    if (!evidence.incapacitated_domains.contains(scope))
      refuse(row, "scope_exceeds_attested_domains");
    if (evidence.excluded_domains.contains(scope)) continue;
    if (acute && evidence.pending_domains.contains(scope)) continue;
    refuse(row, "capacity_reversible_not_excluded");
  }

  // Whoever found the incapacity may neither hold nor petition for the binding it opens.
  const std::optional<std::string_view> petitioner =
      envelope_string_member(envelope, "petitioner_key_id");
  // Compares against the attesters of every domain found, not just those in the requested scopes.
  if (evidence.incapacity_attesters.contains(row.attesting_key_id) ||
      (petitioner && evidence.incapacity_attesters.contains(std::string(*petitioner))))
    refuse(row, "attester_conflicted");
  if (!source || !is_legitimacy_source(*source)) refuse(row, "missing_legitimacy_source");

  const std::optional<std::string_view> valid_until =
      envelope_string_member(envelope, "valid_until");
  // A binding over an adult may not be open-ended.
  if (!valid_until) refuse(row, "missing_valid_until");
  base::Instant until;
  try {
    until = base::parse_rfc3339_strict(*valid_until);
  } catch (const base::InstantParseError&) {
    refuse(row, "valid_until_unparseable");
  }
  // The cadence runs from `now`, not from the row's own assertion time. An end exactly on the
  // bound is accepted.
  base::Instant bound = now;
  bound.seconds += kIncapacityReviewCadenceSeconds;
  // Lapse is the readers' business: a binding already past its end is admitted here and is
  // simply never live.
  if (bound < until) refuse(row, "valid_until_exceeds_review_cadence");
}

// Returning means this rule has no objection; it does not make the binding live.
void check_user_target_steward_binding(const FederationDirectory& directory, const Attestation& row,
                                       const base::Instant& now) {
  if (row.attestation_type != "delegates_to") return;
  const std::optional<records::KeyRecord> target = directory.lookup_public_key(row.attested_key_id);
  if (!target || !is_user_role(*target)) return;
  const AgeBand band = age_band(directory, row.attested_key_id);
  // The target self-anchors unless it also holds the node role or is a proven minor; the record
  // and band just read decide it.
  const bool self_anchors = !is_node_role(*target) && band != AgeBand::minor;
  // A plain delegation from one key to a user who anchors themself takes no control of that user,
  // so only one marked as an owner binding goes on to the age rules.
  if (self_anchors && !carries_owner_binding(row.attestation_envelope)) return;

  switch (band) {
    case AgeBand::minor: {
      const std::optional<records::KeyRecord> granter =
          directory.lookup_public_key(row.attesting_key_id);
      if (!granter) refuse(row, "granter_unresolved");
      if (!is_user_role(*granter)) refuse(row, "granter_not_adult_user");
      if (age_band(directory, row.attesting_key_id) != AgeBand::adult)
        refuse(row, "granter_not_adult_user");
      return;
    }
    case AgeBand::adult:
      check_adult_incapacity_binding(directory, row, now);
      return;
    // The steward rules elsewhere presume an unproven age to be adult; here neither branch may be
    // chosen on a presumption, so the row is refused.
    case AgeBand::unknown:
      refuse(row, "target_age_unverified");
  }
}

}  // namespace fenra::federation::admission
