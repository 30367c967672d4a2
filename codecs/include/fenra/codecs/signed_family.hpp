#pragma once

// The JSON form of a signed family. Only `family` is required: an absent signer or classical
// signature reads as the empty text (null is refused), and both are always written; the
// post-quantum half and the proof are left out when none, the co-signatures when empty. The
// family, each co-signature and the proof are read and written by their own tables.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::SignedFamily> = table<records::SignedFamily>(
    "SignedFamily", required("family", &records::SignedFamily::family),
    defaulted("authority_key_id", &records::SignedFamily::authority_key_id),
    defaulted("scrub_signature_classical", &records::SignedFamily::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::SignedFamily::scrub_signature_pqc),
    optional_omitted("supersede_proof", &records::SignedFamily::supersede_proof),
    defaulted_omitted("cosignatures", &records::SignedFamily::cosignatures));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::SignedFamily read_signed_family(base::json::Reader& reader);
records::SignedFamily read_signed_family_bytes(std::string_view bytes);
records::SignedFamily read_signed_family(const base::json::Value& value);
void write_signed_family(const records::SignedFamily& record, std::string& out);
std::string write_signed_family(const records::SignedFamily& record);
base::json::Value signed_family_value(const records::SignedFamily& record);
}  // namespace fenra::codecs
