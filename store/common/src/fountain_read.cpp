/*
 * Guards fountain content on its way into and out of the store. On a put, the manifest and symbols
 * must pass the admission rules and the content length must fit a signed column. On a read, stored
 * numbers are range-checked and narrowed into a manifest, and the symbols are checked against the
 * manifest's hashes and then counted to tell how much of the content is there.
 */
#include "fenra/store/common/fountain_read.hpp"

#include <limits>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/rules/fountain_admission.hpp"
#include "fenra/federation/rules/fountain_content.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

std::string_view fountain_read_state_word(FountainReadState state) noexcept {
  switch (state) {
    case FountainReadState::Full:
      return "full";
    case FountainReadState::Partial:
      return "partial";
    case FountainReadState::EnvelopeOnly:
      return "envelope_only";
  }
  return "envelope_only";
}

// Takes both arguments by value so they can be moved into the result. One bad symbol fails the
// whole read, even if the others would be enough.
FountainRead classify_fountain_read(records::FountainManifestV1 manifest,
                                    std::vector<records::FountainSymbolV1> symbols) {
  // A reference into manifest, so manifest must not be moved from until the loop is done.
  const std::vector<std::string>& hashes = manifest.symbol_hashes;
  for (const records::FountainSymbolV1& symbol : symbols) {
    // The id is used as an index below, so it is checked against the list length first; with 12
    // hashes the highest valid id is 11.
    if (symbol.symbol_id >= hashes.size()) {
      throw StoreError(StoreError::Kind::kFountainIntegrity,
                       "symbol_id " + std::to_string(symbol.symbol_id) +
                           " has no signed hash (symbol_hashes len " +
                           std::to_string(hashes.size()) + ")");
    }
    const std::string computed = base::hex_encode(crypto::sha256(symbol.symbol_bytes));
    const std::string& signed_hash = hashes[symbol.symbol_id];
    if (computed != signed_hash) {
      throw StoreError(StoreError::Kind::kFountainIntegrity,
                       "stored symbol " + std::to_string(symbol.symbol_id) + " sha256 " + computed +
                           " != signed hash " + signed_hash);
    }
  }
  FountainRead read;
  // A unit's symbol ids are 32-bit and unique, so the count fits.
  const auto present = static_cast<std::uint32_t>(symbols.size());
  // With n_source 10 and min_viable_symbols 4, 10 symbols give Full, 7 give Partial and 3 give
  // EnvelopeOnly.
  if (present >= manifest.n_source) {
    read.state = FountainReadState::Full;
  } else if (present >= manifest.min_viable_symbols) {
    read.state = FountainReadState::Partial;
  } else {
    read.state = FountainReadState::EnvelopeOnly;
  }
  // Below the viable minimum the symbols are dropped and present keeps its default, so the caller
  // gets the manifest and state alone.
  if (read.state != FountainReadState::EnvelopeOnly) {
    read.present = present;
    read.symbols = std::move(symbols);
  }
  read.manifest = std::move(manifest);
  return read;
}

}  // namespace fenra::store

namespace fenra::store {

void check_fountain_admission(const records::FountainManifestV1& manifest,
                              const std::vector<records::FountainSymbolV1>& symbols) {
  // Turns the rule's refusal into a store error that keeps both its token and its text.
  try {
    federation::rules::admit_fountain_manifest(manifest, symbols);
  } catch (const federation::rules::FountainAdmitError& refusal) {
    throw StoreError::fountain_admit(std::string(refusal.token()), refusal.what());
  }
}

void check_original_content_length(const records::FountainManifestV1& manifest) {
  if (manifest.original_content_length >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreError::backend("original_content_length exceeds i64");
  }
}

void check_fountain_put(const records::FountainManifestV1& manifest,
                        const std::vector<records::FountainSymbolV1>& symbols) {
  // Admission runs first, so its refusal is the one reported when both checks would fail.
  check_fountain_admission(manifest, symbols);
  check_original_content_length(manifest);
}

// Fills the numeric fields of manifest from the wider stored values. The fields are assigned after
// the check that can throw, so a failure leaves manifest unchanged.
void narrow_fountain_manifest_numbers(const FountainManifestNumbers& n,
                                      records::FountainManifestV1& manifest) {
  federation::rules::FountainCoding coding;
  try {
    coding = federation::rules::fountain_manifest_coding(n.manifest_version, n.n_source, n.k_repair,
                                                         n.symbol_size, n.original_content_length,
                                                         n.min_viable_symbols);
  } catch (const base::Error& error) {
    throw StoreError::backend(error.what());
  }
  // Every value was range-checked above.
  manifest.manifest_version = static_cast<std::uint16_t>(n.manifest_version);
  manifest.n_source = coding.n_source;
  manifest.k_repair = coding.k_repair;
  manifest.symbol_size = static_cast<std::uint32_t>(n.symbol_size);
  manifest.original_content_length = static_cast<std::uint64_t>(n.original_content_length);
  manifest.min_viable_symbols = coding.min_viable_symbols;
}

}  // namespace fenra::store
