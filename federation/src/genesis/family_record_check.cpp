/*
 * Decides whether the accord family record carried in a genesis bundle is the one this build
 * derives from the holder list, returning a refusal text or nullopt. The carried record is first
 * compared with the derived one, then the charter's recovery commitments are matched against the
 * holders, then the signatures are verified over the record's canonical bytes, and last the
 * verified signers are compared with the holder list. The first problem found ends the check, so
 * one refusal is reported at a time. The helpers return pointers and references into the bundle,
 * which must therefore outlive the call.
 */
#include "fenra/federation/genesis/family_record_check.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::genesis {

namespace {

namespace json = base::json;

// The first record under the accord family id wins, and roster entries of another variant type are
// passed over. The pointer refers into `bundle` and is valid only as long as it is.
const records::SignedFamily* carried_accord_family(const records::GenesisBundle& bundle) {
  for (const records::GenesisRosterRecord& entry : bundle.roster_records) {
    const auto* family = std::get_if<records::SignedFamily>(&entry);
    if (family != nullptr && family->family.family_key_id == kAccordFamilyKeyId) return family;
  }
  return nullptr;
}

// The charter's commitments by holder key id; empty when the row, the member or its object
// form is missing.
const json::Value* recovery_commitments(const records::GenesisBundle& bundle,
                                        const std::string& charter_digest) {
  for (const records::SignedAttestation& signed_row : bundle.attestations) {
    std::string row_hash;
    try {
      // The hash is computed afresh instead of read from the row, so what a row states about its
      // own hash does not make it the charter.
      row_hash = recompute_row_hash(signed_row.attestation);
    } catch (const std::exception&) {
      // A row that cannot be hashed cannot be matched to the digest; it is skipped so that the
      // search still reaches the rows after it.
      continue;
    }
    if (row_hash != charter_digest) continue;
    const json::Value* commitments =
        signed_row.attestation.attestation_envelope.find("recovery_commitments");
    // The first row with the digest settles the answer. A value that is not an object becomes null
    // here because check_commitments iterates the result as an object.
    return commitments != nullptr && commitments->is_object() ? commitments : nullptr;
  }
  return nullptr;
}

// Matches both ways: each holder needs a commitment, and each commitment needs a holder. Only the
// presence of the key id is tested, not the committed value.
std::optional<std::string> check_commitments(const json::Value* commitments,
                                             const std::vector<records::SignedKeyRecord>& holders) {
  for (const records::SignedKeyRecord& holder : holders) {
    if (commitments == nullptr || commitments->find(holder.record.key_id) == nullptr) {
      return "accord_recovery_commitment_missing: holder " + holder.record.key_id +
             " has no recovery commitment in the charter the version names (VR 4.2.6: "
             "committed in the charter at seating)";
    }
  }
  // Null gets this far only with an empty holder list, since the loop above refuses at the first
  // holder when there are no commitments.
  if (commitments == nullptr) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const auto& member : commitments->as_object()) keys.push_back(member.first);
  // Sorting makes the refusal independent of the object's member order. With holders a and b and
  // commitments d, a, c, b, the sorted keys are a, b, c, d and the refusal names c.
  std::sort(keys.begin(), keys.end());
  for (const std::string_view key : keys) {
    bool seated = false;
    for (const records::SignedKeyRecord& holder : holders) seated |= holder.record.key_id == key;
    if (!seated) {
      return "accord_recovery_commitment_stray: the charter commits a recovery key for " +
             std::string(key) + ", which holds no seat";
    }
  }
  return std::nullopt;
}

// Gives the record's own signature and its cosignatures one shape for the loop below. The members
// are references into the carried record, so an entry must not outlive it.
struct FamilySignature {
  const std::string& signer;
  const std::string& classical;
  const std::optional<std::string>& pqc;
};

}  // namespace

