#include "fenra/codecs/goal.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(filter, (GoalsFilter{{}, MetaGoalDimension::wonder, "cohort", "c", true}));
  EXPECT_EQ(read_goals_filter_text(R"({"m1_dimension":"sustainability"})").m1_dimension,
            MetaGoalDimension::sustainability);
  for (const char* text : {R"({"m1_dimension":"Wonder"})", R"({"include_retired":null})",
                           R"({"include_retired":"yes"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_goals_filter_text(text), base::json::ParseError);
  }
}

}  // namespace
}  // namespace fenra::codecs
