// The announce ingress limits: the per-destination rate check under the default rule of a
// transport node (a block of an hour), and the report of an announce that took long to handle.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;
namespace log = fenra::base::log;

TEST(AnnounceRateLimit, DefaultRuleBlocksForAnHourAfterTheSixthViolation) {
  TransportEngine e(settings(true));
  const DestinationHash d = dest(kDest);
  struct Step {
    std::uint64_t at_ms;
    bool refused;
    std::uint64_t last;           // the record after the step
    std::uint64_t blocked_until;
    std::uint8_t violations;
  };
  // One announce every 10 s: the first is recorded, the next five count violations 1 to 5
  // and pass, the seventh is the sixth violation and blocks until the sixth plus an hour.
  const std::vector<Step> steps = {
      {0, false, 0, 0, 0},
      {10'000, false, 10'000, 0, 1},
      {20'000, false, 20'000, 0, 2},
      {30'000, false, 30'000, 0, 3},
      {40'000, false, 40'000, 0, 4},
      {50'000, false, 50'000, 0, 5},
      {60'000, true, 50'000, 3'650'000, 6},
      // While blocked (up to and including blocked_until), refused without a change.
      {70'000, true, 50'000, 3'650'000, 6},
      {3'650'000, true, 50'000, 3'650'000, 6},
      // After it: 6 - 1 = 5 violations, accepted; 10 s later the sixth again.
      {3'650'001, false, 3'650'001, 3'650'000, 5},
      {3'660'001, true, 3'650'001, 3'650'001 + 3'600'000, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(check_announce_rate(e, 1, d, s.at_ms), s.refused);
    const AnnounceRate* r = e.announce_rate_table.get(d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->last_announce_at, s.last);
    EXPECT_EQ(r->blocked_until, s.blocked_until);
    EXPECT_EQ(r->rate_violations, s.violations);
  }

  // A grace above 255 counts as 255, which the saturating count never passes: with grace 1000
  // a destination is never blocked, and its count stops at 255. Grace 3 blocks at the fourth.
  for (const std::uint64_t grace : {1000u, 3u}) {
    SCOPED_TRACE(grace);
    TransportEngine g(settings(true));
    g.announce_rate_configs[1] = AnnounceRateConfig{10, std::nullopt, grace};
    std::size_t refused = 0;
    for (std::uint64_t i = 0; i <= 300 && refused == 0; ++i) {
      refused += check_announce_rate(g, 1, d, i) ? 1 : 0;
    }
    const AnnounceRate* r = g.announce_rate_table.get(d);
    EXPECT_EQ(refused, grace == 3 ? 1u : 0u);
    EXPECT_EQ(r->rate_violations, grace == 3 ? 4 : 255);
  }
}

TEST(AnnounceRateLimit, SlowHandlingIsReportedFromAHundredMilliseconds) {
  Destination d = Destination::create(identity_of(0x31), Direction::In, DestinationType::Single,
                                      "fenra", std::vector<std::string>{"mesh"})
                      .value();
  const std::vector<std::uint8_t> raw = announce_frame(d, 1'800'000'000, 1, 0);
  for (const std::uint64_t took : {99u, 100u}) {
    SCOPED_TRACE(took);
    TransportEngine e(settings(true));
    e.interface_names[4] = "lora";
    // The clock stands at 5000 ms for its first reading and `took` later for every other one.
    auto readings = std::make_shared<int>(0);
    e.clock.now = [start = e.clock.start, readings, took] {
      return start + std::chrono::milliseconds(5000 + ((*readings)++ == 0 ? 0 : took));
    };
    log::Level previous = log::level();
    log::set_level(log::Level::kDebug);
    log::Capture capture;
    ASSERT_TRUE(handle_announce_timed(e, unpack_packet(raw).value(), 4, raw, true, false).ok());
    log::set_level(previous);
    std::vector<log::Event> slow;
    for (const auto& ev : capture.events()) {
      if (!ev.fields.empty() && ev.fields[0].value == "ANN_SLOW") slow.push_back(ev);
    }
    if (took < 100) {
      EXPECT_TRUE(slow.empty());
      continue;
    }
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].target, "bravindle_core::transport");
    EXPECT_EQ(slow[0].level, log::Level::kDebug);
    EXPECT_EQ(slow[0].fields,
              (std::vector<log::EventField>{{"event", "ANN_SLOW"},
                                            {"ms", "100"},
                                            {"iface", "lora"},
                                            {"from_held", "true"}}));
  }
}

}  // namespace
}  // namespace bravindle
