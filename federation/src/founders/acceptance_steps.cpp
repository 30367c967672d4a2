/*
 * Works out acceptance deadlines with checked time arithmetic, and wraps failures in writing an
 * amendment snapshot. An empty optional stands for an instant or span that cannot be represented,
 * and each step passes it on, so callers can chain the steps and test once at the end. The
 * deadline is the asserted instant plus the window plus a fixed skew.
 */
#include "fenra/federation/founders/acceptance_steps.hpp"

#include <exception>
#include <string>

#include "fenra/base/civil_date.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::founders {
namespace {

// Both bounds are inclusive: the range runs from the first second of year -262143 to the last
// second of year 262142, one second before 1 January 262143.
constexpr std::int64_t kEarliestSeconds = base::days_from_civil(-262143, 1, 1) * 86400;
constexpr std::int64_t kLatestSeconds = base::days_from_civil(262143, 1, 1) * 86400 - 1;

}  // namespace

std::optional<Duration> duration_of_secs(std::uint64_t secs) noexcept {
  // The limit is tested while the count is still unsigned. After the cast, a count above the
  // signed 64-bit maximum would turn negative and move a deadline backwards.
  if (secs >= kUnrepresentableSpanSecs) return std::nullopt;
  return Duration{static_cast<std::int64_t>(secs), 0};
}

std::optional<base::Instant> add_duration_checked(const base::Instant& at,
                                                  const std::optional<Duration>& duration) noexcept {
  if (!duration) return std::nullopt;
  // With both parts below one second the sum stays under two billion, which fits 32 bits, and at
  // most one second is carried. For example, 600,000,000 + 500,000,000 leaves 100,000,000 with a
  // carry of 1.
  std::uint32_t nanos = at.nanos + duration->nanos;
  std::int64_t carry = 0;
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    carry = 1;
  }
  // Summed in 128 bits, so any span reaches the range check unwrapped.
  const __int128 seconds = static_cast<__int128>(at.seconds) + duration->seconds + carry;
  if (seconds < kEarliestSeconds || seconds > kLatestSeconds) return std::nullopt;
  return base::Instant{static_cast<std::int64_t>(seconds), nanos};
}

std::optional<base::Instant> add_attach_skew(const std::optional<base::Instant>& at) noexcept {
  if (!at) return std::nullopt;
  return add_duration_checked(*at, Duration{kAttachSkewSecs, 0});
}

std::optional<base::Instant> attach_window_deadline(const base::Instant& asserted,
                                                    std::optional<std::uint64_t> window_secs) noexcept {
  // A missing window and a window too long to represent both end as an empty deadline, so the
  // caller cannot tell them apart from the result.
  const std::optional<Duration> window = window_secs ? duration_of_secs(*window_secs) : std::nullopt;
  return add_attach_skew(add_duration_checked(asserted, window));
}

base::json::Value amendment_snapshot_value(const std::function<base::json::Value()>& write) {
  try {
    return write();
  } catch (const std::exception& error) {
    throw records::FederationError::backend(
        std::string("community amendment snapshot serialize: ") + error.what());
  }
}

}  // namespace fenra::federation::founders
