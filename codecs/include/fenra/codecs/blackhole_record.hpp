#pragma once

// The JSON form of one blackhole rule: `identity_hash` (standard base64, padded), `until`
// (left out for a permanent rule), `reason` (left out when there is none), `added_at`, `hits`
// and `persist_row_hash`, in that order; instants in UTC ending in "Z". An element of the
// engine's rule listing and of the directory capsule's `BlackholeRules` answer.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/base64_bytes.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/blackhole_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::BlackholeRecord> = table<records::BlackholeRecord>(
    "BlackholeRecord",
    required("identity_hash", &records::BlackholeRecord::identity_hash, Base64Bytes{}),
    optional_omitted("until", &records::BlackholeRecord::until),
    optional_omitted("reason", &records::BlackholeRecord::reason),
    required("added_at", &records::BlackholeRecord::added_at),
    required("hits", &records::BlackholeRecord::hits),
    required("persist_row_hash", &records::BlackholeRecord::persist_row_hash));

// Readers throw json::ParseError.
records::BlackholeRecord read_blackhole_record_text(std::string_view text);

void write_blackhole_record(const records::BlackholeRecord& rule, std::string& out);

// The rules as one compact JSON array, in the order given; "[]" for none.
std::string write_blackhole_records(const std::vector<records::BlackholeRecord>& rules);

}  // namespace fenra::codecs
