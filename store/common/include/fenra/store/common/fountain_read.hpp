#pragma once

// Reading a fountain content unit back, the same on every store: each symbol the store holds is
// checked again against the hash its signed manifest lists for it, and the unit is classified
// by how many symbols are left measured against the manifest's thresholds. Bytes that do not
// match their signed hash never leave the store: one bad symbol fails the whole read.
//
// Threads: pure functions.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/records/fountain_manifest.hpp"

namespace fenra::store {

enum class FountainReadState : std::uint8_t { Full, Partial, EnvelopeOnly };

// "full", "partial", "envelope_only".
std::string_view fountain_read_state_word(FountainReadState state) noexcept;

struct FountainRead {
  records::FountainManifestV1 manifest;
  FountainReadState state = FountainReadState::EnvelopeOnly;
  // The symbols read, ascending by symbol_id; empty for EnvelopeOnly, whose symbols are dropped.
  std::vector<records::FountainSymbolV1> symbols;
  // The number of symbols read (0 for EnvelopeOnly, as the read reports it).
  std::uint32_t present = 0;
  bool operator==(const FountainRead&) const = default;
};

// `symbols` are the unit's stored symbols in ascending symbol_id. Throws StoreError
// kFountainIntegrity at the first symbol with no signed hash ("symbol_id {id} has no signed hash
// (symbol_hashes len {n})") or whose lower-case hexadecimal SHA-256 differs from its entry
// ("stored symbol {id} sha256 {computed} != signed hash {signed}"). Then: Full at n_source or
// more symbols (not n_source + k_repair), Partial at min_viable_symbols or more, else
// EnvelopeOnly.
FountainRead classify_fountain_read(records::FountainManifestV1 manifest,
                                    std::vector<records::FountainSymbolV1> symbols);

}  // namespace fenra::store

namespace fenra::store {

// The checks a put makes before it writes anything, on every store: the admission check
// (federation/rules/fountain_admission.hpp), a refusal thrown as StoreError::fountain_admit with
// the refusal's token; then an original_content_length above the signed 64-bit range, which no
// store column holds, as the backend error "original_content_length exceeds i64".
void check_fountain_put(const records::FountainManifestV1& manifest,
                        const std::vector<records::FountainSymbolV1>& symbols);

// The two halves of check_fountain_put, for a put that runs other checks between them.
void check_fountain_admission(const records::FountainManifestV1& manifest,
                              const std::vector<records::FountainSymbolV1>& symbols);
void check_original_content_length(const records::FountainManifestV1& manifest);

// The integer columns of a stored manifest row, unnarrowed.
struct FountainManifestNumbers {
  std::int64_t manifest_version = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t symbol_size = 0;
  std::int64_t original_content_length = 0;
  std::int64_t min_viable_symbols = 0;
};

// Narrows the numbers into `manifest` strictly, in column order; the first that does not fit is
// the backend error of its text ("manifest_version out of u16 range", "n_source out of u32
// range", ..., "original_content_length out of u64 range", "min_viable_symbols out of u32
// range").
void narrow_fountain_manifest_numbers(const FountainManifestNumbers& numbers,
                                      records::FountainManifestV1& manifest);

}  // namespace fenra::store
