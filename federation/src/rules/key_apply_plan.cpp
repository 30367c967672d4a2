/*
 * Decides what should happen when a key record is offered for a key id, without writing any row
 * itself. The general path, plan_key_record_replacement, looks up the held row and settles the
 * cheap cases first: no row, same hash, different public keys. It then branches on which of the
 * two rows is self-signed, and its expected refusals come back as values. The supersede and rebind
 * planners serve one kind of change each: they throw FederationError on refusal and return the
 * finished row with its new hash. All three treat the public keys as the identity, so no plan ever
 * replaces them.
 */
#include "fenra/federation/rules/key_apply_plan.hpp"

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "admission/principal.hpp"

namespace fenra::federation::rules {

namespace {

using records::FederationError;
using records::KeyApplyRefusal;
using Kind = records::FederationError::Kind;

// Compares two ids and checks no signature. Paths that need proof of the signature call
// registration_verifies separately.
bool self_signed(const records::KeyRecord& record) { return record.scrub_key_id == record.key_id; }

KeyApplyPlan refuse(KeyApplyRefusal reason) {
  return records::Refused<KeyApplyRefusal>{reason};
}

// Both halves of the hybrid key must match. The base64 text is compared, not the decoded bytes, so
// two spellings of one key would count as different keys.
bool same_keys(const records::KeyRecord& a, const records::KeyRecord& b) {
  return a.pubkey_ed25519_base64 == b.pubkey_ed25519_base64 &&
         a.pubkey_ml_dsa_65_base64 == b.pubkey_ml_dsa_65_base64;
}

// Reads the identity type as a comma-separated list, trims spaces around each word and looks for
// an exact match. For "node, canonical" the first comma is at 4, so five characters are dropped,
// and " canonical" trims to a match. A word that merely contains "canonical" does not count.
bool lists_canonical(std::string_view identity_type) {
  while (!identity_type.empty()) {
    const std::size_t comma = identity_type.find(',');
    std::string_view word = identity_type.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (word == "canonical") return true;
    // This exit must come before the prefix is removed: npos + 1 wraps to 0, so the last word
    // would be scanned again forever.
    if (comma == std::string_view::npos) break;
    identity_type.remove_prefix(comma + 1);
  }
  return false;
}

// Takes the start time from inside the registration envelope, not from the row's own valid_from,
// which same_registration allows to differ between nodes. A missing, non-string or unparsable
// value yields nullopt, which canonical_resupersede_admitted treats as a refusal.
std::optional<base::Instant> envelope_valid_from(const base::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* valid_from = envelope.as_object().find("valid_from");
  if (valid_from == nullptr || !valid_from->is_string()) return std::nullopt;
  try {
    return base::parse_rfc3339(valid_from->as_string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// verify_key_registration as the plan reads it: a record whose proof does not hold is a refusal,
// anything else that fails is the plan's error.
bool registration_verifies(const FederationDirectory& directory, const records::KeyRecord& record) {
  try {
    (void)records::verify_key_registration(directory, record);
    return true;
  } catch (const FederationError& error) {
    if (error.kind() == Kind::InvalidArgument || error.kind() == Kind::SignatureInvalid) {
      return false;
    }
    throw;
  }
}

// Two self-signed rows of one key carrying the same signed registration envelope and the same
// claims but for `valid_from`: each node that registers a person's key from the same signed
// envelope (every node the person claims does) starts the row at its own clock, which the
// registration does not sign. The offered row then says nothing the held one does not.
bool same_registration(const records::KeyRecord& stored, const records::KeyRecord& offered) {
  // These two fields are compared here because first_claim_difference does not look at them.
  if (offered.registration_envelope != stored.registration_envelope ||
      offered.original_content_hash != stored.original_content_hash) {
    return false;
  }
  // Giving the copy the held start time cancels that one difference, so first_claim_difference
  // effectively tests the remaining claims. Rows started at 10:00 and 10:05 but otherwise alike
  // are thus the same registration.
  records::KeyRecord restarted = offered;
  restarted.valid_from = stored.valid_from;
  return !first_claim_difference(stored, restarted);
}

}  // namespace

// Returns the name of the first differing claim in the order below, or nullopt when all agree. If
// both valid_until and roles differ, the answer is "valid_until". Keys, envelope, signatures and
// hashes are outside the comparison, so callers must test those themselves. plan_rebind puts the
// name in its error message.
std::optional<std::string> first_claim_difference(const records::KeyRecord& a,
                                                  const records::KeyRecord& b) {
  if (a.identity_type != b.identity_type) return "identity_type";
  if (a.identity_ref != b.identity_ref) return "identity_ref";
  if (a.valid_from != b.valid_from) return "valid_from";
  if (a.valid_until != b.valid_until) return "valid_until";
  if (a.roles != b.roles) return "roles";
  if (a.attestation_evidence != b.attestation_evidence) return "attestation_evidence";
  return std::nullopt;
}

// Says whether an anchor-scrubbed canonical row may replace another. It does not compare public
// keys or look at who scrubbed either row; both callers settle that first. Only the two refusals
// that concern the canonical role become false, and other errors propagate so that a failed lookup
// is not mistaken for a policy answer.
bool canonical_resupersede_admitted(const FederationDirectory& directory,
                                    const records::KeyRecord& stored,
                                    const records::KeyRecord& offered) {
  if (!lists_canonical(offered.identity_type)) return false;
  const std::optional<base::Instant> held = envelope_valid_from(stored.registration_envelope);
  const std::optional<base::Instant> next = envelope_valid_from(offered.registration_envelope);
  // The order is strict: an equal or earlier envelope time is refused, as is a missing one. Two
  // versions therefore cannot keep replacing each other, because only the later one can win.
  if (!held || !next || !(*held < *next)) return false;
  try {
    admission::canonical_role_admission(directory, offered,
                                        accord::accord_holder_bootstrap_anchor());
  } catch (const FederationError& error) {
    if (error.kind() == Kind::CanonicalRoleNotAccordConferred ||
        error.kind() == Kind::CanonicalRoleWithdrawn) {
      return false;
    }
    throw;
  }
  return true;
}

// Returns Insert, Unchanged, Supersede, Upgrade, Rebind or a refusal with its reason. The order of
// the tests matters, since each later branch relies on what the earlier ones excluded.
KeyApplyPlan plan_key_record_replacement(const FederationDirectory& directory,
                                         const records::KeyRecord& offered) {
  const std::optional<records::KeyRecord> stored = directory.lookup_public_key(offered.key_id);
  if (!stored) return key_plan::Insert{};
  // The offered hash is recomputed here rather than read from the record, so the comparison rests
  // on the offered content.
  if (codecs::key_record_row_hash(offered) == stored->persist_row_hash) {
    return key_plan::Unchanged{};
  }
  if (!same_keys(offered, *stored)) return refuse(KeyApplyRefusal::pubkey_swap);

  const bool offered_self = self_signed(offered);
  const bool stored_self = self_signed(*stored);
  if (!offered_self && !stored_self) {
    // Supersession is tried first, because a newer canonical envelope would otherwise end in one
    // of the two refusals below.
    if (canonical_resupersede_admitted(directory, *stored, offered)) return key_plan::Supersede{};
    // The row hashes already differ at this point, so "identical" covers only the scrub key and
    // the envelope. A different scrubber or envelope is reported as re_scrub.
    if (offered.scrub_key_id == stored->scrub_key_id &&
        offered.registration_envelope == stored->registration_envelope) {
      return refuse(KeyApplyRefusal::already_anchored_identical);
    }
    return refuse(KeyApplyRefusal::re_scrub);
  }
  // A self-signed row may move up to an anchor-scrubbed one, but only with a registration that
  // verifies and exactly one resolvable owner for the key.
  if (!offered_self && stored_self) {
    if (!registration_verifies(directory, offered)) {
      return refuse(KeyApplyRefusal::unverifiable_signature);
    }
    try {
      if (!admission::owner_of(directory, offered.key_id)) {
        return refuse(KeyApplyRefusal::owner_absent);
      }
    } catch (const FederationError& error) {
      // Several possible owners is an expected outcome with its own refusal reason; any other
      // error is passed on.
      if (error.kind() != Kind::AmbiguousNodeOwner) throw;
      return refuse(KeyApplyRefusal::owner_ambiguous);
    }
    return key_plan::Upgrade{};
  }
  if (offered_self && !stored_self) return refuse(KeyApplyRefusal::downgrade);

  // Both rows are self-signed from here on. This test must precede the claim comparison below,
  // where a different valid_from alone would be refused as a conflict.
  if (same_registration(*stored, offered)) return key_plan::Unchanged{};

  // The check returns a value when the envelope fails to bind the record, so the negation reads as
  // "binds".
  const bool stored_binds = !records::check_registration_envelope_binds(*stored);
  const bool offered_binds = !records::check_registration_envelope_binds(offered);
  // Rebinding goes one way only: from a held envelope that does not bind its row to an offered one
  // that does.
  const bool rebinds = !stored_binds && offered_binds;
  if (!first_claim_difference(*stored, offered)) {
    if (!rebinds) return refuse(KeyApplyRefusal::conflicting_version);
    if (!registration_verifies(directory, offered)) {
      return refuse(KeyApplyRefusal::unverifiable_signature);
    }
    return key_plan::Rebind{};
  }
  return refuse(rebinds ? KeyApplyRefusal::rebind_changes_record
                        : KeyApplyRefusal::conflicting_version);
}

// Works on a copy of the offered record held inside the returned plan; record and id are
// references into it, so the hash set at the end is part of the result. Every refusal is thrown.
CanonicalSupersedePlan plan_canonical_supersede(const FederationDirectory& directory,
                                                const records::KeyRecord& offered) {
  CanonicalSupersedePlan plan{offered, std::nullopt};
  records::KeyRecord& record = plan.record;
  const std::string& id = record.key_id;
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument(
        "supersede_canonical_record algorithm must be 'hybrid' (got '" + record.algorithm + "')");
  }
  if (self_signed(record)) {
    throw FederationError::invalid_argument(
        "supersede_canonical_record requires an anchor-scrubbed record (scrub_key_id != key_id)");
  }
  std::optional<records::KeyRecord> stored = directory.lookup_public_key(id);
  if (!stored) {
    throw FederationError::invalid_argument("supersede_canonical_record: no existing row for " +
                                            id);
  }
  records::check_node_identity_kept(*stored, record);
  if (!same_keys(*stored, record)) {
    throw FederationError::conflict("supersede_canonical_record " + id +
                                    ": pubkey change refused (different identity)");
  }
  if (self_signed(*stored)) {
    throw FederationError::conflict("supersede_canonical_record " + id +
                                    ": existing row is self-signed (use adopt_scrub_upgrade)");
  }
  fenra::federation::accord::check_holder_custody(record);
  const auto anchors = accord::accord_holder_bootstrap_anchor();
  admission::infra_attest_role_admission(directory, record, anchors);
  admission::registry_role_admission(directory, record, anchors);
  admission::accord_conferred_roles_admission(directory, record, anchors);
  if (!canonical_resupersede_admitted(directory, *stored, record)) {
    throw FederationError::conflict("supersede_canonical_record " + id +
                                    ": supersede policy refused");
  }
  record.persist_row_hash = codecs::key_record_row_hash(record);
  // The held row is handed over only when the hashes differ; otherwise plan.stored stays empty.
  // The comparison has to come before the move.
  if (record.persist_row_hash != stored->persist_row_hash) plan.stored = std::move(stored);
  return plan;
}

RebindPlan plan_rebind(const FederationDirectory& directory, const records::KeyRecord& offered) {
  records::KeyRecord record = offered;
  const std::string& id = record.key_id;
  // Runs on the local copy before its envelope is carried into the rebound row.
  records::ensure_storage_stable_envelope(record.registration_envelope);
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  if (!self_signed(record)) {
    throw FederationError::invalid_argument(
        "store_rebound_key_record requires a self-signed record (scrub_key_id == key_id)");
  }
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument(
        "store_rebound_key_record algorithm must be 'hybrid' (got '" + record.algorithm + "')");
  }
  std::optional<records::KeyRecord> stored = directory.lookup_public_key(id);
  if (!stored) {
    throw FederationError::invalid_argument("store_rebound_key_record: no existing row for " + id +
                                            " \u2014 use put_public_key");
  }
  if (!same_keys(*stored, record)) {
    throw FederationError::conflict("store_rebound_key_record " + id +
                                    ": pubkey change refused (different identity)");
  }
  if (!self_signed(*stored)) {
    throw FederationError::conflict("store_rebound_key_record " + id +
                                    ": row is anchor-scrubbed; rebind refused");
  }
  if (const std::optional<std::string> field = first_claim_difference(*stored, record)) {
    throw FederationError::conflict("store_rebound_key_record " + id + ": " + *field +
                                    " differs from the stored claim");
  }
  // Starts from the held row and overwrites only the envelope, its content hash, the signatures
  // and their times. Every other field keeps its stored value.
  RebindPlan plan{*stored, std::nullopt};
  records::KeyRecord& rebound = plan.rebound;
  rebound.registration_envelope = record.registration_envelope;
  rebound.original_content_hash = record.original_content_hash;
  rebound.scrub_signature_classical = record.scrub_signature_classical;
  rebound.scrub_signature_pqc = record.scrub_signature_pqc;
  rebound.scrub_timestamp = record.scrub_timestamp;
  rebound.pqc_completed_at = record.pqc_completed_at;
  // Computed after the copies above, so that the hash describes the row as rebuilt and not the one
  // it came from.
  rebound.persist_row_hash = codecs::key_record_row_hash(rebound);
  if (rebound.persist_row_hash != stored->persist_row_hash) plan.stored = std::move(stored);
  return plan;
}

void refuse_row_race(std::string_view operation, std::string_view key_id) {
  throw FederationError::conflict(std::string(operation) + " " + std::string(key_id) +
                                  ": row changed concurrently");
}

}  // namespace fenra::federation::rules
