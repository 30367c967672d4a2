/*
 * Decides under which numbered rule, 1 to 5, a withdraws row may withdraw the attestation it
 * references. The derivation resolves the target, turns key_grant targets away, and runs a ladder
 * that tries the rules from the closest tie to the most distant. The ladder hands errors back as
 * values, because the ownership reclaim gate may still admit what it refused. A new withdrawal is
 * walked to the directory's current depth, a stored one to the depth recorded for it. The
 * directory is only read here, so recording the result is left to the caller.
 */
#include "fenra/federation/admission/withdraws_rule.hpp"

#include <utility>
#include <variant>

#include "admission/duty_holders.hpp"
#include "admission/principal.hpp"
#include "admission/steward_binding.hpp"
#include "fenra/federation/accord/ownership_reclaim.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;

// Yields nullopt alike for a non-object envelope, a missing member and a non-string value. The
// view points into the envelope, which must outlive it.
std::optional<std::string_view> string_member(const Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  for (const std::string& item : list) {
    if (item == key) return true;
  }
  return false;
}

// The ladder's answer: a rule, or the error it ended in.
using LadderOutcome = std::variant<std::uint8_t, FederationError>;

// The order of the rungs decides the number: an issuer that is both producer and subject gets 1,
// not 2. FederationErrors, including those from directory reads, are returned rather than thrown
// so that the caller can consult the reclaim gate first.
LadderOutcome rule_ladder(const FederationDirectory& directory, const Attestation& withdraws,
                          const Attestation& target, std::uint32_t depth) {
  const std::string& issuer = withdraws.attesting_key_id;
  const std::string& producer = target.attesting_key_id;
  const std::vector<std::string>& subjects = target.subject_key_ids;
  try {
    if (issuer == producer) return std::uint8_t{1};
    std::optional<std::string> owner;
    try {
      owner = owner_of(directory, producer);
    } catch (const FederationError& error) {
      // An ambiguous owner just leaves owner empty, so the issuer can still qualify by a later
      // rung; other kinds end the ladder.
      if (error.kind() != FederationError::Kind::AmbiguousNodeOwner) throw;
    }
    // Both tests must hold: owner_of names the issuer, and the issuer was a bound owner at the
    // time the target was asserted. An owner bound only afterwards falls through to the later
    // rungs.
    if (owner && *owner == issuer &&
        owners_bound_at(directory, producer, target.asserted_at).contains(issuer))
      return std::uint8_t{1};

    const std::optional<std::string_view> dimension =
        string_member(target.attestation_envelope, "dimension");
    // This stands before the subject and delegation rungs, so for these dimensions the ladder
    // grants nothing but rule 1. The flag is false because no walk has run yet.
    if (dimension && (dimension->starts_with("capacity:") || dimension->starts_with("detection:")))
      return FederationError(fe::WithdrawsNotAdmitted{issuer, target.attestation_id, false});

    if (contains(subjects, issuer)) return std::uint8_t{2};
    if (!subjects.empty()) {
      // The issuer may be listed under a canonical identity instead of its key id, so each
      // identity it has bound is compared as well.
      for (const std::string& identity : canonical_bindings_of(directory, issuer)) {
        if (contains(subjects, identity)) return std::uint8_t{2};
      }
    }
    bool beyond_cap = false;
    const std::set<std::string> subject_set(subjects.begin(), subjects.end());
    if (!subjects.empty()) {
      // Rule 3 needs a walk from the issuer that reaches a subject. It is skipped without
      // subjects, as there would be nothing to reach.
      const ScopeWalkOutcome proxy = consent_revocation_reach(directory, issuer, subject_set, depth);
      if (proxy.target_reached) return std::uint8_t{3};
      beyond_cap = beyond_cap || proxy.beyond_cap;
    }
    // The second walk also accepts the producer as a target. With no subjects the producer is the
    // sole target, so rule 4 remains possible where rules 2 and 3 are not.
    std::set<std::string> delegated_targets = subject_set;
    delegated_targets.insert(producer);
    const ScopeWalkOutcome delegated =
        consent_revocation_reach(directory, issuer, delegated_targets, depth);
    if (delegated.target_reached) return std::uint8_t{4};
    beyond_cap = beyond_cap || delegated.beyond_cap;
    // beyond_cap is true if either walk reported it, which lets the refusal tell a depth limit
    // apart from a plain lack of any path.
    return FederationError(fe::WithdrawsNotAdmitted{issuer, target.attestation_id, beyond_cap});
  } catch (const FederationError& error) {
    return error;
  }
}

}  // namespace

// Translates the three gate outcomes: not gated, admitted, or refused, which is thrown. The gate
// judges the withdrawal alone; owner_binding only supplies the ids in the refusal. It is given the
// present time, so the answer can differ between calls on the same row.
OwnershipReclaimAdmission admit_ownership_reclaim(const FederationDirectory& directory,
                                                  const Attestation& withdraws,
                                                  const Attestation& owner_binding) {
  const accord::ReclaimOutcome outcome = accord::check_ownerless_reclaim_admission(
      directory, withdraws, accord::ownership_reclaim_config(), base::Instant::now());
  if (std::holds_alternative<accord::ReclaimNotGated>(outcome))
    return OwnershipReclaimAdmission::NotApplicable;
  if (std::holds_alternative<accord::ReclaimAdmitted>(outcome))
    return OwnershipReclaimAdmission::Admitted;
  const auto& refusal = std::get<accord::ReclaimRefused>(outcome);
  throw FederationError(fe::OwnershipReclaimRefused{
      owner_binding.attested_key_id, owner_binding.attestation_id, refusal.reason, refusal.detail});
}

