#include <gtest/gtest.h>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation::community_dek {
namespace {

TEST(KeyGrantReportValue, EveryListWrittenInOrderWithKeysSorted) {
  const struct {
    KeyGrantReport report;
    const char* written;
  } cases[] = {
      // Nobody at all: the lists stay, empty, rather than being left out.
      {{}, R"({"absent":[],"excluded":[],"granted":[]})"},
      // Members keep the cascade's order; a member granted on no device still lists [].
      {{{{"m2", {"d2b", "d2a"}}, {"m1", {}}}, {"m4", "m3"}, {"m5"}},
       R"({"absent":["m5"],"excluded":["m4","m3"],"granted":[{"member_key_id":"m2",)"
       R"("occurrence_key_ids":["d2b","d2a"]},{"member_key_id":"m1","occurrence_key_ids":[]}]})"},
  };
  for (const auto& c : cases) {
    const base::json::Value value = key_grant_report_value(c.report);
    EXPECT_EQ(base::json::write_compact(value), c.written);
    // The writer's order is already the byte order a value tree keeps.
    EXPECT_EQ(base::json::write_compact_sorted(value), c.written);
  }
}

}  // namespace
}  // namespace fenra::federation::community_dek
