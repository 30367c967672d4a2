#pragma once

// The JSON form of one held fountain content unit, an element of the directory's `FountainHeld`
// answer. Thirteen members in declaration order; `cohort_scope` is left out when absent and
// reads as none when missing or null; every other member is required.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/fountain_held_meta.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::FountainHeldMeta> = table<records::FountainHeldMeta>(
    "FountainHeldMeta", required("content_id", &records::FountainHeldMeta::content_id),
    required("corpus_kind", &records::FountainHeldMeta::corpus_kind),
    required("pqc_key_id", &records::FountainHeldMeta::pqc_key_id),
    required("original_content_length", &records::FountainHeldMeta::original_content_length),
    required("n_source", &records::FountainHeldMeta::n_source),
    required("k_repair", &records::FountainHeldMeta::k_repair),
    required("min_viable_symbols", &records::FountainHeldMeta::min_viable_symbols),
    required("symbol_size", &records::FountainHeldMeta::symbol_size),
    required("held_symbols", &records::FountainHeldMeta::held_symbols),
    required("content_bytes", &records::FountainHeldMeta::content_bytes),
    optional_omitted("cohort_scope", &records::FountainHeldMeta::cohort_scope),
    required("recoverable", &records::FountainHeldMeta::recoverable),
    required("admitted_at", &records::FountainHeldMeta::admitted_at));

// Readers throw json::ParseError. One unit from where `reader` stands, or a whole document.
records::FountainHeldMeta read_fountain_held_meta(base::json::Reader& reader);
records::FountainHeldMeta read_fountain_held_meta_text(std::string_view text);

void write_fountain_held_meta(const records::FountainHeldMeta& meta, std::string& out);
std::string write_fountain_held_meta(const records::FountainHeldMeta& meta);

}  // namespace fenra::codecs
