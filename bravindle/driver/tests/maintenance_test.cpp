// The core tick's once-a-minute expiries, on a clock the test drives: blackholed identities
// past their wall-clock expiry and tunnels past theirs or holding paths older than eight hours.

#include "../src/maintenance.hpp"

#include <gtest/gtest.h>

#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

namespace log = fenra::base::log;

TEST(LoopExpiry, BlackholesPastTheirExpiryGoAtMostOnceAMinute) {
  TransportEngine engine;
  const double now_wall = 1'700'000'000.0;
  engine.blackholed_identities[filled(1)].until = now_wall;          // due exactly now: stays
  engine.blackholed_identities[filled(2)].until = now_wall - 0.001;  // past: goes
  engine.blackholed_identities[filled(3)].until = now_wall - 100;    // past: goes
  engine.blackholed_identities[filled(4)];                           // permanent

  std::optional<std::uint64_t> last;
  const log::Level level_was = log::level();
  log::set_level(log::Level::kDebug);
  {
    log::Capture capture;
    detail::expire_blackholes(engine, last, 5'000, now_wall);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(events[i].level, log::Level::kDebug);
      EXPECT_EQ(events[i].message, "Removed expired blackhole entry");
      EXPECT_EQ(events[i].target, "bravindle_core::transport");
    }
    EXPECT_EQ(events[0].fields, (std::vector<log::EventField>{{"identity", to_hex(filled(2))}}));
    EXPECT_EQ(events[2].level, log::Level::kInfo);
    EXPECT_EQ(events[2].message, "Removed expired blackholed identities");
    EXPECT_EQ(events[2].fields, (std::vector<log::EventField>{{"count", "2"}}));
  }
  EXPECT_EQ(engine.blackholed_identities.size(), 2u);
  EXPECT_TRUE(engine.blackholed_identities.contains(filled(1)));
  EXPECT_TRUE(engine.blackholed_identities.contains(filled(4)));

  // Within the minute nothing runs, even with the first entry now past; at the minute it goes.
  log::Capture capture;
  detail::expire_blackholes(engine, last, 5'000 + 59'999, now_wall + 1);
  EXPECT_EQ(engine.blackholed_identities.size(), 2u);
  detail::expire_blackholes(engine, last, 5'000 + 60'000, now_wall + 1);
  EXPECT_EQ(engine.blackholed_identities.size(), 1u);
  EXPECT_EQ(last, 65'000u);
  EXPECT_EQ(capture.events().size(), 2u) << "one entry line and the count line, for the minute run";
  log::set_level(level_was);
}

TEST(LoopExpiry, TunnelsAndOldPathsAreCulledAtMostOnceAMinute) {
  constexpr std::uint64_t kHours8 = 28'800'000;
  const std::uint64_t now = kHours8 + 100'000;
  TransportEngine engine;
  Hash32 live{}, dead{};
  live.fill(0x0A);
  dead.fill(0x0D);
  DestinationHash kept, aged;
  kept.bytes.fill(1);
  aged.bytes.fill(2);
  TunnelEntry& t = engine.tunnels[live];
  t.expires = now;  // not before now: kept
  t.paths[kept].associated_at = now - kHours8;     // exactly eight hours: stays
  t.paths[aged].associated_at = now - kHours8 - 1;  // one millisecond more: goes
  engine.tunnels[dead].expires = now - 1;
  engine.interface_tunnels[3] = dead;
  engine.interface_tunnels[4] = live;

  std::optional<std::uint64_t> last = now - 59'999;  // the last cull was under a minute ago
  detail::cull_tunnels(engine, last, now);
  EXPECT_EQ(engine.tunnels.size(), 2u) << "not yet due";
  last = now - 60'000;
  detail::cull_tunnels(engine, last, now);
  ASSERT_EQ(engine.tunnels.size(), 1u);
  EXPECT_TRUE(engine.tunnels.contains(live));
  EXPECT_TRUE(engine.tunnels.at(live).paths.contains(kept));
  EXPECT_FALSE(engine.tunnels.at(live).paths.contains(aged));
  EXPECT_FALSE(engine.interface_tunnels.contains(3)) << "the expired tunnel's interface entry goes";
  EXPECT_TRUE(engine.interface_tunnels.contains(4));
  EXPECT_EQ(last, now);
}

}  // namespace
}  // namespace bravindle::driver::test
