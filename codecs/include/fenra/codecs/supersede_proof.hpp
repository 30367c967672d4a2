#pragma once

// The JSON form of a group supersede proof, as the signed family and community wrappers carry
// it and as the stores keep it in their `supersede_proof` column. All three members are always
// written; the envelope is written from its key-ordered tree, which leaves its canonical bytes,
// and so the quorum's signatures over them, unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::GroupSupersedeProof> = table<records::GroupSupersedeProof>(
    "GroupSupersedeProof",
    required("prior_persist_row_hash", &records::GroupSupersedeProof::prior_persist_row_hash),
    // Any value, null included: an envelope of null is still an envelope.
    required("change_envelope", &records::GroupSupersedeProof::change_envelope),
    required("quorum_signatures", &records::GroupSupersedeProof::quorum_signatures));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// *_text and *_bytes readers take a whole document; the byte readers check UTF-8.
records::GroupSupersedeProof read_supersede_proof(base::json::Reader& reader);
records::GroupSupersedeProof read_supersede_proof_text(std::string_view text);
records::GroupSupersedeProof read_supersede_proof_bytes(std::span<const std::uint8_t> bytes);
records::GroupSupersedeProof read_supersede_proof_bytes(std::string_view bytes);
records::GroupSupersedeProof read_supersede_proof(const base::json::Value& value);

// Where a proof may be absent: JSON null gives none.
std::optional<records::GroupSupersedeProof> read_optional_supersede_proof_text(
    std::string_view text);
std::optional<records::GroupSupersedeProof> read_optional_supersede_proof(
    const base::json::Value& value);

void write_supersede_proof(const records::GroupSupersedeProof& proof, std::string& out);
std::string write_supersede_proof(const records::GroupSupersedeProof& proof);
base::json::Value supersede_proof_value(const records::GroupSupersedeProof& proof);

}  // namespace fenra::codecs
