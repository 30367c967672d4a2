// The attach-window deadline of an acceptance edge and the amendment snapshot's error.

#include "fenra/federation/founders/acceptance_steps.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::founders {
namespace {

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

TEST(AttachWindowDeadline, WindowPlusSkewOrNone) {
  const struct {
    std::string asserted;
    std::optional<std::uint64_t> window;
    std::optional<std::string> deadline;
  } cases[] = {
      {"2026-05-01T12:00:00Z", 600, "2026-05-01T12:15:00Z"},
      // Seconds past the end of the day carry into the next date.
      {"2026-05-01T23:58:00Z", 60, "2026-05-02T00:04:00Z"},
      {"2026-05-01T12:00:00.5Z", 0, "2026-05-01T12:05:00.5Z"},
      {"2026-05-01T12:00:00Z", std::nullopt, std::nullopt},
      {"2026-05-01T12:00:00Z", 9'223'372'036'854'776ull, std::nullopt},
      {"2026-05-01T12:00:00Z", ~std::uint64_t{0}, std::nullopt},
      // The largest span there is, but the sum leaves the calendar.
      {"2026-05-01T12:00:00Z", 9'223'372'036'854'775ull, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<base::Instant> deadline = attach_window_deadline(at(c.asserted), c.window);
    ASSERT_EQ(deadline.has_value(), c.deadline.has_value()) << c.asserted;
    if (deadline) {
      EXPECT_EQ(*deadline, at(*c.deadline)) << c.asserted;
    }
  }
  // The calendar ends at +262142-12-31T23:59:59 and begins at -262143-01-01T00:00:00.
  constexpr std::int64_t kLast = 8'210'266'876'799;
  constexpr std::int64_t kFirst = -8'334'601'228'800;
  EXPECT_EQ(attach_window_deadline(base::Instant{kLast - 300, 7}, 0), (base::Instant{kLast, 7}));
  EXPECT_FALSE(attach_window_deadline(base::Instant{kLast - 299, 0}, 0));
  EXPECT_EQ(add_duration_checked(base::Instant{kFirst + 1, 0}, Duration{-1, 0}),
            (base::Instant{kFirst, 0}));
  EXPECT_FALSE(add_duration_checked(base::Instant{kFirst, 0}, Duration{-1, 0}));

  // An edge stamped at the deadline passes, one stamped a nanosecond later does not.
  const base::Instant deadline = *attach_window_deadline(at("2026-05-01T12:00:00Z"), 600);
  EXPECT_FALSE(at("2026-05-01T12:15:00Z") > deadline);
  EXPECT_TRUE(at("2026-05-01T12:15:00.000000001Z") > deadline);
}

TEST(AttachWindowDeadline, CheckedAdditions) {
  EXPECT_FALSE(add_attach_skew(std::nullopt));
  EXPECT_FALSE(add_duration_checked(at("2026-05-01T12:00:00Z"), std::nullopt));
  // The nanosecond parts carry into the seconds.
  EXPECT_EQ(add_duration_checked(at("2026-05-01T12:00:00.75Z"), Duration{1, 500'000'000}),
            at("2026-05-01T12:00:02.25Z"));
  // A negative span goes back, down to the calendar's first day and no further.
  EXPECT_EQ(add_duration_checked(at("2026-05-01T12:00:00Z"), Duration{-86400, 0}),
            at("2026-04-30T12:00:00Z"));
  EXPECT_FALSE(add_duration_checked(at("2026-05-01T12:00:00Z"),
                                    Duration{-9'223'372'036'854'775, 0}));
  EXPECT_FALSE(duration_of_secs(9'223'372'036'854'776ull));
  EXPECT_EQ(duration_of_secs(9'223'372'036'854'775ull)->seconds, 9'223'372'036'854'775);
}

TEST(AmendmentSnapshot, WriterFailureIsTheBackendError) {
  const base::json::Value written = amendment_snapshot_value([] {
    return base::json::Value("snapshot");
  });
  EXPECT_EQ(written.as_string(), "snapshot");
  try {
    amendment_snapshot_value([]() -> base::json::Value { throw base::Error("invalid float value"); });
    FAIL() << "a failed write passed";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");
    EXPECT_NE(std::string(e.what()).find("community amendment snapshot serialize: invalid float value"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace fenra::federation::founders
