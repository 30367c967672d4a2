// The content-class flag fold: which dimensions it folds, each emitter's standing row, and how
// an authorised withdrawal clears the markings at or before it while a refused one clears none.

#include "fenra/records/content_class_flag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The match on this text is exact, not by prefix: the table below has a row for
// "content_class:infohazard:v10", which begins with it and must still be skipped.
constexpr std::string_view kDim = "content_class:infohazard:v1";
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }
// One month after the markings, so rows without an expiry are judged well after they were
// asserted; the expiry test sets its limits against this same instant.
const base::Instant kNow = at("2026-06-01T00:00:00Z");
const base::Instant t1 = at("2026-05-01T00:00:01Z");
const base::Instant t2 = at("2026-05-01T00:00:02Z");
const base::Instant t3 = at("2026-05-01T00:00:03Z");

// Makes a marking by default. The text in extra is spliced in raw after the dimension, so it must
// start with a comma and hold whole JSON members: ,"withdrawn":true gives
// {"dimension":"content_class:infohazard:v1","withdrawn":true}.
Attestation row(std::string by, base::Instant asserted, std::string extra = "",
                std::string dimension = std::string(kDim), std::string type = "scores") {
  Attestation a;
  // Must come before by is moved from on the next line. The id is made of emitter and instant, so
  // two rows by one emitter at one instant share it, and just their place in the list can tell
  // them apart.
  a.attestation_id = by + "@" + base::format_rfc3339(asserted);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "subject";
  a.attestation_type = std::move(type);
  a.asserted_at = asserted;
  a.attestation_envelope = base::json::parse(R"({"dimension":")" + dimension + "\"" + extra + "}");
  return a;
}
// A withdrawal is an ordinary row whose withdrawn member is the JSON value true. The text "true"
// or the value false leaves the row a marking, as two cases below show.
Attestation withdrawal(std::string by, base::Instant asserted) {
  return row(std::move(by), asserted, R"(,"withdrawn":true)");
}

// The set is moved into the closure, so the returned callable owns its keys and can outlive the
// argument. The emitter is turned into a std::string because this set's default comparator cannot
// look up a string_view.
ClassifyConferral held_by(std::set<std::string> keys) {
  return [keys = std::move(keys)](std::string_view emitter) {
    return keys.contains(std::string(emitter));
  };
}

TEST(ContentClassDimension, OnlyAFullyQualifiedDimensionIsFolded) {
  const std::string message_tail =
      ". Folding the family stem would read VR 3.4.14 R1's mandatory `content_class:generated` "
      "marking as a flag.";
  // The refused texts are the bare stem with nothing after it, two spellings with one letter in
  // the wrong case, the stem without its colon, and the empty text. One character after the colon
  // is enough to be accepted.
  for (const char* refused :
       {"content_class:", "content_clasS:x", "Content_class:x", "content_class", ""}) {
    SCOPED_TRACE(refused);
    try {
      check_content_class_dimension(refused);
      // Records the failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      EXPECT_EQ(std::string(error.what()),
                "invalid argument: resolve_content_class_flag folds ONE fully-qualified "
                "content_class:* dimension (e.g. \"content_class:infohazard:v1\"); got " +
                    std::string(refused) + message_tail);
    }
  }
  EXPECT_NO_THROW(check_content_class_dimension("content_class:x"));
  // The fold makes the same check itself, and does so even when there are no rows to fold.
  EXPECT_THROW(fold_content_class_flag({}, "content_class:", kNow, held_by({})), FederationError);
}

