#pragma once

// The descent below an aggregate composite: once the caller has proved that the sources it names
// are exactly the members the composite was folded from, each source stays, is shed to a lower
// retention tier, or loses all its symbols, by the sources' consent and the node's capacity
// pressure. The composite itself is never touched. One body for every backend; the backend
// lends its record read and its two evictions.
//
// Threads: no state of its own; the operations run on the calling thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/fountain_tier.hpp"

namespace fenra::store {

enum class SourceConsent : std::uint8_t { Active, Withdrawn, Unknown };

struct DescentSource {
  std::string content_id;
  std::string corpus_kind;
};

// The 32-byte commitment to a set of members: the wholeness-witness root over the ids' UTF-8
// bytes (federation::rules::wholeness_witness_root: the leaves sorted by bytes, so the order of
// the list does not matter; a repeated id is a leaf again).
std::array<std::uint8_t, 32> member_commitment(const std::vector<std::string>& content_ids);

struct DescentOps {
  std::function<std::optional<records::AggregationRecordV1>(std::string_view)> read_record;
  std::function<std::uint64_t(const std::string& content_id, const std::string& corpus_kind,
                              records::FountainTier tier)>
      evict_to_tier;
  std::function<std::uint64_t(const std::string& content_id, const std::string& corpus_kind)>
      hard_delete;
};

// The symbol rows evicted, summed over the sources visited in ascending id order (0 when they
// are kept). Before anything changes: backend "descend: no aggregation record for {}", then the
// aggregation-meta refusals aggregation_meta_invalid (the stored commitment not hex, not 32
// bytes) and aggregation_meta_member_commitment (other members). An eviction's failure ends the
// descent with the evictions before it kept.
std::uint64_t descend(const DescentOps& ops, std::string_view aggregate_content_id,
                      const std::vector<DescentSource>& sources, SourceConsent consent,
                      bool under_capacity_pressure,
                      std::optional<records::FountainTier> target_tier);

}  // namespace fenra::store
