/*
 * Computes the instants for judging a shared lease stale and writes them as text. lease_now and
 * lease_instant_text both cut to microseconds, so an instant from lease_now loses nothing when
 * written.
 */
#include "fenra/federation/rules/shared_instance_lease.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

namespace {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr std::int64_t kEarliestSeconds = -62135596800;
// The range of a signed 64-bit count of milliseconds, in whole seconds and the rest.
constexpr std::uint64_t kMaxWindowSeconds = 9223372036854775;
// The signed maximum of 9223372036854775807 ms is 9223372036854775 s plus 807 ms, hence this limit
// for the remainder.
constexpr std::uint32_t kMaxWindowNanos = 807000000;

}  // namespace

base::Instant lease_now() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

base::Instant lease_cutoff(base::Instant now, const std::optional<records::Duration>& stale_after) {
  records::Duration window{static_cast<std::uint64_t>(kDefaultLeaseStaleSeconds), 0};
  // A window beyond the millisecond range is not refused; the default window is used in its place.
  if (stale_after && (stale_after->secs < kMaxWindowSeconds ||
                      (stale_after->secs == kMaxWindowSeconds &&
                       stale_after->nanos <= kMaxWindowNanos))) {
    window = *stale_after;
  }
  // The arithmetic needs 128 bits, since the longest accepted window is about 9.2e24 ns.
  const __int128 cutoff = now.unix_nanos() - (static_cast<__int128>(window.secs) * 1'000'000'000 +
                                              window.nanos);
  if (cutoff < static_cast<__int128>(kEarliestSeconds) * 1'000'000'000) {
    throw records::FederationError::invalid_argument(
        "try_acquire_shared_instance: stale_after of " + std::to_string(window.secs) +
        "s reaches before the earliest comparable instant");
  }
  __int128 seconds = cutoff / 1'000'000'000;
  __int128 nanos = cutoff % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 need a borrow: a cutoff of -1 ns gives
  // 0 s and -1 ns, which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return base::Instant{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(nanos)};
}

std::string lease_instant_text(base::Instant instant) {
  base::Instant whole = instant;
  whole.nanos = 0;
  std::string text = base::format_rfc3339(whole);  // "...:SSZ", no fraction
  text.pop_back();
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%06u", instant.nanos / 1000);
  text += fraction;
  text += 'Z';
  return text;
}

}  // namespace fenra::federation::rules
