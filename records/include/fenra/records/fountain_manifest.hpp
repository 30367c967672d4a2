#pragma once

// The signed description of one fountain-coded content unit and the symbols that travel with
// it. A unit is n_source source symbols and k_repair repair symbols of symbol_size bytes each;
// the manifest lists the SHA-256 of every symbol (entry i for symbol_id i) and carries the
// producer's hybrid signature over its first ten members. A symbol is authentic when its bytes
// hash to its entry, so symbols need no signature of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

struct FountainManifestV1 {
  std::string content_id;
  std::string corpus_kind;
  std::uint16_t manifest_version = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  // Lower-case hexadecimal SHA-256 per symbol_id, as signed; compared as text.
  std::vector<std::string> symbol_hashes;
  // The producer's envelope (its public keys among its members), objects ordered by key.
  base::json::Value envelope;
  std::string signature;            // standard base64 of the Ed25519 signature
  std::string signature_ml_dsa_65;  // standard base64 of the ML-DSA-65 signature; "" for none
  std::string pqc_key_id;           // the publisher's key id; not signed

  bool operator==(const FountainManifestV1&) const = default;
};

struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;  // the smallest values survive eviction longest
  std::vector<std::uint8_t> symbol_bytes;

  bool operator==(const FountainSymbolV1&) const = default;
};

}  // namespace fenra::records
