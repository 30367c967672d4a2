#pragma once

// The eviction planner of the local store: from one census of the store, the owner's retention
// bounds and the current instant it decides what a retention pass deletes, without touching the
// store. Pure; any thread.
//
// This planner depends on the base library alone, so that the node server's retention pass can
// call it although the rest of the lens core is built over the server.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::lens {

// The bounds one pass enforces; an absent bound is not enforced.
struct RetentionBounds {
  std::optional<std::uint32_t> max_age_days;
  std::optional<std::uint64_t> max_disk_gb;  // decimal gigabytes (10^9 bytes)
  std::optional<std::uint32_t> audit_log_max_age_days;

  bool any() const { return max_age_days || max_disk_gb || audit_log_max_age_days; }
};

// What the planner reads of one store measurement.
struct StoreCensus {
  std::uint64_t used_bytes = 0;
  std::uint64_t trace_rows = 0;
  std::optional<base::Instant> oldest_trace;
  std::optional<base::Instant> newest_trace;
  std::uint64_t audit_rows = 0;
  std::optional<base::Instant> oldest_audit;
};

enum class EvictionKind {
  None,            // no disk cap configured
  UnderTrigger,    // a disk cap, and the store below its trigger
  Lever,           // at or above the trigger, and a configured lever applies
  Unenforceable,   // at or above the trigger, and no configured lever reaches any row
};
// "none", "under_trigger", "lever", "unenforceable".
std::string_view eviction_kind_name(EvictionKind kind) noexcept;

inline constexpr double kEvictionTrigger = 0.9;
inline constexpr std::uint64_t kEvictionBatch = 1000;

struct EvictionPlan {
  EvictionKind kind = EvictionKind::None;
  std::uint64_t used_bytes = 0;
  std::uint64_t cap_bytes = 0;
  std::uint64_t evictable_rows = 0;           // filled for an unenforceable plan only
  std::optional<base::Instant> trace_cutoff;  // traces before it are deleted
  std::optional<base::Instant> audit_cutoff;  // audit entries before it are to be archived
  std::uint64_t batch = kEvictionBatch;
};

// `gigabytes` x 10^9, saturating at the largest 64-bit value.
std::uint64_t cap_bytes_of(std::uint64_t gigabytes) noexcept;
// used >= 0.9 x cap, compared as floating-point numbers.
bool at_or_above_trigger(std::uint64_t used_bytes, std::uint64_t cap_bytes) noexcept;

EvictionPlan lens_evict_window(const StoreCensus& census, const RetentionBounds& bounds,
                               base::Instant now);

}  // namespace fenra::lens