// Evaluates the rows about the node as of the given instant, not as of now. Duplicate delegators
// collapse in the set.
std::set<std::string> owners_bound_at(const FederationDirectory& directory,
                                      std::string_view node_key_id, const base::Instant& at) {
  const std::vector<Attestation> rows = directory.list_attestations_for(node_key_id);
  const std::vector<std::string> owners = trust_root::owner_binding_delegators_at(rows, rows, at);
  return std::set<std::string>(owners.begin(), owners.end());
}

// Gathers identities from the key's own scores rows whose dimension carries a canonical binding
// hash. The prefix makes them comparable with subject key ids: a hash "ab12" becomes
// "canonical:sha256:ab12".
std::set<std::string> canonical_bindings_of(const FederationDirectory& directory,
                                            std::string_view key_id) {
  std::set<std::string> out;
  for (const Attestation& row : directory.list_attestations_by(key_id)) {
    if (row.attestation_type != "scores") continue;
    const std::optional<std::string_view> dimension =
        string_member(row.attestation_envelope, "dimension");
    if (!dimension) continue;
    if (std::optional<std::string> hash = canonical_binding_hash(*dimension))
      out.insert("canonical:sha256:" + *hash);
  }
  return out;
}

// Nullopt means that no rule was derived: another row type, no usable reference, an unknown target
// or a holds_bytes target. It is not a refusal, which is thrown, so callers must keep the two
// apart.
std::optional<std::uint8_t> derive_withdraws_admission_rule(const FederationDirectory& directory,
                                                            const Attestation& withdraws,
                                                            std::uint32_t depth) {
  if (withdraws.attestation_type != "withdraws") return std::nullopt;
  const std::optional<std::string_view> target_id =
      string_member(withdraws.attestation_envelope, "references_attestation_id");
  if (!target_id) return std::nullopt;
  const std::optional<Attestation> target = directory.get_attestation(*target_id);
  if (!target) {
    const std::optional<std::string_view> declared =
        string_member(withdraws.attestation_envelope, "references_attestation_type");
    // With the target absent, its declared type is the only evidence, and a declared key_grant is
    // refused here just as a resolved one is below.
    if (declared && declared->size() >= 10 && declared->starts_with("key_grant:")) {
      throw FederationError::invalid_argument(
          "withdraws declares a key_grant target \u2014 a shared key cannot be retroactively "
          "un-shared (VR 3); rotate the epoch instead (BLOB_REPLICATION.md \u00a715)");
    }
    return std::nullopt;
  }
  if (target->attestation_type.starts_with("key_grant:")) {
    throw FederationError::invalid_argument(
        "withdraws names a key_grant row (" + target->attestation_type +
        ") \u2014 a shared key cannot be retroactively un-shared (VR 3); rotate the epoch "
        "instead (BLOB_REPLICATION.md \u00a715)");
  }
  if (target->attestation_type.starts_with("holds_bytes:sha256:")) return std::nullopt;

  LadderOutcome outcome = rule_ladder(directory, withdraws, *target, depth);
  if (const auto* rule = std::get_if<std::uint8_t>(&outcome)) {
    // A non-producer rule over an owner binding is re-judged by the reclaim gate.
    if (*rule < 2 || *rule > 4 || !is_owner_binding_envelope(target->attestation_envelope))
      return *rule;
    if (admit_ownership_reclaim(directory, withdraws, *target) ==
        OwnershipReclaimAdmission::Admitted)
      return std::uint8_t{5};
    return *rule;
  }
  // A refusal or failure stands unless the gate admits the withdrawal (or refuses it itself).
  if (admit_ownership_reclaim(directory, withdraws, *target) == OwnershipReclaimAdmission::Admitted)
    return std::uint8_t{5};
  // Reached when the gate did not apply, so the ladder's own error surfaces, be it a refusal or a
  // failed read.
  throw std::get<FederationError>(std::move(outcome));
}

std::optional<std::uint8_t> rederive_withdraws_admission_rule(const FederationDirectory& directory,
                                                              const Attestation& withdraws) {
  // Using the recorded depth keeps a later change of the configured walk depth from altering the
  // rule of a stored row.
  const std::uint32_t depth = directory.withdraws_admission_depth(withdraws.attestation_id)
                                  .value_or(kUnrecordedWithdrawsDepth);
  return derive_withdraws_admission_rule(directory, withdraws, depth);
}

std::optional<std::uint8_t> admit_withdraws_rule(const FederationDirectory& directory,
                                                 const Attestation& withdraws) {
  return derive_withdraws_admission_rule(directory, withdraws, directory.withdraws_walk_depth());
}

// The node role is tested before the user role, so a record matching both yields false. A user is
// self-sovereign unless its age band is minor; an unknown key or any other role yields true.
bool is_self_sovereign(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record) return true;
  if (is_node_role(*record)) return false;
  if (is_user_role(*record)) return age_band(directory, key_id) != AgeBand::minor;
  return true;
}

}  // namespace fenra::federation::admission
