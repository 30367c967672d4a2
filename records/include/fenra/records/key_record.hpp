#pragma once

// The directory's entry for one hybrid public key (a `federation_keys` row) and the
// co-signatures a signed row may carry beside its own signature pair. Plain values: the codecs
// give their JSON forms, the admission checks give meaning to their contents.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// One further signature over the same canonical bytes as the row's own pair.
struct ScrubSig {
  std::string scrub_key_id;
  std::string scrub_signature_classical;           // Ed25519, standard padded base64
  std::optional<std::string> scrub_signature_pqc;  // ML-DSA-65; absent while pending
  std::optional<std::string> cosigned_at;          // timestamp text, held verbatim

  bool operator==(const ScrubSig&) const = default;
};

// Fields in their wire order; the writer emits them in this order.
struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  // Absent on a first write until the post-quantum half is completed.
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;      // the directory admits only "hybrid"
  std::string identity_type;  // comma-separated identity-type words
  std::string identity_ref;
  base::Instant valid_from;
  std::optional<base::Instant> valid_until;  // absent: open-ended
  // The signed registration statement; normally an object naming the subject. Null is a value.
  base::json::Value registration_envelope;
  // Lower-case hex SHA-256 of the RFC 8785 bytes of registration_envelope.
  std::string original_content_hash;
  std::string scrub_signature_classical;
  // Bound over the classical signature; absent while the post-quantum half is pending.
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;  // equal to key_id for a self-signed record
  base::Instant scrub_timestamp;
  std::optional<base::Instant> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> roles;
  std::optional<base::json::Value> attestation_evidence;
  // A local annotation: outside the signed content and the row hash.
  std::optional<std::string> consent_role;
  std::vector<ScrubSig> additional_scrubs;

  bool operator==(const KeyRecord&) const = default;
};

}  // namespace fenra::records
