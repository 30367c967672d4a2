// The engine's attestation query refuses a window the stored text instants cannot order as it
// reads, before the store's listing runs.

#include "fenra/engine/attestation_query.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::engine {
namespace {

using store::read_query::ReadError;

// Checks which time windows check_attestation_window accepts. Bounds come from RFC 3339 text, or
// from raw seconds where the year falls outside four digits. The helper refusal turns the outcome
// into a string, so each case is one comparison of texts.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// The refusal's text, or "" when the window passes.
std::string refusal(std::optional<std::pair<base::Instant, base::Instant>> window) {
  records::AttestationFilter filter;
  filter.window = window;
  try {
    check_attestation_window(filter);
  } catch (const ReadError& e) {
    // Checked here so that each refused case also proves the error kind, not only its text.
    EXPECT_EQ(e.kind(), ReadError::Kind::kInvalidArgument);
    return e.what();
  }
  return "";
}

TEST(AttestationWindow, OnlyFourDigitYearsInOrderPass) {
  const base::Instant year_10000{253402300800, 0};  // 10000-01-01T00:00:00Z
  EXPECT_EQ(refusal(std::nullopt), "");
  EXPECT_EQ(refusal(std::pair(at("1000-01-01T00:00:00Z"), at("9999-12-31T23:59:59.999999999Z"))),
            "");
  // Both bounds are out of range and the message names the start, so the start is checked first.
  EXPECT_TRUE(refusal(std::pair(at("0999-12-31T23:59:59Z"), year_10000))
                  .starts_with("window start bound has year 999, outside the text-orderable "
                               "range 1000..=9999. `asserted_at` is compared as RFC-3339 TEXT"));
  EXPECT_TRUE(refusal(std::pair(at("2026-01-01T00:00:00Z"), year_10000))
                  .starts_with("window end bound has year 10000, outside"));
  // Year 0 begins at -62167219200, so one second earlier falls in year -1.
  EXPECT_TRUE(refusal(std::pair(base::Instant{-62167219201, 0}, at("2026-01-01T00:00:00Z")))
                  .starts_with("window start bound has year -1, outside"));
  EXPECT_EQ(refusal(std::pair(at("2026-01-01T00:00:01Z"), at("2026-01-01T00:00:00Z"))),
            "window is empty or inverted: start 2026-01-01 00:00:01 UTC is not before end "
            "2026-01-01 00:00:00 UTC; the window is half-open [start, end), so this selects zero "
            "rows");
  // Equal bounds are refused too, because a half-open window [t, t) holds no instant.
  EXPECT_TRUE(refusal(std::pair(at("2026-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z")))
                  .starts_with("window is empty or inverted"));
}

}  // namespace
}  // namespace fenra::engine
