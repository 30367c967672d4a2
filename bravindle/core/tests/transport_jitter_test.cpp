// When and where announces go: the deterministic announce jitter and its window (the expected
// delays were worked out apart from this code, with Python's hashlib, from the frame below and
// this node's transport id), and the interfaces that modes and transit flags keep them off.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

TEST(AnnounceJitter, WindowFromTheLargestInterfaceFigure) {
  struct Case {
    std::vector<std::uint64_t> figures;
    std::uint64_t window;
  };
  const std::vector<Case> cases = {
      {{100, 150, 400}, 1200}, {{100, 150}, 500}, {{}, 500}, {{167}, 501}};
  for (const auto& c : cases) {
    TransportEngine e(settings());
    for (std::size_t i = 0; i < c.figures.size(); ++i) {
      e.interface_delay_figures[i + 1] = c.figures[i];
    }
    EXPECT_EQ(rebroadcast_jitter_window(e), c.window) << c.figures.size();
  }
}

TEST(AnnounceJitter, DelayIsFixedByFrameDestinationAttemptAndTransportId) {
  TransportEngine e(settings());
  const DestinationHash d = dest(kDest);
  const auto f = frame("00", "05", "", kDest, "00", kBody);
  struct Case {
    std::uint8_t attempt;
    std::uint64_t window;
    std::uint64_t delay;
  };
  const std::vector<Case> cases = {
      {0, 1200, 450}, {0, 500, 150}, {3, 1200, 421}, {3, 500, 321}, {0, 1, 0}, {3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempt) + "/" + std::to_string(c.window));
    EXPECT_EQ(rebroadcast_delay(e, d, f, c.attempt, c.window), c.delay);
  }
  // The hop byte lies outside the hashed part: the same delay at any hop count.
  EXPECT_EQ(rebroadcast_delay(e, d, frame("00", "7f", "", kDest, "00", kBody), 0, 1200), 450u);
  // Another transport identity moves the delay.
  TransportSettings other = settings();
  other.transport_identity_hash = h16(kOtherId);
  TransportEngine f2(other);
  EXPECT_EQ(rebroadcast_delay(f2, d, f, 0, 1200), 802u);
}

TEST(AnnounceModeExclusion, ModesAndTransitFlagsByWhereThePathWasLearnt) {
  // 1 Full, 2 Access Point, 3 Roaming, 4 Boundary, 5 Gateway, 6 Point-to-Point; 7 has a transit
  // entry (set) and no mode; 8 is registered by name only and is never a candidate.
  const auto engine = [] {
    TransportEngine e(settings(true));
    e.interface_modes = {{1, InterfaceMode::Full},     {2, InterfaceMode::AccessPoint},
                         {3, InterfaceMode::Roaming},  {4, InterfaceMode::Boundary},
                         {5, InterfaceMode::Gateway},  {6, InterfaceMode::PointToPoint}};
    e.interface_transit[7] = true;
    e.interface_names[8] = "plain";
    return e;
  };
  struct Case {
    const char* name;
    std::optional<InterfaceId> path_via;
    bool local;
    std::optional<InterfaceId> leaf;  // an interface whose transit flag is cleared
    std::vector<InterfaceId> excluded;
  };
  const std::vector<Case> cases = {
      {"no path", std::nullopt, false, std::nullopt, {2, 3, 4}},
      {"learnt over Full", 1, false, std::nullopt, {2}},
      {"learnt over Roaming", 3, false, std::nullopt, {2, 3, 4}},
      {"learnt over Boundary", 4, false, std::nullopt, {2, 3}},
      {"own destination", std::nullopt, true, std::nullopt, {2}},
      {"learnt over a leaf-only interface", 6, false, 6, {1, 2, 3, 4, 5, 6, 7}},
      {"a leaf-only interface elsewhere", 1, false, 5, {2, 5}},
      {"own destination beside a leaf-only interface", std::nullopt, true, 6, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEngine e = engine();
    if (c.leaf) e.interface_transit[*c.leaf] = false;
    if (c.path_via) {
      PathEntry p;
      p.interface = *c.path_via;
      e.path_table.insert(dest(kDest), p);
    }
    EXPECT_EQ(announce_skip_list(e, dest(kDest), c.local), c.excluded);
  }
}

}  // namespace
}  // namespace bravindle
