#pragma once

// An attestation: one key (the attester) states something of an open kind about a key or a
// keyless subject; the statement's own fields travel in the signed envelope. Plain values in
// their wire order; the codec gives the JSON form and admission gives meaning to the contents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::records {

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;  // may also name a keyless family
  std::string attestation_type;
  std::optional<double> weight;  // none leaves the weight to the consumer
  base::Instant asserted_at;
  std::optional<base::Instant> expires_at;  // none: no expiry
  // The signed statement document. Null is a value of its own.
  base::json::Value attestation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  // Bound over the classical signature; none while the post-quantum half is pending.
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  base::Instant scrub_timestamp;
  std::optional<base::Instant> pqc_completed_at;
  std::string persist_row_hash;
  // Consent holders; empty means only the producer holds revocation authority.
  std::vector<std::string> subject_key_ids;
  // On a `withdraws` attestation, the admission rule that admitted it (the stores hold 1 to 5).
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = "federation";
  std::string tier = "federation";  // "local" or "federation"
  std::optional<base::Instant> promoted_at;
  std::vector<ScrubSig> additional_scrubs;

  bool operator==(const Attestation&) const = default;
};

// The replicable wrapper; the signatures are the attestation's own fields.
struct SignedAttestation {
  Attestation attestation;

  bool operator==(const SignedAttestation&) const = default;
};

}  // namespace fenra::records
