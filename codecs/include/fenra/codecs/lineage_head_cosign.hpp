#pragma once

// The JSON form of a lineage head co-signature. Its timestamps are texts carried unchanged. A
// missing `signature_classical` reads as the empty text (null is refused) and is always
// written; the prior digest and the post-quantum signature are left out when none. In the
// array form the first six elements must be there (the fourth may be null).

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/lineage_head_cosign.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::LineageHeadCosign> = table<records::LineageHeadCosign>(
    "LineageHeadCosign", required("lineage_key_id", &records::LineageHeadCosign::lineage_key_id),
    required("head_digest_sha256_hex", &records::LineageHeadCosign::head_digest_sha256_hex),
    required("head_asserted_at", &records::LineageHeadCosign::head_asserted_at),
    optional_omitted("prior_head_digest_sha256_hex",
                     &records::LineageHeadCosign::prior_head_digest_sha256_hex),
    required("signed_at", &records::LineageHeadCosign::signed_at),
    required("witness_key_id", &records::LineageHeadCosign::witness_key_id),
    defaulted("signature_classical", &records::LineageHeadCosign::signature_classical),
    optional_omitted("signature_pqc", &records::LineageHeadCosign::signature_pqc));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::LineageHeadCosign read_lineage_head_cosign(base::json::Reader& reader);
records::LineageHeadCosign read_lineage_head_cosign_bytes(std::string_view bytes);
records::LineageHeadCosign read_lineage_head_cosign(const base::json::Value& value);
void write_lineage_head_cosign(const records::LineageHeadCosign& record, std::string& out);
std::string write_lineage_head_cosign(const records::LineageHeadCosign& record);
base::json::Value lineage_head_cosign_value(const records::LineageHeadCosign& record);
}  // namespace fenra::codecs
