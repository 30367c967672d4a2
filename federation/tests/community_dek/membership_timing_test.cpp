// The future-dating limits of community membership changes against a fixed clock: the 60-second
// boundary to the nanosecond, no lower bound, and each refusal's words.

#include "fenra/federation/community_dek/membership_timing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community_dek {
namespace {

// Passed to the checks as their present instant, so the refusal texts below can be literal; moving
// it changes the instants those texts must print.
const base::Instant kNow = base::parse_rfc3339("2026-05-01T12:00:00Z");

// Shifts the fixed instant by whole seconds plus nanoseconds: after(59, 999'999'999) is
// 12:00:59.999999999, one nanosecond short of the limit. Negative seconds go back in time.
base::Instant after(std::int64_t seconds, std::int64_t nanos = 0) {
  return base::Instant::from_unix_nanos(
      static_cast<std::int64_t>(kNow.unix_nanos()) + seconds * 1'000'000'000 + nanos);
}

// The refusal a check gives, or none.
std::optional<records::FederationError> refusal(const std::function<void()>& check) {
  // Only a FederationError counts as a refusal; an exception of another type escapes and fails the
  // test.
  try {
    check();
  } catch (const records::FederationError& error) {
    return error;
  }
  return std::nullopt;
}

// Kept apart because only revocation refusals end with it. Widening texts are compared whole, so
// this tail on a widening refusal would fail the test.
constexpr const char* kForwardSecrecy =
    "; community removal is immediate for forward-secrecy (SecReview F4)";

TEST(MembershipTimingLimits, SixtySecondsAheadIsTheLastAcceptedInstantForBothKinds) {
  struct Case {
    const char* name;
    base::Instant effective_at;
    const char* widening;    // the refusal's full text, or null when accepted
    const char* revocation;  // the text before the forward-secrecy tail, or null
  };
  // Each row gives both texts or neither, since the loop uses the widening text alone to decide
  // whether to compare them. The instants also cover how fractions print: none for a whole second,
  // .500 for half a second, nine digits for one nanosecond.
  const Case cases[] = {
      {"now", kNow, nullptr, nullptr},
      {"exactly 60 s ahead", after(60), nullptr, nullptr},
      {"one nanosecond past the limit", after(60, 1),
       "invalid argument: community membership widening effective_at 2026-05-01 12:01:00.000000001 "
       "UTC is future-dated (> now + 60s)",
       "invalid argument: community membership revocation effective_at 2026-05-01 "
       "12:01:00.000000001 UTC is future-dated (> now + 60s)"},
      {"two minutes ahead", after(120),
       "invalid argument: community membership widening effective_at 2026-05-01 12:02:00 UTC is "
       "future-dated (> now + 60s)",
       "invalid argument: community membership revocation effective_at 2026-05-01 12:02:00 UTC "
       "is future-dated (> now + 60s)"},
      {"half a second past the limit", after(60, 500'000'000),
       "invalid argument: community membership widening effective_at 2026-05-01 12:01:00.500 UTC "
       "is future-dated (> now + 60s)",
       "invalid argument: community membership revocation effective_at 2026-05-01 12:01:00.500 "
       "UTC is future-dated (> now + 60s)"},
      {"a year in the past", after(-365 * 86'400), nullptr, nullptr},
      {"one nanosecond before the limit", after(59, 999'999'999), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto widening = refusal([&] { check_widening_effective_at(c.effective_at, kNow); });
    const auto revocation = refusal([&] { check_revocation_effective_at(c.effective_at, kNow); });
    // ASSERT ends the test on a mismatch, so the dereferences below never reach an empty optional.
    ASSERT_EQ(widening.has_value(), c.widening != nullptr);
    ASSERT_EQ(revocation.has_value(), c.revocation != nullptr);
    if (c.widening == nullptr) continue;
    EXPECT_EQ(widening->kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(widening->what()), c.widening);
    EXPECT_EQ(revocation->kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(revocation->what()), std::string(c.revocation) + kForwardSecrecy);
  }
}

TEST(MembershipTimingLimits, TheSystemClockIsTheDefaultNow) {
  // Read before the checks take their own later reading. Time passing in between only makes an
  // instant less future-dated, so the accepted cases stay accepted.
  const base::Instant now = base::Instant::now();
  EXPECT_NO_THROW(check_widening_effective_at(now));
  EXPECT_NO_THROW(check_revocation_effective_at(base::Instant{now.seconds + 30, now.nanos}));
  // At 120 seconds ahead, this still throws unless about a minute passes between the two clock
  // readings.
  EXPECT_THROW(check_revocation_effective_at(base::Instant{now.seconds + 120, now.nanos}),
               records::FederationError);
}

}  // namespace
}  // namespace fenra::federation::community_dek
