#include <gtest/gtest.h>

#include "fenra/base/instant.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"

namespace fenra::federation::founders {
namespace {

base::Instant at(const char* text) { return base::parse_rfc3339(text); }

// The memo's bound only ever moves earlier and never to or before the reference instant, so a
// verdict is never reused past the first change it read.
TEST(ChainCheckMemo, NextChangeIsTheEarliestInstantStrictlyAfterNow) {
  StandingContext memo(at("2026-05-01T10:00:00Z"));
  EXPECT_FALSE(memo.next_change.has_value());
  EXPECT_FALSE(memo.accord_change_instants.has_value());
  EXPECT_TRUE(memo.key_records.empty() && memo.steward_verdicts.empty() &&
              memo.self_revocations.empty());

  keep_earliest_after(memo, at("2026-05-01T09:00:00Z"));
  keep_earliest_after(memo, at("2026-05-01T10:00:00Z"));
  EXPECT_FALSE(memo.next_change.has_value());
  for (const char* t : {"2026-05-01T12:00:00Z", "2026-05-01T11:00:00Z", "2026-05-01T11:00:00Z"}) {
    keep_earliest_after(memo, at(t));
  }
  EXPECT_EQ(memo.next_change, at("2026-05-01T11:00:00Z"));

  StandingContext close(at("2026-05-01T10:00:00Z"));
  const base::Instant one_after = base::Instant::from_unix_nanos(
      static_cast<std::int64_t>(close.now.unix_nanos()) + 1);
  keep_earliest_after(close, one_after);
  EXPECT_EQ(close.next_change, one_after);
}

}  // namespace
}  // namespace fenra::federation::founders
