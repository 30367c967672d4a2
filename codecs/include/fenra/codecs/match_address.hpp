#pragma once

// The JSON form of a match address: an object whose member `kind` ("batch_component" or
// "inline_text", exact) stands anywhere among the variant's members (`index` and `json_path`,
// or `json_path`; `json_path` absent or null is none; unknown members ignored). An array form
// is read too: the word first, then the variant's members in order, a trailing `json_path`
// left off or null meaning none.
//
// Written with `kind` first, then `index` and `json_path`; `json_path` left out when none. The
// text and the value writers give the same members in the same order.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/match_address.hpp"

namespace fenra::codecs {

// Throws json::ParseError; one address from where `reader` stands, or a whole document.
records::MatchAddress read_match_address(base::json::Reader& reader);
records::MatchAddress read_match_address_text(std::string_view text);
// The same rules over a parsed value; throws ValueReadError with the same texts, unplaced.
records::MatchAddress read_match_address_value(const base::json::Value& value);

void write_match_address(const records::MatchAddress& address, std::string& out);
std::string write_match_address(const records::MatchAddress& address);
base::json::Value match_address_value(const records::MatchAddress& address);

}  // namespace fenra::codecs
