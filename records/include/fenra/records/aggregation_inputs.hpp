#pragma once

// The signed surface of an aggregate composite: how a tier of source contents was folded into
// one composite, with the aggregator's hybrid signature, and the checks a composite passes on
// these values before it is admitted.
//
// Signing preimage (integers 4 bytes big-endian, texts as a 4-byte big-endian length and their
// UTF-8 bytes): "AGG-META-v1" and five zero bytes, version, content_id, corpus_kind, tier,
// aggregation_algorithm_id, source_count, the 32-byte member commitment,
// noise_floor_descriptor; from version 2 n_eff; from version 3 max_source_multiplicity and the
// 32-byte mass commitment (32 zero bytes when mass_commitment_hex is empty). Ed25519 signs the
// preimage, ML-DSA-65 the preimage followed by the Ed25519 signature.
//
// Threads: plain values and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;  // 1, 2 and 3 are defined; a higher one is treated as 3
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::uint32_t n_eff = 0;                    // signed from version 2
  std::uint32_t max_source_multiplicity = 0;  // signed from version 3
  std::string mass_commitment_hex;            // signed from version 3; "" is 32 zero bytes
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;  // "" counts as no signature

  bool operator==(const AggregationMetaVerifyInputsV1&) const = default;
};

std::vector<std::uint8_t> aggregation_signing_preimage(
    const AggregationMetaVerifyInputsV1& inputs,
    const std::array<std::uint8_t, 32>& member_commitment,
    const std::array<std::uint8_t, 32>& mass_commitment);

// Why a composite's verification inputs were refused: the kind callers branch on and the
// message shown to people. Callers never read the kind back out of the message.
struct AggregationMetaRejection {
  enum class Kind : std::uint8_t {
    HybridRequired,    // a key missing, a signature absent or either signature not holding
    MissingPubkey,     // the envelope names no Ed25519 key of the aggregator
    Invalid,           // an input that does not decode
    MemberCommitment,  // the stored commitment is not the signed one
    Dominated,         // the dominance gate
    Multiplicity,      // the multiplicity gate
  };
  Kind kind = Kind::HybridRequired;
  std::string message;

  bool operator==(const AggregationMetaRejection&) const = default;
};

// The kind's token: "aggregation_meta_hybrid_required", "aggregation_meta_missing_pubkey",
// "aggregation_meta_invalid", "aggregation_meta_member_commitment", "aggregation_meta_dominated"
// or "aggregation_meta_multiplicity".
std::string_view aggregation_meta_rejection_token(AggregationMetaRejection::Kind kind);

// The 32 bytes of a hex commitment (an even number of digits of either case), or none with
// `refusal` set: Invalid "{name} not hex" or "{name} not 32 bytes".
std::optional<std::array<std::uint8_t, 32>> commitment(std::string_view hex, std::string_view name,
                                                       std::optional<AggregationMetaRejection>& refusal);
// The refusal of a member commitment other than the one the record holds.
AggregationMetaRejection member_commitment_mismatch();

// The checks, in order, against the aggregation record's stored member commitment (hex text)
// and the composite manifest's envelope, which carries the aggregator's keys: the commitment
// (ASCII case folded), the envelope's keys, the decodings, the bound-hybrid signature, the
// dominance gate and the multiplicity gate. The first failure, or none when all pass.
std::optional<AggregationMetaRejection> aggregation_inputs_refusal(
    const AggregationMetaVerifyInputsV1& inputs, std::string_view stored_member_commitment,
    const base::json::Value& envelope);

}  // namespace fenra::records
