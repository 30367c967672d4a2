/*
 * Judges an offered accord family version that swaps one holder's key for a new one, on the
 * signature of a recovery key committed to beforehand. The verifier binds the statement to the
 * held head, rebuilds the one roster the swap permits, finds the commitment in force, and checks
 * the recovery key and its signature against it. The recoveries already recorded in the family's
 * stored versions serve twice: they supply the newest commitment and they reveal a recovery key
 * that was used before. The directory is only read, and the first failing check throws.
 */
#include "fenra/federation/accord/accord_recovery.hpp"

#include <algorithm>
#include <utility>

#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/seat_change.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::accord {

namespace {

using records::FederationError;

// The code leads the text, as in "accord_recovery_seat_taken: D already holds a seat". It never
// returns, so the lines after a refusing test may use the optional that was tested.
[[noreturn]] void refuse(std::string_view code, std::string message) {
  throw FederationError(
      records::federation_error::CharterInvalid{std::string(code) + ": " + std::move(message)});
}

// A statement member that is absent or not a string reads as the empty text.
std::string text_member(const base::json::Value& statement, std::string_view name) {
  const base::json::Value* value = statement.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool is_recovery_statement(const base::json::Value& envelope) {
  const base::json::Value* kind = envelope.find("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == kAccordRecoveryKind;
}

bool is_lowercase_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The commitment in force for `holder`: the newest recorded recovery that seated it, else the
// charter of the accord's root.
std::optional<std::string> commitment_in_force(const FederationDirectory& directory,
                                               std::string_view family_key_id,
                                               std::string_view holder) {
  const std::vector<base::json::Value> history =
      list_accord_recovery_statements(directory, family_key_id);
  // The backward walk meets the newest recovery first as long as the directory lists versions
  // oldest first.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const base::json::Value* seated = it->find("new_holder_key_id");
    if (seated == nullptr || !seated->is_string() || seated->as_string() != holder) continue;
    const base::json::Value* next = it->find("next_recovery_commitment");
    if (next != nullptr && next->is_string()) return next->as_string();
    // Only the newest recovery that seated this holder counts. If it carries no text commitment,
    // the charter is asked next, not an older recovery.
    break;
  }
  const lineage::CharterRoot root = lineage::resolve_charter_root(directory, family_key_id);
  // Only a pinned charter identifies one exact row to read; an open or closed pin gives no
  // commitment, and the recovery is then refused.
  const auto* pinned = std::get_if<lineage::charter_pin::Pinned>(&root.charter_pin);
  if (pinned == nullptr) return std::nullopt;
  for (const records::Attestation& row : directory.list_attestations_for(root.root_key_id)) {
    // The root may have other rows attested about it, so only the one whose hash equals the pin is
    // read.
    if (row.persist_row_hash != pinned->digest) continue;
    const base::json::Value* commitments = row.attestation_envelope.find("recovery_commitments");
    if (commitments == nullptr) return std::nullopt;
    // The member is looked up by holder key id: a holder the charter does not list has no
    // commitment. If A was replaced by D in a recovery, D's commitment comes from that statement,
    // while an untouched holder B still uses the charter's entry.
    const base::json::Value* commitment = commitments->find(holder);
    if (commitment == nullptr || !commitment->is_string()) return std::nullopt;
    return commitment->as_string();
  }
  return std::nullopt;
}

}  // namespace

// Collects the change envelopes of stored versions that were authorized by a recovery, in the
// directory's listing order, which commitment_in_force relies on. Versions without an
// authorization, or authorized by another kind of change, are passed over.
std::vector<base::json::Value> list_accord_recovery_statements(
    const FederationDirectory& directory, std::string_view family_key_id) {
  std::vector<base::json::Value> statements;
  for (const records::GroupVersion& version :
       directory.list_group_versions(records::Cohort::family, family_key_id)) {
    if (!version.authorization) continue;
    const base::json::Value* envelope = version.authorization->find("change_envelope");
    if (envelope == nullptr || !is_recovery_statement(*envelope)) continue;
    statements.push_back(*envelope);
  }
  return statements;
}

// Returns nothing when the version is not an accord recovery, the new holder's key id when every
// check passes, and throws otherwise. A caller must not read an empty result as approval.
std::optional<std::string> verify_accord_recovery(const FederationDirectory& directory,
                                                  const records::SignedFamily& version) {
  const records::Family& offered = version.family;
  if (offered.family_key_id != founders::kAccordFamilyKeyId || !version.supersede_proof ||
      !is_recovery_statement(version.supersede_proof->change_envelope)) {
    return std::nullopt;
  }
  const records::GroupSupersedeProof& proof = *version.supersede_proof;
  const base::json::Value& statement = proof.change_envelope;
  // Missing members arrive here as empty texts and are left to the checks below: an empty new
  // holder is refused by the seat test and an empty next commitment by the 64-digit test.
  const std::string old_holder = text_member(statement, "old_holder_key_id");
  const std::string new_holder = text_member(statement, "new_holder_key_id");
  const std::string recovery_key_id = text_member(statement, "recovery_key_id");
  const std::string next_commitment = text_member(statement, "next_recovery_commitment");

  const std::optional<records::Family> held = directory.lookup_family(offered.family_key_id);
  if (!held) refuse("accord_recovery_no_held_accord", offered.family_key_id);

  // The statement, its proof and the offered version must all point at the head held now. A
  // statement signed for an earlier head therefore stops working once the accord has moved on.
  const bool bound = text_member(statement, "family_key_id") == offered.family_key_id &&
                     text_member(statement, "prior_persist_row_hash") == held->persist_row_hash &&
                     proof.prior_persist_row_hash == held->persist_row_hash &&
                     offered.prev_head_digest == held->persist_row_hash;
  // The hash is computed only once the cheaper bindings hold.
  if (!bound ||
      text_member(statement, "next_persist_row_hash") != codecs::family_row_hash(offered)) {
    refuse("accord_recovery_statement_unbound",
           "the statement must name this family, the held head it replaces and the offered "
           "version's content hash, and the version must name the held head");
  }

  // The permitted result is built from the held version, not from the offered one, so an
  // unexpected difference shows up in the comparison. The link to the held head is set because the
  // offered version must carry it, and the row hash is cleared on both sides to compare content
  // alone.
  records::Family expected = *held;
  expected.prev_head_digest = held->persist_row_hash;
  expected.persist_row_hash.clear();
  auto seat = std::find_if(expected.members.begin(), expected.members.end(),
                           [&](const records::FamilyMember& m) { return m.key_id == old_holder; });
  if (seat == expected.members.end()) refuse("accord_recovery_not_a_holder", old_holder + " holds no seat");

  // The held roster still contains the old holder, so a recovery that names the same key as old
  // and new is refused here as well.
  if (new_holder.empty() ||
      std::any_of(held->members.begin(), held->members.end(),
                  [&](const records::FamilyMember& m) { return m.key_id == new_holder; })) {
    refuse("accord_recovery_seat_taken", new_holder + " already holds a seat");
  }
  if (!is_accord_holder_key(directory, new_holder)) {
    refuse("accord_recovery_not_a_holder_key",
           new_holder + " is not an accord_holder key record (VR 4.2.6)");
  }

  // The new seat inherits everything from the old one except the key id and the joining time,
  // which is taken from the offered version. If the offered roster lacks the new holder, the old
  // time stays and the comparison below fails.
  records::FamilyMember replacement = *seat;
  replacement.key_id = new_holder;
  for (const records::FamilyMember& member : offered.members) {
    if (member.key_id == new_holder) {
      replacement.joined_at = member.joined_at;
      break;
    }
  }
  *seat = std::move(replacement);
  records::Family compared = offered;
  compared.persist_row_hash.clear();
  // With held seats A, B, C and A replaced by D, only D, B, C passes; dropping C or altering B's
  // role in the same version is refused.
  if (!(compared == expected)) {
    refuse("accord_recovery_changes_more_than_its_seat",
           "a recovery swaps the holder's own seat and changes nothing else (VR 4.2.6)");
  }

  // The new key must be the authority of the version that seats it; naming the old holder or
  // another member is refused.
  if (version.authority_key_id != new_holder) {
    refuse("accord_recovery_record_not_signed_by_new_key",
           "the version is signed by " + version.authority_key_id + ", not " + new_holder);
  }
  // Once recorded, this value is what the seat's next recovery is measured against, so its form is
  // checked before it can enter the history.
  if (!is_lowercase_hex_digest(next_commitment)) {
    refuse("accord_recovery_next_commitment_malformed",
           "the new key's recovery commitment is not 64 lowercase hex");
  }

  const std::optional<std::string> in_force =
      commitment_in_force(directory, held->family_key_id, old_holder);
  if (!in_force) {
    refuse("accord_recovery_commitment_missing",
           "no recovery commitment is in force for " + old_holder);
  }

  const std::optional<records::KeyRecord> recovery_key = directory.lookup_public_key(recovery_key_id);
  if (!recovery_key) {
    refuse("accord_recovery_key_unregistered", "recovery key " + recovery_key_id + " is not registered");
  }
  std::string digest;
  try {
    // The digest is computed from the stored key material, since an id in the statement proves
    // nothing about the keys behind it. An error while forming it is reported as a mismatch.
    digest = trust_root::key_commitment_digest({trust_root::committed_key_of(*recovery_key)});
  } catch (const FederationError& error) {
    refuse("accord_recovery_key_mismatch", error.what());
  }
  if (digest != *in_force) {
    refuse("accord_recovery_key_mismatch",
           "the stored keys of " + recovery_key_id + " do not reproduce " + old_holder +
               "'s recovery commitment (an id that matches with other keys is not the committed "
               "key)");
  }
  // This recovery uses up the current commitment; repeating it would leave the new seat bound to
  // the same recovery key.
  if (next_commitment == *in_force) {
    refuse("accord_recovery_next_commitment_not_fresh",
           "the new key's recovery commitment repeats the spent one");
  }

  // The search covers recoveries of every seat, not just this holder's, so one recovery key id can
  // rotate a seat once in the accord's recorded history.
  for (const base::json::Value& earlier :
       list_accord_recovery_statements(directory, held->family_key_id)) {
    const base::json::Value* spent = earlier.find("recovery_key_id");
    if (spent != nullptr && spent->is_string() && spent->as_string() == recovery_key_id) {
      refuse("accord_recovery_key_spent", recovery_key_id + " already rotated a seat");
    }
  }

  // Additional signatures are refused, not ignored.
  if (proof.quorum_signatures.size() != 1) {
    refuse("accord_recovery_signature",
           "a recovery carries exactly one signature: the recovery key's");
  }
  const records::ThresholdSignature& signature = proof.quorum_signatures.front();
  // Verification below uses the keys of the recovery key's record, so the signature has to claim
  // that same id.
  if (signature.member_id != recovery_key_id) {
    refuse("accord_recovery_signature", "signed by " + signature.member_id + ", not the recovery key");
  }

  std::string canonical;
  try {
    // The signature covers the canonical form of the whole statement, including the next row hash,
    // which ties it to the content of the offered version. A statement that cannot be
    // canonicalized raises an invalid-argument error instead of a refusal code.
    canonical = base::json::jcs_canonical_bytes(statement);
  } catch (const base::json::JcsError& error) {
    throw FederationError::invalid_argument(
        std::string("recovery canonicalize: canonicalization byte-equivalence violated: ") +
        error.what());
  }
  // These views borrow from the proof and the key record, which both outlive the call. An absent
  // ML-DSA-65 half is passed on as none for the strict policy to judge.
  std::optional<std::string_view> mldsa_signature;
  if (signature.mldsa65_signature_base64) mldsa_signature = *signature.mldsa65_signature_base64;
  std::optional<std::string_view> mldsa_key;
  if (recovery_key->pubkey_ml_dsa_65_base64) mldsa_key = *recovery_key->pubkey_ml_dsa_65_base64;
  try {
    (void)records::verify_hybrid_signature(
        {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()},
        signature.ed25519_signature_base64, mldsa_signature, recovery_key->pubkey_ed25519_base64,
        mldsa_key, records::HybridPolicy::strict(), std::nullopt);
  } catch (const records::HybridVerifyError& error) {
    refuse("accord_recovery_signature", error.what());
  }
  return new_holder;
}

}  // namespace fenra::federation::accord
