/*
 * Checks a root charter, a key's delegation to itself over an infra duty, before it is accepted.
 * The envelope's own fields are judged first: the witness quorum, the commitment to successor keys
 * and the two recovery members. Only a recovery goes on to the directory, where the successors'
 * key records are hashed into a commitment that must match one in a live charter of the
 * predecessor. Acceptance is a plain return, and refusal is an exception.
 */
#include "fenra/federation/trust_root/root_charter.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "admission/steward_binding.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using base::json::Value;
using records::Attestation;
using records::FederationError;

namespace {

[[noreturn]] void refuse(std::string message) {
  throw FederationError(records::federation_error::CharterInvalid{std::move(message)});
}

// The scope may be one string or an array. In an array a single infra: entry is enough, so
// "infra:serve" and ["other", "infra:attest"] both count, and elements that are not strings are
// passed over.
bool names_infra_duty(const Value& scope) {
  if (scope.is_string()) return scope.as_string().starts_with("infra:");
  if (!scope.is_array()) return false;
  return std::any_of(scope.as_array().begin(), scope.as_array().end(), [](const Value& element) {
    return element.is_string() && element.as_string().starts_with("infra:");
  });
}

// One element that is not a string makes the whole member count as absent, while an empty array
// gives an empty list. The caller refuses these two cases with different messages.
std::optional<std::vector<std::string>> read_successor_keys(const Value* member) {
  if (member == nullptr || !member->is_array()) return std::nullopt;
  std::vector<std::string> keys;
  for (const Value& element : member->as_array()) {
    if (!element.is_string()) return std::nullopt;
    keys.push_back(element.as_string());
  }
  return keys;
}

}  // namespace

// Hashes a key set so that the order of its listing does not matter: keys are sorted by id and
// written as canonical JSON before SHA-256. The digest covers the public keys as well as the ids,
// so the same id with other key material gives another digest. An empty set throws.
std::string key_commitment_digest(std::vector<CommittedKey> keys) {
  if (keys.empty())
    throw FederationError::invalid_argument("a key commitment needs at least one key");
  std::sort(keys.begin(), keys.end(),
            [](const CommittedKey& a, const CommittedKey& b) { return a.key_id < b.key_id; });
  // Sorting has put equal ids side by side, so comparing neighbours finds every repeat.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].key_id == keys[i - 1].key_id)
      throw FederationError::invalid_argument(
          "a key commitment names each key once; a key id repeats");
  }
  base::json::Array array;
  for (CommittedKey& key : keys) {
    base::json::Object object;
    object.push_back("key_id", Value(std::move(key.key_id)));
    object.push_back("pubkey_ed25519_base64", Value(std::move(key.pubkey_ed25519_base64)));
    object.push_back("pubkey_ml_dsa_65_base64", Value(std::move(key.pubkey_ml_dsa_65_base64)));
    array.push_back(Value(std::move(object)));
  }
  std::string canonical;
  try {
    canonical = base::json::jcs_canonical_bytes(Value(std::move(array)));
  } catch (const base::Error& error) {
    throw FederationError::invalid_argument(std::string("committed keys canonicalize: ") +
                                            error.what());
  }
  return base::hex_encode(crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()}));
}

// Refuses a record that lacks either half of the hybrid key, because the digest must bind both.
// The Ed25519 half is tested second, so a record missing both is reported for ML-DSA-65.
CommittedKey committed_key_of(const records::KeyRecord& record) {
  if (!record.pubkey_ml_dsa_65_base64 || record.pubkey_ml_dsa_65_base64->empty())
    refuse("key " + record.key_id +
           " carries no ML-DSA-65 public key, so it cannot be committed to: a commitment binds "
           "both halves of the hybrid key (VR 3.2 T3)");
  if (record.pubkey_ed25519_base64.empty())
    refuse("key " + record.key_id + " carries no Ed25519 public key, so it cannot be committed to");
  return {record.key_id, record.pubkey_ed25519_base64, *record.pubkey_ml_dsa_65_base64};
}

