/*
 * Pins how goal filters are read from JSON text and how deliberation references are read and
 * written. Filters are only read, so the parsed record is compared with one built in C++. A
 * reference is written, compared byte for byte with its stored text, then read back to the same
 * record. Refusals arrive as ParseError, and where the wording matters the message is checked too.
 */
#include "fenra/codecs/goal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

using records::GoalsFilter;
using records::MetaGoalDimension;

TEST(GoalsFilterCodec, MembersAreOptionalAndDimensionsAreWords) {
  EXPECT_EQ(read_goals_filter_text("{}"), GoalsFilter{});
  const GoalsFilter filter = read_goals_filter_text(
      R"({"m1_dimension":"wonder","scope_kind":"cohort","cohort_id":"c","include_retired":true,)"
      R"("declared_by_key_id":null,"other":1})");
  // The null for declared_by_key_id leaves the first member empty, as if it were absent, and the
  // unknown member is skipped. A null for include_retired is refused below.
  EXPECT_EQ(filter, (GoalsFilter{{}, MetaGoalDimension::wonder, "cohort", "c", true}));
  EXPECT_EQ(read_goals_filter_text(R"({"m1_dimension":"sustainability"})").m1_dimension,
            MetaGoalDimension::sustainability);
  for (const char* text : {R"({"m1_dimension":"Wonder"})", R"({"include_retired":null})",
                           R"({"include_retired":"yes"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_goals_filter_text(text), base::json::ParseError);
  }
}

TEST(GoalsFilterCodec, ADimensionIsOneOfItsSevenWordsExactly) {
  const std::string expected =
      "expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
      "`flourishing`, `justice`, `wonder`";
  for (const char* word : {"Wonder", " wonder", "wonder ", "awe"}) {
    SCOPED_TRACE(word);
    try {
      read_goals_filter_text(std::string(R"({"m1_dimension":")") + word + "\"}");
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& e) {
      const std::string text = e.what();
      // The message may go on after the list of words, so only its start is compared. The word is
      // echoed untrimmed: " wonder" comes back with its space.
      EXPECT_TRUE(text.starts_with("unknown variant `" + std::string(word) + "`, " + expected))
          << text;
    }
  }
}

TEST(DeliberationRefCodec, StoredColumnReadsBackAsWritten) {
  const records::DeliberationRef ref{"minutes", "m-1"};
  const std::string text = write_deliberation_ref(ref);
  EXPECT_EQ(text, R"({"artifact_type":"minutes","artifact_id":"m-1"})");
  EXPECT_EQ(read_deliberation_ref_text(text + "\r\n\t "), ref);
  EXPECT_EQ(read_deliberation_ref_text(R"(["minutes","m-1"])"), ref);
  // Columns count from 1. The first text is 27 bytes long, so its missing member is reported at
  // the closing brace; column 41 of the second is the brace after the space.
  const struct {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"artifact_type":"minutes"})", "missing field `artifact_id` at line 1 column 27"},
      {R"({"artifact_type":"a","artifact_id":"b"} {})", "trailing characters at line 1 column 41"},
      {R"({"artifact_type":1,"artifact_id":"b"})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    try {
      read_deliberation_ref_text(r.text);
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
}

}  // namespace
}  // namespace fenra::codecs
