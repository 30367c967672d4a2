#pragma once

// The parts of an aggregated-tier put and read that are the same on every store: the check of a
// composite's signed verification inputs, the signed 64-bit limits of the record's integer
// columns, and the strict reading of a stored record row.
//
// Threads: pure functions.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/fountain_manifest.hpp"

namespace fenra::store {

// The signed inputs against the composite's manifest (its envelope names the aggregator keys).
// A refusal is StoreError kAggregationMetaRejected ("aggregation meta rejected: {text}") whose
// code() is the refusal's token: aggregation_meta_member_commitment, _missing_pubkey,
// _hybrid_required, _invalid, _dominated or _multiplicity.
void check_aggregation_meta(const records::AggregationMetaV1& meta,
                            const records::FountainManifestV1& composite);

// Backend errors "aggregation_level exceeds i64" / "fan_in exceeds i64", one limit each.
void check_aggregation_level_i64(const records::AggregationMetaV1& meta);
void check_fan_in_i64(const records::AggregationMetaV1& meta);

// One stored row, as its columns come out of the database.
struct AggregationRow {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::int64_t aggregation_level = 0;
  std::int64_t fan_in = 0;
  std::string member_commitment;
  std::vector<std::uint8_t> aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};

// A negative level, then a negative fan-in, is the backend error "aggregation_level out of u64
// range" / "fan_in out of u64 range".
records::AggregationRecordV1 aggregation_record(AggregationRow row);

}  // namespace fenra::store
