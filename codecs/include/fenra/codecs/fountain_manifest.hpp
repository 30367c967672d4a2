#pragma once

// The JSON forms of the fountain manifest and its symbols.
//
// Manifest: thirteen members, all required; read from an object (any order, unknown members
// skipped) or an array of exactly thirteen values in declaration order. Written as an object
// whose members, and the members of every object inside `envelope`, stand in key order.
// Signing value: the object of the first ten members (no `signature`, `signature_ml_dsa_65` or
// `pqc_key_id`); its RFC 8785 bytes are what the producer's hybrid signature covers.
//
// Symbol: `content_id`, `symbol_id`, `retention_priority` (one byte) and `symbol_bytes` (an
// array of byte values), all required.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/fountain_manifest.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::FountainManifestV1> = table<records::FountainManifestV1>(
    "FountainManifestV1", required("content_id", &records::FountainManifestV1::content_id),
    required("corpus_kind", &records::FountainManifestV1::corpus_kind),
    required("manifest_version", &records::FountainManifestV1::manifest_version),
    required("n_source", &records::FountainManifestV1::n_source),
    required("k_repair", &records::FountainManifestV1::k_repair),
    required("symbol_size", &records::FountainManifestV1::symbol_size),
    required("original_content_length", &records::FountainManifestV1::original_content_length),
    required("min_viable_symbols", &records::FountainManifestV1::min_viable_symbols),
    required("symbol_hashes", &records::FountainManifestV1::symbol_hashes),
    required("envelope", &records::FountainManifestV1::envelope),
    required("signature", &records::FountainManifestV1::signature),
    required("signature_ml_dsa_65", &records::FountainManifestV1::signature_ml_dsa_65),
    required("pqc_key_id", &records::FountainManifestV1::pqc_key_id));

template <>
inline constexpr auto fields<records::FountainSymbolV1> = table<records::FountainSymbolV1>(
    "FountainSymbolV1", required("content_id", &records::FountainSymbolV1::content_id),
    required("symbol_id", &records::FountainSymbolV1::symbol_id),
    required("retention_priority", &records::FountainSymbolV1::retention_priority),
    required("symbol_bytes", &records::FountainSymbolV1::symbol_bytes));

// Readers throw json::ParseError; each reads a whole document (only white space after it).
records::FountainManifestV1 read_fountain_manifest(std::string_view text);
std::vector<records::FountainSymbolV1> read_fountain_symbols(std::string_view text);

// The manifest object, every member present, keys in order at every level.
base::json::Value fountain_manifest_value(const records::FountainManifestV1& manifest);
std::string write_fountain_manifest(const records::FountainManifestV1& manifest);

std::string write_fountain_symbols(const std::vector<records::FountainSymbolV1>& symbols);

// The object of the ten signed members.
base::json::Value fountain_manifest_signing_value(const records::FountainManifestV1& manifest);
// Its RFC 8785 bytes; throws json::JcsError (Rfc8785) when a number in the envelope has no
// canonical form.
std::string fountain_manifest_signing_bytes(const records::FountainManifestV1& manifest);

}  // namespace fenra::codecs
