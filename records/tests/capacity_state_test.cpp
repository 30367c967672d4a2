// Capacity is presumed: the capacity dimension grammar, and the fold in which the newest live
// row for the domain decides and anything else leaves the state unknown.

#include "fenra/records/capacity_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::records {
namespace {

// A text reads as a dimension when the prefix matches in exact case, the authority is a known word
// (panel, provider and government pass, court and Panel do not), the domain is not empty and the
// state is spelled in full. The domain is free text, so "x y" passes. The state is compared as a
// whole segment: "incapacitated:" leaves an empty fifth segment behind it and passes, while
// "incapacitatedv1" is another word and is refused.
TEST(CapacityAssuranceDimension, Grammar) {
  struct Case {
    std::string_view text;
    std::optional<CapacityAssuranceDimension> want;
  };
  // The outer braces build the optional and the inner ones the dimension, with its members in the
  // order they have in the text; nullopt stands for a refused text.
  const std::vector<Case> cases = {
      {"capacity_assurance:panel:finance:incapacitated", {{"panel", "finance", "incapacitated"}}},
      {"capacity_assurance:provider:health:capacitated", {{"provider", "health", "capacitated"}}},
      {"capacity_assurance:government:x y:capacitated", {{"government", "x y", "capacitated"}}},
      // A further segment (a version) is ignored.
      {"capacity_assurance:panel:finance:incapacitated:v1",
       {{"panel", "finance", "incapacitated"}}},
      {"capacity_assurance:panel:finance:incapacitated:", {{"panel", "finance", "incapacitated"}}},
      {"capacity_assurance:court:finance:incapacitated", std::nullopt},
      {"capacity_assurance:Panel:finance:incapacitated", std::nullopt},
      {"capacity_assurance:panel::incapacitated", std::nullopt},
      {"capacity_assurance:panel:finance", std::nullopt},
      {"capacity_assurance:panel:finance:", std::nullopt},
      {"capacity_assurance:panel:finance:incapacitatedv1", std::nullopt},
      {"capacity_assurance:panel", std::nullopt},
      {"capacity_assurance:", std::nullopt},
      {"capacity_assurance", std::nullopt},
      {"Capacity_assurance:panel:finance:capacitated", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_capacity_assurance_dimension(c.text), c.want);
  }
}

// Compares addresses, because equal text could also come from a copy. The views hold only as long
// as the source string lives, so text is a named variable and not a temporary.
TEST(CapacityAssuranceDimension, SegmentsAreViewsIntoTheText) {
  const std::string text = "capacity_assurance:panel:finance:capacitated:v2";
  const auto parsed = parse_capacity_assurance_dimension(text);
  ASSERT_TRUE(parsed);
  // "capacity_assurance:" takes 19 bytes and "panel:" 6, so the domain starts at offset 25.
  EXPECT_EQ(parsed->domain.data(), text.data() + 25);
}

// Times are small offsets from one fixed second, so the order of rows and expiries reads off plain
// numbers and no clock is involved.
base::Instant at(std::int64_t seconds) { return base::Instant{1'800'000'000 + seconds, 0}; }

// Leaving out expires keeps expires_at unset, and the fold takes such a row as live.
Attestation row(std::string type, std::int64_t asserted, std::optional<std::int64_t> expires = {},
                std::string envelope = "{}") {
  Attestation a;
  // Must come before type is moved from below, since the id is built from its text.
  a.attestation_id = type + "@" + std::to_string(asserted);
  a.attesting_key_id = "witness";
  a.attested_key_id = "person";
  a.attestation_type = std::move(type);
  a.asserted_at = at(asserted);
  if (expires) a.expires_at = at(*expires);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// One domain, two authorities, opposite states: setting these rows against each other also shows
// that the authority does not rank them and the newer one decides.
constexpr const char* kFinanceIncap = "capacity_assurance:panel:finance:incapacitated";
constexpr const char* kFinanceCap = "capacity_assurance:provider:finance:capacitated";

TEST(CapacityStateFold, NewestLiveRowOfTheDomainDecides) {
  // With now at 100, an expiry at 100 has passed and one at 101 has not: a row is live only while
  // now is before its expiry.
  const base::Instant now = at(100);
  struct Case {
    const char* name;
    std::vector<Attestation> rows;  // newest first, as listed
    std::string_view domain;
    CapacityState want;
  };
  // A row that cannot be used is passed over and the search goes on: with the court row at 30 and
  // the empty domain at 25, the row at 10 decides. A scores row gives its dimension through the
  // envelope, and a number there, or an envelope that is an array, is skipped without an error.
  const std::vector<Case> cases = {
      {"no row", {}, "finance", CapacityState::unknown},
      {"incapacitated in finance",
       {row(kFinanceIncap, 10)},
       "finance",
       CapacityState::incapacitated},
      {"nothing for health", {row(kFinanceIncap, 10)}, "health", CapacityState::unknown},
      {"the domain is compared byte for byte",
       {row(kFinanceIncap, 10)},
       "Finance",
       CapacityState::unknown},
      {"newest capacitated over older incapacitated",
       {row(kFinanceCap, 20), row(kFinanceIncap, 10)},
       "finance",
       CapacityState::capacitated},
      {"an expiry at now is expired: the next row decides",
       {row(kFinanceCap, 20, 100), row(kFinanceIncap, 10)},
       "finance",
       CapacityState::incapacitated},
      {"an expiry after now is live",
       {row(kFinanceCap, 20, 101), row(kFinanceIncap, 10)},
       "finance",
       CapacityState::capacitated},
      {"an unknown authority and an empty domain are ignored",
       {row("capacity_assurance:court:finance:capacitated", 30),
        row("capacity_assurance:panel::capacitated", 25), row(kFinanceIncap, 10)},
       "finance",
       CapacityState::incapacitated},
      {"a version suffix still parses",
       {row("capacity_assurance:panel:finance:incapacitated:v1", 10)},
       "finance",
       CapacityState::incapacitated},
      {"a scores row carries the dimension in its envelope",
       {row("scores", 20, {}, std::string(R"({"dimension":")") + kFinanceIncap + "\"}"),
        row(kFinanceCap, 10)},
       "finance",
       CapacityState::incapacitated},
      {"a scores row's own type is not read as a dimension, nor an envelope without one",
       {row("scores", 30, {}, R"({"dimension":7})"), row("scores", 25, {}, "[1]"),
        row(kFinanceCap, 10)},
       "finance",
       CapacityState::capacitated},
      {"a non-scores row's envelope dimension is not read",
       {row("witness", 20, {}, std::string(R"({"dimension":")") + kFinanceIncap + "\"}")},
       "finance",
       CapacityState::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_capacity_state(c.rows, c.domain, now), c.want);
  }
}

// The first two words are spelled like the state segment of a dimension; the third is for a fold
// in which no row decided.
TEST(CapacityStateFold, Words) {
  EXPECT_EQ(capacity_state_word(CapacityState::capacitated), "capacitated");
  EXPECT_EQ(capacity_state_word(CapacityState::incapacitated), "incapacitated");
  EXPECT_EQ(capacity_state_word(CapacityState::unknown), "unknown");
}

}  // namespace
}  // namespace fenra::records
