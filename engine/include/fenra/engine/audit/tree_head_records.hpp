#pragma once

// The stored JSON form of a signed tree head's hybrid signature and its witness co-signatures.
// Every byte string is an array of integers 0..255 (no hex or base64 anywhere); members are
// written in declaration order, read in any order, unknown ones skipped, every listed one
// required and none repeated. A record that breaks any rule fails whole (a witness list too).
//
// Threads: pure functions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/hybrid_signature.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::engine::audit {

using verify::WitnessConsistencyProof;

struct WitnessSignature {
  std::string witness_id;
  records::HybridSignature signature;
  WitnessConsistencyProof consistency_proof;
  bool operator==(const WitnessSignature&) const = default;
};

// Compact JSON: crypto_kind, classical, pqc, mode.
std::string encode_hybrid_signature(const records::HybridSignature& signature);
// Throws base::json::ParseError naming the failing member.
records::HybridSignature decode_hybrid_signature(std::string_view json);

std::string encode_witness_signatures(const std::vector<WitnessSignature>& witnesses);
std::vector<WitnessSignature> decode_witness_signatures(std::string_view json);

}  // namespace fenra::engine::audit
