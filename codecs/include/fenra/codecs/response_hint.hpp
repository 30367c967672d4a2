#pragma once

// The JSON form of a response hint: `max_body_bytes` (left out when absent) then
// `prefer_chunked` (always written). A missing `max_body_bytes` reads as absent, a missing
// `prefer_chunked` as false; unknown members are skipped.

#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/response_hint.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::HintShape> = table<records::HintShape>(
    "HintShape", optional_omitted("max_body_bytes", &records::HintShape::max_body_bytes),
    defaulted("prefer_chunked", &records::HintShape::prefer_chunked));

// A whole document. Throws json::ParseError.
records::HintShape read_response_hint_text(std::string_view text);
// Compact text in declaration order. Cannot fail.
std::string write_response_hint(const records::HintShape& hint);
base::json::Value response_hint_value(const records::HintShape& hint);

}  // namespace fenra::codecs
