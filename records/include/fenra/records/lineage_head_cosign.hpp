#pragma once

// A witness's hybrid co-signature on one head of a community lineage, as the store keeps it
// (one row per co-signature). The timestamps are texts held verbatim, not parsed: they are part
// of what the witness signed, and any string travels back unchanged.

#include <optional>
#include <string>

namespace fenra::records {

// Fields in their wire order.
struct LineageHeadCosign {
  std::string lineage_key_id;  // the community whose versions form the chain
  std::string head_digest_sha256_hex;
  std::string head_asserted_at;  // timestamp text, as the head states it
  std::optional<std::string> prior_head_digest_sha256_hex;
  std::string signed_at;  // timestamp text
  std::string witness_key_id;
  std::string signature_classical;  // Ed25519 over the co-sign message; may be empty as read
  std::optional<std::string> signature_pqc;  // ML-DSA-65 over the same message

  bool operator==(const LineageHeadCosign&) const = default;
};

}  // namespace fenra::records
