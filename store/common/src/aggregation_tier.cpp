#include "fenra/store/common/aggregation_tier.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "fenra/records/aggregation_inputs.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The refusal texts of the records check are fixed and each kind's opening words are its own;
// the signature refusal, whose opening words the two gates extend, is what remains.
std::string_view aggregation_refusal_token(std::string_view text) {
  constexpr std::pair<std::string_view, std::string_view> kTokens[] = {
      {"aggregation_meta verify: stored member_commitment", "aggregation_meta_member_commitment"},
      {"aggregation_meta verify: composite manifest envelope missing",
       "aggregation_meta_missing_pubkey"},
      {"aggregation_meta verify: malformed verification input", "aggregation_meta_invalid"},
      {"aggregation_meta \u00a719.7.1.2 ", "aggregation_meta_dominated"},
      {"aggregation_meta \u00a719.7.1.3 ", "aggregation_meta_multiplicity"},
  };
  for (const auto& [prefix, token] : kTokens) {
    if (text.starts_with(prefix)) return token;
  }
  return "aggregation_meta_hybrid_required";
}

}  // namespace

void check_aggregation_meta(const records::AggregationMetaV1& meta,
                            const records::FountainManifestV1& composite) {
  std::optional<std::string> refusal = records::aggregation_inputs_refusal(
      meta.verification, meta.member_commitment, composite.envelope);
  if (!refusal) return;
  const std::string_view token = aggregation_refusal_token(*refusal);
  throw StoreError::aggregation_meta_rejected(std::string(token), std::move(*refusal));
}

void check_aggregation_level_i64(const records::AggregationMetaV1& meta) {
  if (meta.aggregation_level > kI64Max) {
    throw StoreError::backend("aggregation_level exceeds i64");
  }
}

void check_fan_in_i64(const records::AggregationMetaV1& meta) {
  if (meta.fan_in > kI64Max) throw StoreError::backend("fan_in exceeds i64");
}

records::AggregationRecordV1 aggregation_record(AggregationRow row) {
  if (row.aggregation_level < 0) throw StoreError::backend("aggregation_level out of u64 range");
  if (row.fan_in < 0) throw StoreError::backend("fan_in out of u64 range");
  return {std::move(row.aggregate_content_id), std::move(row.source_corpus_kind),
          static_cast<std::uint64_t>(row.aggregation_level),
          static_cast<std::uint64_t>(row.fan_in),   std::move(row.member_commitment),
          std::move(row.aggregation_meta),          row.aggregated_at_unix_ms};
}

}  // namespace fenra::store
