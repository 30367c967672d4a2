#pragma once

// The small steps two acceptance checks of canonical communities share: the attach-window
// deadline of a new edge onto a root's lineage (the presented head's asserted instant, plus the
// root charter's window, plus a fixed 300 s of skew), and the directory error of a community
// amendment snapshot that cannot be written as JSON. Pure: no store, no clock.

#include <cstdint>
#include <functional>
#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::founders {

// The skew allowed on top of an attach window, seconds.
inline constexpr std::int64_t kAttachSkewSecs = 300;
// The first count of whole seconds that a millisecond-bounded span no longer holds.
inline constexpr std::uint64_t kUnrepresentableSpanSecs = 9'223'372'036'854'776ull;

// A signed span: whole seconds and a nanosecond part below one second.
struct Duration {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// `secs` whole seconds; none from kUnrepresentableSpanSecs up.
std::optional<Duration> duration_of_secs(std::uint64_t secs) noexcept;

// `at` plus `duration`; none when the duration is absent or the sum leaves the calendar
// (-262143-01-01 to +262142-12-31).
std::optional<base::Instant> add_duration_checked(const base::Instant& at,
                                                  const std::optional<Duration>& duration) noexcept;
// `at` plus kAttachSkewSecs; none when `at` is none or the sum leaves the calendar.
std::optional<base::Instant> add_attach_skew(const std::optional<base::Instant>& at) noexcept;

// The latest signer-stamped instant an edge may carry against a head asserted at `asserted`:
// none (the window test passes) without a window, with one too large for a span, or past the
// calendar's end. An instant later than the deadline is refused; the deadline itself passes.
std::optional<base::Instant> attach_window_deadline(const base::Instant& asserted,
                                                    std::optional<std::uint64_t> window_secs) noexcept;

// The value `write` produces; a failure of it becomes FederationError federation_backend
// "community amendment snapshot serialize: {error}".
base::json::Value amendment_snapshot_value(const std::function<base::json::Value()>& write);

}  // namespace fenra::federation::founders
