#pragma once

// The JSON forms of an aggregate composite's provenance.
//
// AggregationMetaV1 is read from an object of seven required members (any order, unknown
// members skipped, a repeated member refused) or an array of exactly those seven values in
// declaration order. `aggregation_meta` is standard base64 with canonical `=` padding ("" is the
// empty payload); `verification` is read as aggregation_inputs.hpp reads it.
//
// AggregationRecordV1 is written as compact JSON, members in declaration order,
// `aggregation_meta` as padded standard base64.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/aggregation_tier.hpp"

namespace fenra::codecs {

// A whole document; throws json::ParseError.
records::AggregationMetaV1 read_aggregation_meta(std::string_view text);

std::string write_aggregation_record(const records::AggregationRecordV1& record);
// `[` the records joined by `,` `]`.
std::string write_aggregation_records(const std::vector<records::AggregationRecordV1>& records);

}  // namespace fenra::codecs