TEST(ContentClassFlagFold, WithdrawalsAndMarkings) {
  struct Case {
    const char* name;
    std::vector<Attestation> rows;  // newest first, as listed
    std::set<std::string> conferred;
    // In order: whether the flag stands, the emitters whose markings stand, the emitters whose
    // standing row is a withdrawal they had no authority for, and the emitter of the effective
    // authorised withdrawal.
    ContentClassFlag want;
  };
  // Each emitter first comes down to its latest row, then the latest authorised withdrawal clears
  // markings up to its own instant. In "marked again after it", A stands at t3 and B's withdrawal
  // at t2 cannot reach it, so A stays flagged and B is still reported. With both at t2 the marking
  // goes. An unauthorised withdrawal replaces just its own emitter's marking. Keys sort by byte,
  // so "C" comes before "a".
  const Case cases[] = {
      {"no rows", {}, {}, {}},
      {"one marking", {row("A", t1)}, {}, {true, {"A"}, {}, std::nullopt}},
      {"own withdrawal without the duty",
       {withdrawal("A", t2), row("A", t1)},
       {},
       {false, {}, {"A"}, std::nullopt}},
      {"authorised withdrawal by another",
       {withdrawal("B", t2), row("A", t1)},
       {"B"},
       {false, {}, {}, "B"}},
      {"marked again after it",
       {row("A", t3), withdrawal("B", t2), row("A", t1)},
       {"B"},
       {true, {"A"}, {}, "B"}},
      {"a marking at the withdrawal's instant is cleared",
       {withdrawal("B", t2), row("A", t2)},
       {"B"},
       {false, {}, {}, "B"}},
      {"refused withdrawal clears nobody else",
       {withdrawal("B", t2), row("A", t1)},
       {},
       {true, {"A"}, {"B"}, std::nullopt}},
      {"equal authorised withdrawals: first key wins",
       {withdrawal("Z", t2), withdrawal("M", t2), row("A", t3)},
       {"M", "Z"},
       {true, {"A"}, {}, "M"}},
      {"the latest authorised withdrawal is effective",
       {withdrawal("B", t1), withdrawal("C", t3), row("A", t2)},
       {"B", "C"},
       {false, {}, {}, "C"}},
      {"withdrawn as text is a marking",
       {row("A", t1, R"(,"withdrawn":"true")")},
       {},
       {true, {"A"}, {}, std::nullopt}},
      {"withdrawn false is a marking",
       {row("A", t1, R"(,"withdrawn":false)")},
       {},
       {true, {"A"}, {}, std::nullopt}},
      {"other types and dimensions skipped",
       {row("A", t1, "", "content_class:other:v1"), row("B", t1, "", std::string(kDim), "trust"),
        row("C", t1, "", "content_class:infohazard:v10")},
       {},
       {}},
      {"equal instants: the first listed row stands",
       {withdrawal("A", t1), row("A", t1)},
       {},
       {false, {}, {"A"}, std::nullopt}},
      {"emitters sorted by key",
       {row("b", t1), row("a", t2), row("C", t1)},
       {},
       {true, {"C", "a", "b"}, {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_content_class_flag(c.rows, kDim, kNow, held_by(c.conferred)), c.want);
  }
}

// A row is live while its expiry lies strictly after now: at kNow it is already ignored, one
// nanosecond later it counts.
TEST(ContentClassFlagFold, ExpiryAtNowIsIgnored) {
  Attestation expiring = row("A", t1);
  expiring.expires_at = kNow;
  EXPECT_FALSE(fold_content_class_flag({&expiring, 1}, kDim, kNow, held_by({})).flagged);
  expiring.expires_at =
      base::Instant::from_unix_nanos(static_cast<std::int64_t>(kNow.unix_nanos()) + 1);
  EXPECT_TRUE(fold_content_class_flag({&expiring, 1}, kDim, kNow, held_by({})).flagged);
  // An expired later row leaves the earlier one standing.
  Attestation expired_withdrawal = withdrawal("A", t2);
  // Expired rows have to drop out before each emitter's latest row is chosen. Were A's t2
  // withdrawal picked first, and A is authorised here, the t1 marking would be lost and the flag
  // would read false.
  expired_withdrawal.expires_at = kNow;
  const std::vector<Attestation> rows{expired_withdrawal, row("A", t1)};
  EXPECT_TRUE(fold_content_class_flag(rows, kDim, kNow, held_by({"A"})).flagged);
}

TEST(ContentClassFlagFold, ConferralsAreAskedInKeyOrderAndTheirErrorsEndTheFold) {
  // Z is listed before B, so the order B, Z seen below must come from sorting by key. A is not
  // asked about, since its standing row is a marking.
  const std::vector<Attestation> rows{withdrawal("Z", t2), withdrawal("B", t2), row("A", t1)};
  std::vector<std::string> asked;
  // Answering true for B does not stop the questions: Z is asked as well, although B already wins
  // the tie at t2 by its key.
  fold_content_class_flag(rows, kDim, kNow, [&](std::string_view emitter) {
    asked.emplace_back(emitter);
    return true;
  });
  EXPECT_THAT(asked, ElementsAre("B", "Z"));
  // B is granted before Z's lookup throws, so an authority already found does not save the fold;
  // the error reaches the caller instead of a partial result.
  EXPECT_THROW(fold_content_class_flag(rows, kDim, kNow,
                                       [](std::string_view emitter) -> bool {
                                         if (emitter == "Z") {
                                           throw FederationError::backend("walk failed");
                                         }
                                         return true;
                                       }),
               FederationError);
}

}  // namespace
}  // namespace fenra::records
