#pragma once

// The provenance of one aggregate composite: N source contents folded into one composite, itself
// an ordinary fountain content unit. AggregationMetaV1 is what a caller hands in together with
// the composite; AggregationRecordV1 is what the store keeps and gives back (no verdict is kept:
// the signed inputs are checked once, when the composite is admitted).
//
// Threads: plain values.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/records/aggregation_inputs.hpp"

namespace fenra::records {

struct AggregationMetaV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;              // hex Merkle root, stored exactly as given
  std::vector<std::uint8_t> aggregation_meta;  // opaque payload, never parsed
  AggregationMetaVerifyInputsV1 verification;

  bool operator==(const AggregationMetaV1&) const = default;
};

struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  std::vector<std::uint8_t> aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;

  bool operator==(const AggregationRecordV1&) const = default;
};

}  // namespace fenra::records
