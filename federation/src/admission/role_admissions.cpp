/*
 * Decides whether a key record may carry the privileged roles it claims, and refuses by throwing
 * FederationError. A record that does not claim a role passes that role's gate untouched. One that
 * does must clear four steps in order: an accord-holder seat resolves, the withdrawal authority
 * check runs, no tombstone stands, and the co-scrub check returns no reason to refuse.
 * run_role_admissions chains the gates, so the first that fails decides which error the caller
 * sees. holds_infra_attest answers the later question for a key already stored. Nothing is kept
 * here between calls; the facts come from the directory, the record and the anchors.
 */
#include "fenra/federation/admission/role_admissions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::admission {

namespace {

using records::FederationError;
namespace fe = records::federation_error;

// The accord-conferred class of the role vocabulary, in vocabulary order.
constexpr std::array<std::string_view, 2> kAccordConferredRoles = {"registry", "verify"};

// Every roster failure is reported on the Anchor leg. The fault word separates "absent", where no
// seat was found, from "unreadable", where a lookup failed.
[[noreturn]] void no_root(std::string_view label, std::string fault, std::string detail) {
  throw FederationError(FederationError::Payload(
      fe::NoConstitutionalRootYet{std::string(label), records::ConstitutionalLeg::Anchor,
                                  std::move(fault), std::move(detail)}));
}

// A tombstone stands against the key unless it names the key itself as its successor.
bool withdrawal_stands(const std::optional<std::string>& superseded_by, std::string_view key_id) {
  // For key "k1", a missing successor or "k2" leaves the withdrawal in force; only "k1" lifts it.
  return !superseded_by || *superseded_by != key_id;
}

}  // namespace

// Proves only that some authority exists: the first anchor that resolves ends the search, and
// counting a quorum is left to the co-scrub check. Nothing is returned, so callers hand the same
// anchors on to the later steps.
void resolve_accord_holder_roster(const FederationDirectory& directory, std::string_view label,
                                  std::span<const std::string> anchors) {
  if (anchors.empty()) {
    no_root(label, "absent",
            "the accord-holder roster is empty before any lookup — there is no authority set "
            "for this decision to be tallied against");
  }
  for (const std::string& anchor : anchors) {
    std::optional<records::KeyRecord> found;
    try {
      found = directory.lookup_public_key(anchor);
    } catch (const FederationError& error) {
      // A failed lookup ends the search at once, even if a later anchor might resolve, so a
      // directory that cannot be read is never reported as an absent seat.
      no_root(label, "unreadable",
              "resolving accord holder " + anchor + ": " + std::string(error.what()));
    }
    if (found) return;
  }
  no_root(label, "absent",
          "not one of the " + std::to_string(anchors.size()) +
              " declared accord-holder seat(s) resolves in this node's directory, so there is "
              "no roster to tally a quorum against");
}

void canonical_role_admission(const FederationDirectory& directory,
                              const records::KeyRecord& record,
                              std::span<const std::string> anchors) {
  // Tested before the roster, so a key without this claim is admitted even on a node where no
  // accord holder resolves.
  if (!records::key_claims_role(record, "canonical")) return;
  resolve_accord_holder_roster(directory, "canonical_role_admission", anchors);
  accord::check_role_withdrawal_authority(directory, "canonical", record.key_id, anchors);
  // Canonical withdrawals have their own lookup, which takes no role name. The tombstone is tested
  // before the co-scrub, so new co-scrubs on the record cannot bring a withdrawn key back.
  if (const auto tombstone = directory.lookup_canonical_withdrawal(record.key_id);
      tombstone && withdrawal_stands(tombstone->superseded_by, record.key_id)) {
    throw FederationError(FederationError::Payload(
        fe::CanonicalRoleWithdrawn{record.key_id, tombstone->superseded_by}));
  }
  // Every canonical claim takes the FIPS-custody mode (floor minimum 3); the seats it counts
  // are the compiled-in accord-holder seed's, none in a build without seed documents.
  if (std::optional<std::string> reason =
          accord::canonical_accord_co_scrub(directory, record, anchors)) {
    throw FederationError(FederationError::Payload(fe::CanonicalRoleNotAccordConferred{
        record.key_id, record.scrub_key_id, std::move(*reason)}));
  }
}

