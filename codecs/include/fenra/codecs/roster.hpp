#pragma once

// The JSON forms of the two per-party signature records. The stores keep a group's
// co-signatures as the JSON text of a `cosignatures` array, and quorum shares ride inside
// accord participations and supersede proofs, so these bytes are read back by other nodes and
// other backends: member order and the omission of an absent post-quantum half are fixed.
//
// Shapes only: no base64 is decoded, no length or key id checked, no signature verified, and
// two co-signatures by the same key are not refused here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::RosterCosignature> = table<records::RosterCosignature>(
    "RosterCosignature",
    required("authority_key_id", &records::RosterCosignature::authority_key_id),
    required("scrub_signature_classical", &records::RosterCosignature::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::RosterCosignature::scrub_signature_pqc));

template <>
inline constexpr auto fields<records::ThresholdSignature> = table<records::ThresholdSignature>(
    "ThresholdSignature", required("member_id", &records::ThresholdSignature::member_id),
    required("ed25519_signature_base64", &records::ThresholdSignature::ed25519_signature_base64),
    optional_omitted("mldsa65_signature_base64",
                     &records::ThresholdSignature::mldsa65_signature_base64));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value); a
// failed element fails the whole array. The *_text readers take a whole document.

// A `cosignatures` array: each element in object or array form, the list in array order.
std::vector<records::RosterCosignature> read_cosignatures(base::json::Reader& reader);
std::vector<records::RosterCosignature> read_cosignatures_text(std::string_view text);
std::vector<records::RosterCosignature> read_cosignatures(const base::json::Value& value);

// The array alone (the enclosing writer puts the member name before it), one compact object per
// entry in list order. Appends to `out`.
void write_cosignatures(const std::vector<records::RosterCosignature>& cosignatures,
                        std::string& out);
std::string write_cosignatures(const std::vector<records::RosterCosignature>& cosignatures);
base::json::Value cosignatures_value(const std::vector<records::RosterCosignature>& cosignatures);

// One quorum share. The byte readers check that every string is UTF-8.
records::ThresholdSignature read_threshold_signature(base::json::Reader& reader);
records::ThresholdSignature read_threshold_signature_text(std::string_view text);
records::ThresholdSignature read_threshold_signature_bytes(std::span<const std::uint8_t> bytes);
records::ThresholdSignature read_threshold_signature_bytes(std::string_view bytes);
records::ThresholdSignature read_threshold_signature(const base::json::Value& value);

void write_threshold_signature(const records::ThresholdSignature& share, std::string& out);
std::string write_threshold_signature(const records::ThresholdSignature& share);
base::json::Value threshold_signature_value(const records::ThresholdSignature& share);

}  // namespace fenra::codecs
