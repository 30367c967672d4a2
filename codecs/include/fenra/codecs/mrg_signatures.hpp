#pragma once

// The `signatures` member of a signed MRG object: {"ed25519", "ml_dsa_65"}, both strings and
// both required, or the positional array of the two strings in that order ("struct
// MrgSignatures with 2 elements"). Members of other names are skipped; a repeated one is
// refused. The literal null reads as an unsigned object: no pair.
//
// Shapes only: the texts are not decoded or verified here.

#include <optional>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/mrg_signatures.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::MrgSignatures> = table<records::MrgSignatures>(
    "MrgSignatures", required("ed25519", &records::MrgSignatures::ed25519),
    required("ml_dsa_65", &records::MrgSignatures::ml_dsa_65));

// Where `reader` stands (inside the reader of the enclosing object); throws json::ParseError.
std::optional<records::MrgSignatures> read_mrg_signatures(base::json::Reader& reader);
// A whole document; throws json::ParseError.
std::optional<records::MrgSignatures> read_mrg_signatures_text(std::string_view text);
// A parsed value; throws ValueReadError.
std::optional<records::MrgSignatures> read_mrg_signatures(const base::json::Value& value);

}  // namespace fenra::codecs
