/*
 * Decides what retention should remove, without removing it. lens_evict_window takes the store's
 * census, the configured bounds and the current time, and returns a plan with a kind and up to two
 * cutoffs. The audit cutoff is settled first and stays in the plan on every path; the disk cap
 * then decides the kind and may move the trace cutoff later than the age bound alone would.
 */
#include "fenra/lens/evict_window.hpp"

#include <limits>

namespace fenra::lens {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

base::Instant days_before(base::Instant now, std::uint32_t days) {
  base::Instant out = now;
  out.seconds -= static_cast<std::int64_t>(days) * kSecondsPerDay;
  return out;
}

// Compares before adding, since an unsigned sum would wrap: the maximum less 1, plus 5, gives the
// maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// oldest + (newest - oldest) / 2, exact to the nanosecond (rounded towards the oldest).
base::Instant midpoint(base::Instant oldest, base::Instant newest) {
  const __int128 from = oldest.unix_nanos();
  const __int128 half = (newest.unix_nanos() - from) / 2;
  const __int128 at = from + half;
  __int128 seconds = at / 1'000'000'000;
  __int128 nanos = at % 1'000'000'000;
  // Division truncates towards zero, but nanos is unsigned and has to be 0 or more. For -1.5 s the
  // pair is -1 and -500'000'000, which becomes -2 and 500'000'000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return base::Instant{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(nanos)};
}

}  // namespace

std::string_view eviction_kind_name(EvictionKind kind) noexcept {
  switch (kind) {
    case EvictionKind::None:
      return "none";
    case EvictionKind::UnderTrigger:
      return "under_trigger";
    case EvictionKind::Lever:
      return "lever";
    case EvictionKind::Unenforceable:
      return "unenforceable";
  }
  return "none";
}

std::uint64_t cap_bytes_of(std::uint64_t gigabytes) noexcept {
  constexpr std::uint64_t kGigabyte = 1'000'000'000;
  // Above 18'446'744'073 gigabytes the product would wrap to a small cap, so the largest value is
  // returned instead.
  if (gigabytes > std::numeric_limits<std::uint64_t>::max() / kGigabyte) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return gigabytes * kGigabyte;
}

// With a cap of 0 the product is 0, so even an empty store counts as at the trigger.
bool at_or_above_trigger(std::uint64_t used_bytes, std::uint64_t cap_bytes) noexcept {
  return static_cast<double>(used_bytes) >= kEvictionTrigger * static_cast<double>(cap_bytes);
}

EvictionPlan lens_evict_window(const StoreCensus& census, const RetentionBounds& bounds,
                               base::Instant now) {
  EvictionPlan plan;
  plan.used_bytes = census.used_bytes;
  std::optional<base::Instant> age_cutoff;
  if (bounds.max_age_days) age_cutoff = days_before(now, *bounds.max_age_days);
  std::optional<base::Instant> audit_cutoff;
  if (bounds.audit_log_max_age_days) {
    const base::Instant cutoff = days_before(now, *bounds.audit_log_max_age_days);
    // Set when at least one audit row is older than the cutoff; otherwise the plan would announce
    // audit work with nothing to delete.
    if (census.oldest_audit && *census.oldest_audit < cutoff) audit_cutoff = cutoff;
  }
  plan.audit_cutoff = audit_cutoff;

  if (!bounds.max_disk_gb) {
    plan.kind = EvictionKind::None;
    plan.trace_cutoff = age_cutoff;
    return plan;
  }
  plan.cap_bytes = cap_bytes_of(*bounds.max_disk_gb);
  if (!at_or_above_trigger(census.used_bytes, plan.cap_bytes)) {
    plan.kind = EvictionKind::UnderTrigger;
    plan.trace_cutoff = age_cutoff;
    return plan;
  }
  if (census.oldest_trace && census.newest_trace) {
    // The disk lever deletes at least the older half of the traces' time span.
    const base::Instant lever = midpoint(*census.oldest_trace, *census.newest_trace);
    // The later cutoff meets both bounds. With traces from day 0 to day 10 the lever is day 5; an
    // age cutoff of day 7 wins, one of day 3 does not.
    plan.trace_cutoff = age_cutoff && *age_cutoff > lever ? *age_cutoff : lever;
    plan.kind = EvictionKind::Lever;
    return plan;
  }
  if (age_cutoff) {
    plan.kind = EvictionKind::Lever;
    plan.trace_cutoff = age_cutoff;
    return plan;
  }
  // trace_cutoff stays unset here; the audit rows are all that can be freed.
  if (audit_cutoff) {
    plan.kind = EvictionKind::Lever;
    return plan;
  }
  // The store is at the trigger, yet no cutoff applies, so the plan reports the row count instead.
  plan.kind = EvictionKind::Unenforceable;
  plan.evictable_rows = saturating_add(census.trace_rows, census.audit_rows);
  return plan;
}

}  // namespace fenra::lens
