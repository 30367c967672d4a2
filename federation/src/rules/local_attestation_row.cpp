#include "fenra/federation/rules/local_attestation_row.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation_row_hash.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::rules {

records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now,
                                     std::string* stored_text) {
  records::Attestation row;
  row.asserted_at = records::check_local_envelope_asserted_at(envelope, now);
  // A fresh id only when none is given (value_or would draw one from the OS for every row).
  row.attestation_id = input.attestation_id ? *input.attestation_id : crypto::random_uuid_v4();
  row.attesting_key_id = input.attesting_key_id;
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(envelope);
  // Every backend stores the envelope in the form whose compact text is its canonical bytes, so
  // the stored column hashes to the content hash a later signature or promotion relies on.
  // Those canonical bytes are made once here (or were made by the caller) and are the text; the
  // envelope is this row's own copy, so it is settled in place rather than read back from them.
  std::string made;
  if (!input.canonical_envelope) made = records::canonical_envelope_bytes(row.attestation_envelope);
  const std::string_view canonical = input.canonical_envelope ? *input.canonical_envelope : made;
  std::string text = records::settle_storage_stable_envelope(row.attestation_envelope, canonical);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = row.asserted_at;
  if (input.scrub_signature_classical) {
    // Verified before the row is built: the hash is the one the verification computed over the
    // same canonical bytes, and both halves are present (the strict check admits no other).
    row.original_content_hash = base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size())));
    row.scrub_signature_classical = *input.scrub_signature_classical;
    row.scrub_signature_pqc = input.scrub_signature_pqc;
    row.pqc_completed_at = row.asserted_at;
  }
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope;
  row.tier = "local";
  // The stored text is the envelope's compact text, which the hash may take as its preimage part.
  row.persist_row_hash = codecs::attestation_row_hash(row, text);
  if (stored_text != nullptr) *stored_text = std::move(text);
  return row;
}

}  // namespace fenra::federation::rules
