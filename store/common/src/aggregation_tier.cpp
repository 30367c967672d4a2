/*
 * Guards the passage between aggregation records, whose counters are unsigned 64-bit, and rows,
 * whose counters are signed 64-bit. The checks throw before a value that does not fit is
 * converted, in either direction.
 */
#include "fenra/store/common/aggregation_tier.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "fenra/records/aggregation_inputs.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

namespace {

constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// Returns quietly when the records rules find nothing to refuse; otherwise their kind token and
// message become a StoreError.
void check_aggregation_meta(const records::AggregationMetaV1& meta,
                            const records::FountainManifestV1& composite) {
  std::optional<records::AggregationMetaRejection> refusal = records::aggregation_inputs_refusal(
      meta.verification, meta.member_commitment, composite.envelope);
  if (!refusal) return;
  throw StoreError::aggregation_meta_rejected(
      std::string(records::aggregation_meta_rejection_token(refusal->kind)),
      std::move(refusal->message));
}

// The largest level accepted is 9223372036854775807; one more would not fit a signed column and
// throws.
void check_aggregation_level_i64(const records::AggregationMetaV1& meta) {
  if (meta.aggregation_level > kI64Max) {
    throw StoreError::backend("aggregation_level exceeds i64");
  }
}

void check_fan_in_i64(const records::AggregationMetaV1& meta) {
  if (meta.fan_in > kI64Max) throw StoreError::backend("fan_in exceeds i64");
}

// The signs are tested before the casts, since a stored -1 would otherwise turn into
// 18446744073709551615. The row is taken by value so that its fields can be moved into the record.
records::AggregationRecordV1 aggregation_record(AggregationRow row) {
  if (row.aggregation_level < 0) throw StoreError::backend("aggregation_level out of u64 range");
  if (row.fan_in < 0) throw StoreError::backend("fan_in out of u64 range");
  return {std::move(row.aggregate_content_id),
          std::move(row.source_corpus_kind),
          static_cast<std::uint64_t>(row.aggregation_level),
          static_cast<std::uint64_t>(row.fan_in),
          std::move(row.member_commitment),
          std::move(row.aggregation_meta),
          row.aggregated_at_unix_ms};
}

}  // namespace fenra::store
