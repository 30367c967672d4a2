/*
 * Reads and writes fountain manifests and symbol lists, and produces the bytes a manifest's
 * signatures cover. A manifest has two views over the same struct: the full field table for
 * storage and exchange, and a shorter table that leaves the signatures out. Full manifests are
 * written with sorted keys, and the signing bytes are canonical JSON.
 */
#include "fenra/codecs/fountain_manifest.hpp"

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace {

using records::FountainManifestV1;
using records::FountainSymbolV1;

// The same struct read as its signed part: the ten members before the signatures.
inline constexpr auto kSigningFields = table<FountainManifestV1>(
    "FountainManifestV1", required("content_id", &FountainManifestV1::content_id),
    required("corpus_kind", &FountainManifestV1::corpus_kind),
    required("manifest_version", &FountainManifestV1::manifest_version),
    required("n_source", &FountainManifestV1::n_source),
    required("k_repair", &FountainManifestV1::k_repair),
    required("symbol_size", &FountainManifestV1::symbol_size),
    required("original_content_length", &FountainManifestV1::original_content_length),
    required("min_viable_symbols", &FountainManifestV1::min_viable_symbols),
    required("symbol_hashes", &FountainManifestV1::symbol_hashes),
    required("envelope", &FountainManifestV1::envelope));

// fields<> is a constant, so its decltype carries const, which must be removed to name the type
// that record() yields.
inline constexpr ListOf<Nested<std::remove_cv_t<decltype(fields<FountainSymbolV1>)>>> kSymbolList{
    record(fields<FountainSymbolV1>)};

}  // namespace

FountainManifestV1 read_fountain_manifest(std::string_view text) {
  return detail::read_document(text, fields<FountainManifestV1>, false);
}

std::vector<FountainSymbolV1> read_fountain_symbols(std::string_view text) {
  return detail::read_whole_document(text, kSymbolList);
}

base::json::Value fountain_manifest_value(const FountainManifestV1& manifest) {
  base::json::Value value = detail::record_value(fields<FountainManifestV1>, manifest);
  // The tree comes out in table order, so it is sorted here to match the sorted text of
  // write_fountain_manifest.
  detail::order_keys(value);
  return value;
}

std::string write_fountain_manifest(const FountainManifestV1& manifest) {
  return base::json::write_compact_sorted(
      detail::record_value(fields<FountainManifestV1>, manifest));
}

// Goes straight through the walk, without the key sorting the manifest gets.
std::string write_fountain_symbols(const std::vector<FountainSymbolV1>& symbols) {
  std::string out;
  detail::write_kind(out, kSymbolList, symbols);
  return out;
}

// Members are left in table order, because canonicalization sorts them later.
base::json::Value fountain_manifest_signing_value(const FountainManifestV1& manifest) {
  return detail::record_value(kSigningFields, manifest);
}

// Adding or replacing signatures does not change these bytes, but altering a member of
// kSigningFields does, and signatures made earlier would then no longer match.
std::string fountain_manifest_signing_bytes(const FountainManifestV1& manifest) {
  return base::json::jcs_canonical_bytes(fountain_manifest_signing_value(manifest));
}

}  // namespace fenra::codecs