void check_charter_witness_quorum(const Value& envelope) {
  if (!envelope.is_object()) return;
  const Value* quorum = envelope.find("witness_quorum");
  // An absent quorum and one that is not a number pass here; the value 1 is what this check
  // refuses.
  if (quorum == nullptr || !quorum->is_number() || quorum->as_number().text != "1") return;
  refuse(
      "charter_witness_quorum_below_majority: `witness_quorum` 1 is not a valid charter value "
      "\u2014 declare 0 (witnessed mode off) or a strict majority of the witness directory, at "
      "least 2 (VR 3.2 T6)");
}

void check_root_charter(const FederationDirectory& directory, std::string_view attestation_type,
                        std::string_view attesting_key_id, std::string_view attested_key_id,
                        const Value& envelope, const Clock& clock) {
  // Rows that are not a self-delegation over an infra duty are outside this check and return
  // without being judged.
  if (attestation_type != "delegates_to" || attesting_key_id != attested_key_id) return;
  if (!envelope.is_object()) return;
  const Value* scope = envelope.find("scope");
  if (scope == nullptr || !names_infra_duty(*scope)) return;

  check_charter_witness_quorum(envelope);
  if (!is_well_formed_commitment(envelope))
    refuse(
        "root charter must carry a well-formed \"pre_rotation_commitment\" (64 lowercase hex "
        "\u2014 sha256 of the pre-committed successor key set); without it root-key compromise "
        "is unrecoverable by construction");

  const std::optional<std::string_view> recovers = detail::string_member(envelope, "recovers");
  const std::optional<std::vector<std::string>> successors =
      read_successor_keys(envelope.find("successor_keys"));
  // With neither member present this is an ordinary charter, and the well-formed commitment was
  // its last requirement.
  if (!recovers && !successors) return;
  // A successor list with a non-string element has been read as absent, so "recovers" beside [1]
  // ends here as half a declaration.
  if (!recovers || !successors)
    refuse(
        "recovery declaration must carry BOTH \"recovers\" and \"successor_keys\", or neither");
  if (recovers->empty() || successors->empty())
    refuse("recovery declaration must name a predecessor and a non-empty successor key set");
  // The attester must be among the successors, and since the whole set is hashed below, it cannot
  // add itself without changing the digest.
  if (std::find(successors->begin(), successors->end(), attesting_key_id) == successors->end())
    refuse("recovery charter attester " + std::string(attesting_key_id) +
           " is not a member of its own successor key set \u2014 only a pre-committed key may "
           "rotate the charter");

  std::vector<CommittedKey> committed;
  for (const std::string& successor : *successors) {
    // The keys come from this node's records and not from the envelope, which carries only ids, so
    // each successor has to be registered before the recovery is submitted.
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(successor);
    if (!record)
      refuse("recovery declaration names successor " + successor +
             ", but this node holds no key record for it: the commitment binds public key "
             "material, so an unregistered successor cannot be checked against it");
    committed.push_back(committed_key_of(*record));
  }
  // An id repeated in successor_keys makes this throw an invalid argument error, not the
  // CharterInvalid used for the other refusals. The empty set has already been refused above.
  const std::string commitment = key_commitment_digest(std::move(committed));

  const std::string predecessor(*recovers);
  const std::vector<Attestation> listing = directory.list_attestations_by(predecessor);
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(listing);
  const base::Instant now = clock();
  for (const Attestation& row : listing) {
    // The match must be the predecessor's own self-delegation and still be standing, so a
    // withdrawn charter cannot authorize a recovery. If the predecessor committed to keys A and B,
    // a declaration naming only A hashes differently and finds no row. One match is enough.
    if (row.attestation_type == "delegates_to" && row.attested_key_id == predecessor &&
        detail::standing(row, withdrawn, now) &&
        detail::string_member(row.attestation_envelope, "pre_rotation_commitment") == commitment)
      return;
  }
  refuse("recovery declaration does not bind: no live charter of " + predecessor +
         " pre-committed to the public keys these successor records carry (computed commitment " +
         commitment +
         "); a record under a committed id with other keys does not satisfy the commitment");
}

}  // namespace fenra::federation::trust_root