void infra_attest_role_admission(const FederationDirectory& directory,
                                 const records::KeyRecord& record,
                                 std::span<const std::string> anchors) {
  if (!records::key_claims_role(record, "infra:attest")) return;
  resolve_accord_holder_roster(directory, "infra_attest_role_admission", anchors);
  accord::check_role_withdrawal_authority(directory, "infra:attest", record.key_id, anchors);
  if (const auto tombstone = directory.lookup_role_withdrawal("infra:attest", record.key_id);
      tombstone && withdrawal_stands(tombstone->superseded_by, record.key_id)) {
    throw FederationError(FederationError::Payload(
        fe::InfraAttestRoleWithdrawn{record.key_id, tombstone->superseded_by}));
  }
  // A returned string is the reason for refusal and travels in the error; an empty optional means
  // the co-scrub check passed.
  if (std::optional<std::string> reason =
          accord::verify_accord_co_scrub(directory, record, anchors)) {
    throw FederationError(FederationError::Payload(fe::InfraAttestRoleNotAccordConferred{
        record.key_id, record.scrub_key_id, std::move(*reason)}));
  }
}

// Same sequence as the infra:attest gate, with the role as a parameter. The errors therefore carry
// the role name, which is how a caller tells a "registry" refusal from a "verify" one.
void accord_role_admission(const FederationDirectory& directory, const records::KeyRecord& record,
                           std::string_view role, std::span<const std::string> anchors) {
  if (!records::key_claims_role(record, role)) return;
  resolve_accord_holder_roster(directory, "accord_role_admission", anchors);
  accord::check_role_withdrawal_authority(directory, role, record.key_id, anchors);
  if (const auto tombstone = directory.lookup_role_withdrawal(role, record.key_id);
      tombstone && withdrawal_stands(tombstone->superseded_by, record.key_id)) {
    throw FederationError(FederationError::Payload(
        fe::RoleWithdrawn{std::string(role), record.key_id, tombstone->superseded_by}));
  }
  if (std::optional<std::string> reason =
          accord::verify_accord_co_scrub(directory, record, anchors)) {
    throw FederationError(FederationError::Payload(fe::RoleNotAccordConferred{
        std::string(role), record.key_id, record.scrub_key_id, std::move(*reason)}));
  }
}

void registry_role_admission(const FederationDirectory& directory, const records::KeyRecord& record,
                             std::span<const std::string> anchors) {
  accord_role_admission(directory, record, "registry", anchors);
  accord_role_admission(directory, record, "verify", anchors);
}

void accord_conferred_roles_admission(const FederationDirectory& directory,
                                      const records::KeyRecord& record,
                                      std::span<const std::string> anchors) {
  for (std::string_view role : kAccordConferredRoles) {
    accord_role_admission(directory, record, role, anchors);
  }
}

// Rechecks the tombstone on each call because a withdrawal can be recorded after the key was
// admitted. An unknown key yields false, while a directory error propagates to the caller.
bool holds_infra_attest(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> stored = directory.lookup_public_key(key_id);
  if (!stored) return false;
  // Only the `roles` list: the stored row passed infra_attest_role_admission when written.
  if (std::find(stored->roles.begin(), stored->roles.end(), "infra:attest") == stored->roles.end()) {
    return false;
  }
  const auto tombstone = directory.lookup_role_withdrawal("infra:attest", key_id);
  // True with no tombstone, or with one that names this key as its own successor, matching the
  // rule used at admission.
  return !tombstone || !withdrawal_stands(tombstone->superseded_by, key_id);
}

void run_role_admissions(const FederationDirectory& directory, const records::KeyRecord& record,
                         std::span<const std::string> anchors) {
  // With several unmet claims on one record, the canonical refusal is the one thrown.
  canonical_role_admission(directory, record, anchors);
  infra_attest_role_admission(directory, record, anchors);
  registry_role_admission(directory, record, anchors);
  accord_conferred_roles_admission(directory, record, anchors);
}

}  // namespace fenra::federation::admission
