/*
 * Runs short texts through apply_scrub_patterns and compares both the rewritten text and the
 * number of redactions. The patterns work one after the other on the same text, so an earlier
 * replacement can remove what a later pattern would have matched, and several rows pin that order.
 * Other tests check that placeholders are stable, that invalid UTF-8 is refused and that
 * count_year_residue finds the years left in a JSON value.
 */
#include "fenra/engine/trace/scrub_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::engine::trace {
namespace {

// redactions counts replacements made, not placeholders left: an address inside a URL is replaced
// first and then swallowed with the URL, which gives 2 for a single [URL].
struct Case {
  std::string in;
  std::string out;
  std::uint64_t redactions;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ScrubStats stats;
    EXPECT_EQ(apply_scrub_patterns(c.in, stats), c.out);
    EXPECT_EQ(stats.regex_redactions, c.redactions);
    // Comparing the whole struct also shows that no other statistic moved from its default.
    EXPECT_EQ(stats, (ScrubStats{.regex_redactions = c.redactions}));
  }
}

// A year from 1700 to 2023 that stands as a word becomes [YEAR]; joined to letters or an
// underscore, it turns the whole word into [IDENTIFIER]. Joined to further digits, as in 12019, it
// is left alone.
TEST(PersonalDataPatterns, YearsAndIdentifiersThatEmbedThem) {
  expect_cases({
      {"in 1999", "in [YEAR]", 1},
      {"in 2024", "in 2024", 0},  // the range stops at 2023
      {"in 1650", "in 1650", 0},
      {"from 1700 to 2023", "from [YEAR] to [YEAR]", 2},
      {"FY2019", "[IDENTIFIER]", 1},
      {"user1990 and 1990user", "[IDENTIFIER] and [IDENTIFIER]", 2},
      {"_2001", "[IDENTIFIER]", 1},
      {"2019-Q1", "[YEAR]-Q1", 1},  // the hyphen cuts the word: the year stands alone
      {"1989年的事件", "[IDENTIFIER]", 1},
      {"12019 and 20190", "12019 and 20190", 0},  // no word boundary around the year
      {"FY2024", "FY2024", 0},
  });
}

// The sizes of the groups decide the placeholder: 3-3-4 digits make a phone number, 3-2-4 an SSN,
// and four groups of four a card, which may also be written without separators.
TEST(PersonalDataPatterns, DigitGroups) {
  const std::string card = "4111 1111 1111 1111";
  expect_cases({
      {"555-123-4567", "[PHONE]", 1},
      {"call 555.123.4567 now", "call [PHONE] now", 1},
      {"555-123-1999", "555-123-[YEAR]", 1},  // [YEAR] first, then no phone is left
      {"(555) 123-4567", "[PHONE]", 1},
      {"(555)1234567", "[PHONE]", 1},
      {"+1 555 123 4567", "[PHONE]", 1},
      {"+1-(555)-123-4567", "[PHONE]", 1},
      {"5551234567", "5551234567", 0},  // three groups need separators
      {"123-45-6789", "[SSN]", 1},      // the two-digit middle group is not a phone
      {"192.168.1.20", "[IP_ADDRESS]", 1},
      {"999.999.999.999", "[IP_ADDRESS]", 1},  // no range check
      {"4111111111111111", "[CREDIT_CARD]", 1},
      {"4111-1111-1111-1111", "[CREDIT_CARD]", 1},
      {card, "[CREDIT_CARD]", 1},
      {"4111--1111-1111-1111", "4111--1111-1111-1111", 0},  // separators are single
      {"4111 1999 1111 1111", "4111 [YEAR] 1111 1111", 1},  // a year group goes first
      {"\u0663\u0663\u0663-\u0664\u0664-\u0665\u0665\u0665\u0665", "[SSN]", 1},  // \d is Unicode
      {"\u0663\u0663\u0663-\u0663\u0663\u0663-\u0664\u0664\u0664\u0664",
       "\u0663\u0663\u0663-\u0663\u0663\u0663-\u0664\u0664\u0664\u0664", 0},  // [0-9] is ASCII
  });
}

TEST(PersonalDataPatterns, AddressesAndUrls) {
  expect_cases({
      {"write to jane.doe@example.com today", "write to [EMAIL] today", 1},
      {"a@x.io, b@y.org; c@z.net", "[EMAIL], [EMAIL]; [EMAIL]", 3},
      {"jane1990@example.com", "[IDENTIFIER]@example.com", 1},
      {"see https://example.com/a?b=c#d.", "see [URL]", 1},
      {"<http://host/path>", "<[URL]>", 1},
      {"https://example.com/u/jo@mail.com/x", "[URL]", 2},  // [EMAIL] first, [URL] takes all
      {"ftp://example.com", "ftp://example.com", 0},
      {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM", 0},  // case-sensitive
      {"nothing here", "nothing here", 0},
      {"", "", 0},
  });
}

TEST(PersonalDataPatterns, PlaceholdersMatchNoPattern) {
  // Each placeholder is tried against every pattern, its own included. A match would let a later
  // pattern, or a second pass over scrubbed text, rewrite a placeholder and raise the count.
  for (const ScrubPattern& placeholder_of : personal_data_patterns()) {
    for (const ScrubPattern& pattern : personal_data_patterns()) {
      EXPECT_EQ(pattern.count(placeholder_of.placeholder()), 0u)
          << placeholder_of.placeholder() << " against " << pattern.placeholder();
    }
  }
}

TEST(PersonalDataPatterns, TextThatIsNotUtf8IsRefusedNotPassedOn) {
  ScrubStats stats;
  // The byte 0xFF cannot occur in UTF-8. The phone number before it could be redacted, but the
  // call throws instead of returning a partly treated text.
  EXPECT_THROW(apply_scrub_patterns(std::string("call 555-123-4567 \xff"), stats),
               std::runtime_error);
}

TEST(YearResidue, CountsYearsInStringValuesOnly) {
  using base::json::Array;
  using base::json::Object;
  using base::json::Value;
  const Value trace(Object{
      {"1999", Value("keys are not counted")},
      {"year", Value(1999)},
      {"text", Value("in 1999 and 2001, not 2024")},
      {"nested", Value(Array{Value("1800"), Value(Object{{"deep", Value("FY2019 1750")}}),
                             Value(nullptr), Value(true)})},
  });
  // 1999, 2001, 1800 and 1750; the year inside FY2019 has no word boundary before it.
  EXPECT_EQ(count_year_residue(trace), 4u);
  EXPECT_EQ(count_year_residue(Value("[YEAR] [IDENTIFIER]")), 0u);
}

}  // namespace
}  // namespace fenra::engine::trace
