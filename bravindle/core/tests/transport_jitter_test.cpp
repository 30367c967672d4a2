// The deterministic announce jitter and its window. The expected delays were worked out apart
// from this code, with Python's hashlib, from the frame below and this node's transport id.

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

}  // namespace
}  // namespace bravindle
