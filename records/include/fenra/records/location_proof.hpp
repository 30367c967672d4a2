#pragma once

// A subject key placed in a coarse H3 cell, and the wrapper its authority signs. The record
// does not judge the cell: whether it is valid H3, agrees with `cell_resolution` and is coarse
// enough is checked on admission and on the minting path.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// Fields in their wire order.
struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;  // the H3 index as lower-case hex
  std::uint8_t cell_resolution = 0;
  base::Instant asserted_at;
  std::optional<base::Instant> valid_until;  // none: no end
  // Hardware attestation backing the claim, as raw bytes (an array of byte values on the wire,
  // not base64); none for a software-only proof. Empty differs from none.
  std::optional<std::vector<std::uint8_t>> attestation_evidence;
  std::optional<base::Instant> withdrawn_at;  // proofs are withdrawn, never deleted
  std::string persist_row_hash;

  bool operator==(const LocationProof&) const = default;
};

// The authority's scrub pair binds the proof's value form without `persist_row_hash`.
struct SignedLocationProof {
  LocationProof location_proof;
  std::string authority_key_id;                    // may be empty as read; always written
  std::string scrub_signature_classical;           // may be empty as read; always written
  std::optional<std::string> scrub_signature_pqc;  // bound over the classical half

  bool operator==(const SignedLocationProof&) const = default;
};

}  // namespace fenra::records
