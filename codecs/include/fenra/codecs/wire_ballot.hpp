#pragma once

// The JSON form of a merge ballot: `quorum_weight`, `signed_timestamp`, `canonical_bytes_hash`,
// all required. Read from a whole document in object or array form; unknown members skipped.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/wire_ballot.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::WireBallot> = table<records::WireBallot>(
    "WireBallot", required("quorum_weight", &records::WireBallot::quorum_weight),
    required("signed_timestamp", &records::WireBallot::signed_timestamp),
    required("canonical_bytes_hash", &records::WireBallot::canonical_bytes_hash));

// Throws json::ParseError.
records::WireBallot read_wire_ballot_text(std::string_view text);
// Compact text in declaration order, the instant in UTC with Z. Cannot fail.
std::string write_wire_ballot(const records::WireBallot& ballot);

}  // namespace fenra::codecs