std::optional<std::string> check_accord_family_record(
    const records::GenesisBundle& bundle, const std::vector<records::SignedKeyRecord>& holders) {
  const records::Family expected = accord_family_genesis_head(
      kAccordFamilyKeyId, kAccordConsensusProtocol, holders, baked_charter_digest(bundle));
  const records::SignedFamily* carried = carried_accord_family(bundle);
  if (carried == nullptr) {
    return "the bundle carries no " + std::string(kAccordFamilyKeyId) +
           " family record (VR rc7: the family's genesis head is a member of "
           "bundle.attestations)";
  }
  // Both sides are reduced to their signing value before comparing, so what signing_value leaves
  // out cannot cause a mismatch. The same value is canonicalized below, which ties the signatures
  // to the content that was compared.
  const json::Value carried_value = records::signing_value(codecs::family_value(carried->family));
  if (carried_value != records::signing_value(codecs::family_value(expected))) {
    return "the carried " + std::string(kAccordFamilyKeyId) +
           " record is not the family this build seeds";
  }
  if (auto refusal =
          check_commitments(recovery_commitments(bundle, expected.charter_digest), holders)) {
    return refusal;
  }
  std::string message;
  try {
    message = json::jcs_canonicalize(carried_value);
  } catch (const std::exception& error) {
    return std::string("canonicalize the family record: ") + error.what();
  }
  // The span borrows from `message`, which must stay unchanged until the last signature is
  // verified.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());

  std::vector<FamilySignature> signatures;
  // An empty authority key id means the record has no signature of its own, and the cosignatures
  // alone must then cover the holders.
  if (!carried->authority_key_id.empty()) {
    signatures.push_back({carried->authority_key_id, carried->scrub_signature_classical,
                          carried->scrub_signature_pqc});
  }
  for (const records::RosterCosignature& cosignature : carried->cosignatures) {
    signatures.push_back({cosignature.authority_key_id, cosignature.scrub_signature_classical,
                          cosignature.scrub_signature_pqc});
  }
  // A set, so a holder who signs twice counts once, though both signatures must verify. With
  // holders A, B, C and signatures by A, A, B, the set is {A, B} and C is reported missing.
  std::set<std::string, std::less<>> signers;
  for (const FamilySignature& signature : signatures) {
    const records::KeyRecord* holder = nullptr;
    for (const records::SignedKeyRecord& candidate : holders) {
      if (candidate.record.key_id == signature.signer) {
        holder = &candidate.record;
        break;
      }
    }
    // A signer outside the holder list refuses the record outright, even if the holders have all
    // signed as well.
    if (holder == nullptr)
      return signature.signer + " signed the family record and is not a holder";
    try {
      // An unset post-quantum signature or key is passed on as nullopt, so the verifier sees it as
      // absent and not as an empty string.
      std::optional<std::string_view> pqc;
      if (signature.pqc) pqc = *signature.pqc;
      std::optional<std::string_view> pqc_key;
      if (holder->pubkey_ml_dsa_65_base64) pqc_key = *holder->pubkey_ml_dsa_65_base64;
      records::verify_hybrid_signature(bytes, signature.classical, pqc,
                                       holder->pubkey_ed25519_base64, pqc_key,
                                       records::HybridPolicy::strict(), std::nullopt);
    } catch (const std::exception& error) {
      // One failing signature refuses the whole record; the remaining signatures are not tried.
      return family_signature_error(signature.signer, error);
    }
    // Inserted only after verification succeeded, so being in `signers` means having a verified
    // signature.
    signers.insert(signature.signer);
  }
  // No quorum applies here: a single holder without a verified signature is enough to refuse.
  const std::vector<std::string> missing = missing_founders(holders, signers);
  if (!missing.empty()) {
    return "the family record lacks the founding signature of " + debug_key_id_list(missing) +
           " (every holder signs the genesis head)";
  }
  return std::nullopt;
}

// The result keeps the order of `holders`, so the refusal text lists the ids in roster order and
// not in the set's sorted order.
std::vector<std::string> missing_founders(const std::vector<records::SignedKeyRecord>& holders,
                                          const std::set<std::string, std::less<>>& signers) {
  std::vector<std::string> missing;
  for (const records::SignedKeyRecord& holder : holders) {
    if (!signers.contains(holder.record.key_id)) missing.push_back(holder.record.key_id);
  }
  return missing;
}

// Two ids k1 and k2 give ["k1", "k2"], and an empty list gives []. Each id is quoted and escaped,
// so unusual characters in an id stay visible in the message.
std::string debug_key_id_list(const std::vector<std::string>& key_ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_quoted_debug(out, key_ids[i], base::DebugEscapes::kUnicodeControls);
  }
  out += "]";
  return out;
}

std::string family_signature_error(std::string_view signer, const std::exception& error) {
  std::string out(signer);
  out += "'s signature over the family record: ";
  out += error.what();
  return out;
}

}  // namespace fenra::federation::genesis
