#pragma once

// One version of a family's or community's row in its chain of supersedes: the live version
// (is_current, no authorization, no superseded_at) or a superseded one with the justification
// recorded when it was replaced.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::records {

struct GroupVersion {
  Cohort cohort = Cohort::family;
  std::string group_key_id;
  std::uint32_t version = 0;
  // The group row (family or community JSON form) of that version; null if it could not be
  // serialized.
  base::json::Value snapshot;
  // For a quorum change, the change envelope and its cosignatures; absent on the live version.
  std::optional<base::json::Value> authorization;
  std::optional<base::Instant> superseded_at;  // absent on the live version
  bool is_current = false;

  bool operator==(const GroupVersion&) const = default;
};

}  // namespace fenra::records
