#include "directory/stamps.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;

constexpr Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

records::KeyRecord key(std::string key_id, Instant scrub_timestamp) {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  record.scrub_timestamp = scrub_timestamp;
  return record;
}

void store_key(MemoryState& state, const records::KeyRecord& record, Instant stamp) {
  state.key_records.insert_or_assign(record.key_id, record);
  state.key_arrival_stamps.insert_or_assign(record.key_id, stamp);
}

TEST(MemoryStampsTest, StampAfterAdvancesPastAStandingOrLaggingClock) {
  struct Case {
    const char* name;
    Instant latest;
    Instant now;
    Instant expected;
  };
  const Case cases[] = {
      {"clock ahead", at(100), at(200), at(200)},
      {"clock equal", at(100, 5), at(100, 5), at(100, 1'005)},
      {"clock behind", at(300), at(200), at(300, 1'000)},
      {"carry into seconds", at(100, 999'999'500), at(1), at(101, 500)},
  };
  for (const Case& c : cases) EXPECT_EQ(stamp_after(c.latest, c.now), c.expected) << c.name;

  const Instant last = at(std::numeric_limits<std::int64_t>::max(), 999'999'999);
  EXPECT_THROW(stamp_after(last, at(0)), records::FederationError);
}

TEST(MemoryStampsTest, KeyEffectiveStampFallsBackToScrubTimestampAndTakesLaterModification) {
  MemoryState state;
  const records::KeyRecord unstamped = key("k-unstamped", at(50));
  const records::KeyRecord arrived = key("k-arrived", at(50));
  state.key_records.emplace(unstamped.key_id, unstamped);
  store_key(state, arrived, at(70));

  EXPECT_EQ(key_effective_stamp(state, unstamped), at(50));
  EXPECT_EQ(key_effective_stamp(state, arrived), at(70));

  // A modification stamp counts only when it is the later one.
  state.key_modification_stamps.emplace("k-arrived", at(60));
  EXPECT_EQ(key_effective_stamp(state, arrived), at(70));
  state.key_modification_stamps.emplace("k-unstamped", at(90));
  EXPECT_EQ(key_effective_stamp(state, unstamped), at(90));
}

TEST(MemoryStampsTest, NextKeyStampStrictlyIncreasesUnderAStoppedClockAndAFutureStamp) {
  MemoryState state;
  const Instant now = at(1'000, 123'000);
  EXPECT_EQ(next_key_stamp(state, now), now);  // no key records yet

  // Two writes in the same microsecond get stamps one microsecond apart.
  store_key(state, key("k1", at(1)), next_key_stamp(state, now));
  const Instant second = next_key_stamp(state, now);
  EXPECT_EQ(second, at(1'000, 124'000));
  store_key(state, key("k2", at(1)), second);

  // A stored stamp in the future pulls every later stamp after it.
  store_key(state, key("k-future", at(1)), at(5'000));
  EXPECT_EQ(next_key_stamp(state, now), at(5'000, 1'000));

  // A modification stamp beyond every arrival counts as the key's stamp.
  state.key_modification_stamps.emplace("k1", at(6'000));
  EXPECT_EQ(next_key_stamp(state, now), at(6'000, 1'000));

  // Once the clock passes every stored stamp, the clock wins.
  EXPECT_EQ(next_key_stamp(state, at(7'000)), at(7'000));
}

TEST(MemoryStampsTest, PerKindStampsAreKeptPerKindAndFallBackToTheRowsOwnTimestamp) {
  MemoryState state;
  EXPECT_EQ(memory_row_stamp(state, "Family", "f1", at(10)), at(10));

  memory_table_upsert(state, "Family", "f1", at(20));
  memory_table_upsert(state, "Family", "f1", at(30));  // replaces
  memory_table_upsert(state, "Community", "c1", at(99));
  EXPECT_EQ(memory_row_stamp(state, "Family", "f1", at(10)), at(30));
  EXPECT_EQ(memory_row_stamp(state, "Family", "c1", at(10)), at(10));
  EXPECT_EQ(memory_row_stamp(state, "Community", "c1", at(10)), at(99));

  const std::vector<RowTimestamp> none;
  EXPECT_EQ(latest_row_instant(state, "Family", none, at(40)), at(40));

  // f1 is stamped 30 in the index; f2 has no stamp and counts with its own timestamp, 35.
  const std::vector<RowTimestamp> rows = {{"f1", at(1)}, {"f2", at(35)}};
  EXPECT_EQ(latest_row_instant(state, "Family", rows, at(40)), at(40));
  EXPECT_EQ(latest_row_instant(state, "Family", rows, at(35)), at(35, 1'000));
  EXPECT_EQ(latest_row_instant(state, "Family", rows, at(20)), at(35, 1'000));
  // The Community stamp of 99 does not leak into the Family rule.
  EXPECT_EQ(latest_row_instant(state, "Family", rows, at(50)), at(50));
}

}  // namespace
}  // namespace fenra::store::memory
