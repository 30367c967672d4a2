// The consent-revocation clocks as pure functions: the deletion-window reader, the overdue
// predicate at its edges, the window that replaces an unrepresentable span, the event id and
// the detail instants, the overdue row's age; then the content-class fold with its withdrawal
// rule, the conferral answered by a table.

#include "fenra/federation/consent/consent_sla.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/content_class_flag.hpp"

namespace fenra::federation::consent {
namespace {

using records::Attestation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-05-28T20:26:40Z, the instant that the expected detail texts below spell out.
constexpr std::int64_t kT0 = 1'780'000'000;

TEST(DeletionSlaDays, FirstPieceThatReadsAsAnUnsigned32BitNumber) {
  // A piece must read as a number in full, so "30d" gives nothing, while pieces that do not read
  // are passed over: "v2", the empty piece in "::7", and 4294967296, which is one above the 32-bit
  // maximum, so that "4294967296:3" gives 3. A plus sign is allowed before digits but not alone,
  // and the prefix is case-sensitive.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"consent:deletion_sla:30", 30},
      {"consent:deletion_sla:v2:14", 14},
      {"consent:deletion_sla::7", 7},
      {"consent:deletion_sla:+5", 5},
      {"consent:deletion_sla:0", 0},
      {"consent:deletion_sla:4294967295", 4294967295U},
      {"consent:deletion_sla:4294967296", std::nullopt},
      {"consent:deletion_sla:4294967296:3", 3},
      {"consent:deletion_sla:30d", std::nullopt},
      {"consent:deletion_sla:-3", std::nullopt},
      {"consent:deletion_sla:+", std::nullopt},
      {"consent:deletion_sla: 3", std::nullopt},
      {"consent:deletion_sla:", std::nullopt},
      {"consent:deletion_sla", std::nullopt},
      {"Consent:deletion_sla:3", std::nullopt},
  };
  for (const auto& [dimension, days] : cases) {
    EXPECT_EQ(parse_deletion_sla_days(dimension), days) << dimension;
  }
}

Attestation revocation(std::string tier, std::optional<base::Instant> promoted_at) {
  Attestation a;
  a.attestation_id = "rev-1";
  a.attesting_key_id = "subject";
  a.attested_key_id = "target";
  // The half second lets the tests see where a fraction is kept, dropped or carried into an age.
  a.asserted_at = base::Instant{kT0, 500'000'000};
  a.tier = std::move(tier);
  a.promoted_at = promoted_at;
  return a;
}

TEST(PromotionOverdue, StrictlyOlderThanTheWindowAndStillLocal) {
  const Attestation local = revocation("local", std::nullopt);
  // The window is a count of nanoseconds, here 86,400 times 1,000,000,000.
  const __int128 day = effective_promotion_window(records::Duration{86'400, 0});
  // Carries the same half second as the revocation, so the age is exactly one day and the strict
  // comparison is false; the next instant adds the single nanosecond that makes it true.
  const base::Instant exactly{kT0 + 86'400, 500'000'000};
  const base::Instant one_ns_more{kT0 + 86'400, 500'000'001};
  EXPECT_FALSE(is_promotion_overdue(local, exactly, day));
  EXPECT_TRUE(is_promotion_overdue(local, one_ns_more, day));
  // The instant is already past the window, so here the tier alone, and in the next check
  // promoted_at alone, keeps the row from being overdue.
  EXPECT_FALSE(is_promotion_overdue(revocation("federation", std::nullopt), one_ns_more, day));
  EXPECT_FALSE(is_promotion_overdue(revocation("local", base::Instant{kT0 + 1, 0}), one_ns_more,
                                    day));
  // Asserted after now: a negative age is never overdue, even with a zero window.
  EXPECT_FALSE(is_promotion_overdue(local, base::Instant{kT0 - 10, 0}, 0));
}

TEST(PromotionOverdue, AnUnrepresentableWindowIsOneDay) {
  const __int128 day = static_cast<__int128>(86'400) * 1'000'000'000;
  // The largest span kept as given: 9,223,372,036,854,775.807 seconds, which is 2^63 - 1
  // milliseconds. As nanoseconds it no longer fits in 64 bits, hence the __int128. One nanosecond
  // more, in the next check, falls back to a day.
  EXPECT_EQ(effective_promotion_window({9'223'372'036'854'775ULL, 807'000'000U}),
            static_cast<__int128>(9'223'372'036'854'775LL) * 1'000'000'000 + 807'000'000);
  EXPECT_EQ(effective_promotion_window({9'223'372'036'854'775ULL, 807'000'001U}), day);
  EXPECT_EQ(effective_promotion_window({9'223'372'036'854'776ULL, 0}), day);
  EXPECT_EQ(effective_promotion_window({1, 500'000'000}), 1'500'000'000);

  // The event reports the seconds as given, never the replacement.
  const records::HardCaseEvent event = promotion_overdue_event(
      revocation("local", std::nullopt), base::Instant{kT0 + 5, 0},
      records::Duration{18'000'000'000'000'000'000ULL, 0});
  // The id is built from the kind, the target key and the whole seconds of the revocation; its
  // half second is dropped here but kept in the detail below.
  EXPECT_EQ(event.event_id, "consent_revocation_promotion_overdue:target:1780000000");
  EXPECT_EQ(event.kind, "consent_revocation_promotion_overdue");
  EXPECT_EQ(event.target_key_id, "target");
  EXPECT_EQ(event.subject_key_id, "subject");
  // 18,000,000,000,000,000,000 is above the signed 64-bit maximum but within the unsigned one, so
  // the seconds must stay unsigned all the way into the JSON.
  EXPECT_EQ(event.detail, base::json::parse(R"({"promotion_window_secs":18000000000000000000,
      "revocation_at":"2026-05-28T20:26:40.500+00:00"})"));
  EXPECT_EQ(event.emitted_at, (base::Instant{kT0 + 5, 0}));
}

TEST(HardCaseEventId, WholeSecondsFlooredBeforeTheEpochToo) {
  EXPECT_EQ(hard_case_event_id("k", "key", base::Instant{kT0, 999'999'999}), "k:key:1780000000");
  // Seconds -2 plus half a second is -1.5, which floors to -2; cutting toward zero would give -1.
  EXPECT_EQ(hard_case_event_id("k", "key", base::Instant{-2, 500'000'000}), "k:key:-2");
  EXPECT_EQ(detail_instant(base::Instant{kT0, 0}), "2026-05-28T20:26:40+00:00");
  // The fraction is as long as it needs to be: none for a whole second, six digits for a
  // microsecond, and three for the half second in the event test above.
  EXPECT_EQ(detail_instant(base::Instant{kT0, 1'000}), "2026-05-28T20:26:40.000001+00:00");
}

TEST(PromotionOverdueRow, AgeIsWholeSecondsNeverNegative) {
  const Attestation local = revocation("local", std::nullopt);
  const records::PromotionOverdueRow row =
      promotion_overdue_row(local, base::Instant{kT0 + 90'001, 400'000'000});
  EXPECT_EQ(row.attestation_id, "rev-1");
  EXPECT_EQ(row.target_key_id, "target");
  EXPECT_EQ(row.subject_key_id, "subject");
  EXPECT_EQ(row.age_seconds, 90'000);  // 90,000.9 seconds
  EXPECT_EQ(row.tier, "local");
  // The row is built even for a revocation that is not overdue; an age of -3.5 seconds is reported
  // as 0.
  EXPECT_EQ(promotion_overdue_row(local, base::Instant{kT0 - 3, 0}).age_seconds, 0);
}

// ---- The content-class fold -----------------------------------------------------------------

constexpr const char* kDim = "content_class:infohazard:v1";

// The time is an offset in seconds from kT0, and members is the whole envelope text, not a
// fragment. The default type is the one the fold reads; the "withdraws" row below is skipped.
Attestation mark(std::string id, std::string by, std::int64_t at, std::string members,
                 std::string type = "scores") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "subject";
  a.attestation_type = std::move(type);
  a.asserted_at = base::Instant{kT0 + at, 0};
  a.attestation_envelope = base::json::parse(members);
  return a;
}
// The extra text lands just before the closing brace, so it has to begin with a comma.
std::string on(const char* extra = "") {
  return std::string(R"({"dimension":")") + kDim + "\"" + extra + "}";
}

TEST(ContentClassFold, WithdrawalsCountOnlyWithTheConferral) {
  // Emitters b and c hold the conferral; a and d, used in the cases below, do not.
  const std::set<std::string> holders = {"b", "c"};
  const auto conferred = [&](std::string_view emitter) {
    return holders.count(std::string(emitter)) != 0;
  };
  const base::Instant now{kT0 + 1000, 0};
  struct Case {
    const char* what;
    std::vector<Attestation> rows;
    std::vector<std::string> emitters;
    std::vector<std::string> refused;
    std::optional<std::string> withdrawn_by;
  };
  // The rows are first cut down to one per emitter. In the third case a's withdrawal at 2 replaces
  // its marking at 1, but without the conferral it leaves d flagged and puts a among the refused.
  // In the fourth, b's withdrawal at 5 clears the markings at 5 and 4; in the fifth, a marking at
  // 6 survives it. In the last case both of a's rows are at 3, so the first in the list, a
  // withdrawal, stands.
  const std::vector<Case> cases = {
      {"no rows", {}, {}, {}, std::nullopt},
      {"a marking stands", {mark("m", "a", 1, on())}, {"a"}, {}, std::nullopt},
      {"a withdrawal without the duty clears only its own marking",
       {mark("w", "a", 2, on(R"(,"withdrawn":true)")), mark("m", "a", 1, on()),
        mark("m2", "d", 1, on())},
       {"d"},
       {"a"},
       std::nullopt},
      {"an authorised withdrawal clears markings at or before it",
       {mark("w", "b", 5, on(R"(,"withdrawn":true)")), mark("m", "a", 5, on()),
        mark("m2", "d", 4, on())},
       {},
       {},
       "b"},
      {"a marking after the withdrawal flags again",
       {mark("m", "a", 6, on()), mark("w", "b", 5, on(R"(,"withdrawn":true)"))},
       {"a"},
       {},
       "b"},
      {"equal authorised withdrawals: the first emitter in key order",
       {mark("w2", "c", 5, on(R"(,"withdrawn":true)")),
        mark("w1", "b", 5, on(R"(,"withdrawn":true)"))},
       {},
       {},
       "b"},
      {"withdrawn as text is a marking",
       {mark("m", "a", 1, on(R"(,"withdrawn":"true")"))},
       {"a"},
       {},
       std::nullopt},
      {"other types, other dimensions and non-objects are skipped",
       {mark("x1", "a", 1, on(), "withdraws"),
        mark("x2", "a", 1, R"({"dimension":"content_class:infohazard:v2"})"),
        mark("x3", "a", 1, R"(["content_class:infohazard:v1"])")},
       {},
       {},
       std::nullopt},
      {"each emitter's latest row stands; equal instants keep the first met",
       {mark("m1", "a", 3, on(R"(,"withdrawn":true)")), mark("m2", "a", 3, on())},
       {},
       {"a"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const records::ContentClassFlag flag = records::fold_content_class_flag(c.rows, kDim, now, conferred);
    EXPECT_EQ(flag.emitters, c.emitters) << c.what;
    EXPECT_EQ(flag.refused_withdrawers, c.refused) << c.what;
    EXPECT_EQ(flag.withdrawn_by, c.withdrawn_by) << c.what;
    // The flag follows the emitters left standing, not withdrawn_by: in the case where a marks
    // again after b's withdrawal, both are set.
    EXPECT_EQ(flag.flagged, !c.emitters.empty()) << c.what;
  }
}

TEST(ContentClassFold, ExpiryAtNowIsIgnoredANanosecondLaterCounts) {
  const base::Instant now{kT0 + 100, 0};
  Attestation expiring = mark("m", "a", 1, on());
  expiring.expires_at = now;
  const auto never = [](std::string_view) { return false; };
  // The row is passed as a pointer and a count of one, so the change to its expiry below is seen
  // by the second call without building a new list.
  EXPECT_THAT(records::fold_content_class_flag({&expiring, 1}, kDim, now, never).emitters, IsEmpty());
  expiring.expires_at->nanos = 1;
  EXPECT_THAT(records::fold_content_class_flag({&expiring, 1}, kDim, now, never).emitters,
              ElementsAre("a"));
}

}  // namespace
}  // namespace fenra::federation::consent
