#pragma once

// Admission of a fountain manifest with the symbols handed in beside it. Every check runs
// before anything is written, so a refused call leaves the store as it was; the first failing
// check ends admission:
//   1. the envelope is an object whose `pubkey_ed25519` is text (a `pubkey_ml_dsa_65` that is
//      absent or not text counts as no key);
//   2. manifest_version is 1;
//   3. signature_ml_dsa_65 is not empty: a classical-only manifest is always refused;
//   4. the signing value has RFC 8785 bytes;
//   5. the hybrid signature verifies over them under the strict policy;
//   6. symbol_hashes has n_source + k_repair entries;
//   7. per symbol, in the order given: its content_id is the manifest's, its symbol_id is below
//      n_source + k_repair and not seen before in this call, and the lower-case hexadecimal
//      SHA-256 of its bytes equals symbol_hashes[symbol_id] as text.
//
// Threads: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/records/fountain_manifest.hpp"

namespace fenra::federation::rules {

// One refusal. what() is the message; the stores carry it as the fountain-admission kind of
// their error, whose text puts "fountain admission rejected: " before it.
class FountainAdmitError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    // "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut"
    HybridRequired,
    HybridVerify,        // "fountain manifest hybrid verify failed: {verify error}"
    Canonicalization,    // "fountain manifest canonicalization failed: {error}"
    UnsupportedVersion,  // "unsupported fountain manifest_version {got} (this build supports 1)"
    SymbolHashesLen,     // "symbol_hashes len {len} != n_source + k_repair ({total})"
    SymbolIdRange,       // "symbol_id {id} out of range (total {total})"
    DuplicateSymbolId,   // "duplicate symbol_id {id} in the provided set"
    SymbolContentId,     // "symbol content_id {symbol's} != manifest content_id {manifest's}"
    SymbolHash,          // "symbol {id} sha256 {computed} != signed hash {signed}"
  };

  static FountainAdmitError hybrid_required();
  static FountainAdmitError hybrid_verify(std::string_view detail);
  static FountainAdmitError canonicalization(std::string_view detail);
  static FountainAdmitError unsupported_version(std::uint16_t got);
  static FountainAdmitError symbol_hashes_len(std::size_t len, std::uint64_t total);
  static FountainAdmitError symbol_id_range(std::uint32_t symbol_id, std::uint64_t total);
  static FountainAdmitError duplicate_symbol_id(std::uint32_t symbol_id);
  static FountainAdmitError symbol_content_id(std::string_view symbol, std::string_view manifest);
  static FountainAdmitError symbol_hash(std::uint32_t symbol_id, std::string_view computed,
                                        std::string_view signed_hash);

  Kind kind() const noexcept { return kind_; }
  // "fountain_admit_hybrid_required", ... "fountain_admit_symbol_hash", in the order of Kind.
  std::string_view token() const noexcept;

 private:
  FountainAdmitError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

inline constexpr std::uint16_t kFountainManifestVersion = 1;

// Throws the first FountainAdmitError; returns when the manifest and every symbol pass.
void admit_fountain_manifest(const records::FountainManifestV1& manifest,
                             std::span<const records::FountainSymbolV1> symbols);

}  // namespace fenra::federation::rules
