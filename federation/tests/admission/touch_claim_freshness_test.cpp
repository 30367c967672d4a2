// The clock check of a touch claim against a given `now`: a lead of exactly the tolerance passes,
// anything beyond it is refused with the lead in whole seconds (the fraction dropped), and a
// claim in the past passes however old.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/admission/touch_claim_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"

namespace fenra::federation::admission {
namespace {

using records::FederationError;

// Two functions are driven through tables here: `check_touch_claim_freshness`, which returns
// quietly or throws, and `parse_envelope_fresh_as_of`, which returns an instant or throws. Each
// refusal is pinned by its kind and by its whole text, so a change of wording fails these tests as
// surely as a change of rule. The clock is an argument, so this fixed instant stands in for the
// present and the results don't depend on when the tests run.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:00:00Z");

// Adds in integer nanoseconds, so a lead of one nanosecond stays exact.
base::Instant after_now(std::int64_t nanos) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(kNow.unix_nanos() + nanos));
}

TEST(TouchClaimFreshness, RefusesOnlyALeadBeyondTheTolerance) {
  struct Case {
    const char* name;
    base::Instant fresh_as_of;
    // Holds the full expected `what()` text; an empty optional means the claim has to pass.
    std::optional<std::string> refusal;
  };
  constexpr std::int64_t kSecond = 1'000'000'000;
  // The second row shows why the comparison can't be made on whole seconds: a lead of 300 s and 1
  // ns is refused, yet its text still says 300s, the same number as the tolerance.
  const std::vector<Case> cases = {
      {"exactly the tolerance", after_now(300 * kSecond), std::nullopt},
      {"a nanosecond beyond", after_now(300 * kSecond + 1),
       "invalid argument: signed touch_claim: fresh_as_of 2026-03-01T10:05:00.000000001+00:00 is "
       "300s ahead of now (2026-03-01T10:00:00+00:00), beyond the 300s skew tolerance \u2014 a "
       "lying clock cannot jump the freshness floor into the future"},
      {"301.9 seconds ahead", after_now(301 * kSecond + 900'000'000),
       "invalid argument: signed touch_claim: fresh_as_of 2026-03-01T10:05:01.900+00:00 is 301s "
       "ahead of now (2026-03-01T10:00:00+00:00), beyond the 300s skew tolerance \u2014 a lying "
       "clock cannot jump the freshness floor into the future"},
      {"a year in the past", base::parse_rfc3339("2025-03-01T10:00:00Z"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::SignedTouchClaim claim;
    claim.fresh_as_of = c.fresh_as_of;
    if (!c.refusal) {
      EXPECT_NO_THROW(check_touch_claim_freshness(claim, kNow));
      continue;
    }
    try {
      check_touch_claim_freshness(claim, kNow);
      // `ADD_FAILURE` records the failure without throwing or returning, so the remaining cases
      // still run.
      ADD_FAILURE() << "not refused";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
      EXPECT_EQ(std::string(error.what()), *c.refusal);
    }
  }
}

TEST(TouchClaimEnvelopeInstant, ReadsRfc3339WithItsOffsetAndRefusesTheRest) {
  const base::Instant midnight = base::parse_rfc3339_strict("2030-01-01T00:00:00Z");
  // 02:00 at +02:00 is 00:00 UTC; ignoring the offset would give an instant two hours later.
  EXPECT_EQ(parse_envelope_fresh_as_of("2030-01-01T02:00:00+02:00"), midnight);
  EXPECT_EQ(parse_envelope_fresh_as_of("2030-01-01T00:00:00Z"), midnight);
  EXPECT_EQ(parse_envelope_fresh_as_of("2030-01-01T00:00:00.5Z").unix_nanos(),
            midnight.unix_nanos() + 500'000'000);
  const std::string refused = "invalid argument: signed touch_claim envelope `fresh_as_of` not "
                              "RFC-3339: ";
  // The reason depends on where reading stops. A missing offset is a premature end, just like
  // empty text, while text after a complete timestamp is trailing input. February 30 has the right
  // shape but names no real day, so it is out of range.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"2030-01-01T00:00:00", "premature end of input"},
      {"", "premature end of input"},
      {"2030-01-01T00:00:00Z trailing", "trailing input"},
      {"2030-01-01T00:00:00 UTC", "input contains invalid characters"},
      {"2030-1-01T00:00:00Z", "input contains invalid characters"},
      {"2030-02-30T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_envelope_fresh_as_of(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument) << c.text;
      EXPECT_EQ(std::string(e.what()), refused + c.reason) << c.text;
    }
  }
}

}  // namespace
}  // namespace fenra::federation::admission
