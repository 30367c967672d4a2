#pragma once

// Co-signatures (`additional_scrubs`) in their two generations. The four-member form is the
// current one; the three-member form, without `cosigned_at`, is what the eighteen-member key
// record value carries. Both are tables over the one struct records::ScrubSig: the older form
// simply never reads or writes `cosigned_at`.
//
// The codec checks shapes only: no signature is verified, no base64 decoded, no time parsed.

#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ScrubSig> = table<records::ScrubSig>(
    "ScrubSig", required("scrub_key_id", &records::ScrubSig::scrub_key_id),
    required("scrub_signature_classical", &records::ScrubSig::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::ScrubSig::scrub_signature_pqc),
    optional_omitted("cosigned_at", &records::ScrubSig::cosigned_at));

inline constexpr auto scrub_sig_three_member_fields = table<records::ScrubSig>(
    "ScrubSig", required("scrub_key_id", &records::ScrubSig::scrub_key_id),
    required("scrub_signature_classical", &records::ScrubSig::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::ScrubSig::scrub_signature_pqc));

// Four-member form, read from the value of `additional_scrubs` where `reader` stands (inside the
// reader of the enclosing record). Throws json::ParseError; no partial list survives.
std::vector<records::ScrubSig> read_additional_scrubs(base::json::Reader& reader);
// Four-member form, the whole of `text` (a stored additional_scrubs column): white space may
// follow the list, anything else is "trailing characters". Throws json::ParseError.
std::vector<records::ScrubSig> decode_additional_scrubs(std::string_view text);
// Four-member form from a parsed value. Throws ValueReadError.
std::vector<records::ScrubSig> read_additional_scrubs(const base::json::Value& value);
// Three-member form from a parsed value. Throws ValueReadError.
std::vector<records::ScrubSig> read_additional_scrubs_three_member(const base::json::Value& value);

// Puts the three-member list into `record` as its member `additional_scrubs`: one object per
// co-signature in list order, `scrub_signature_pqc` only when present. An empty list is left out.
void put_additional_scrubs_three_member(base::json::Object& record,
                                        const std::vector<records::ScrubSig>& scrubs);

}  // namespace fenra::codecs
