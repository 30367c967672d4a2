// The carrier of a scoped chunk fetch from the holders' routes.

#include <gtest/gtest.h>

#include <vector>

#include "fenra/edge/transport/carrier_choice.hpp"

namespace fenra::edge::transport {
namespace {

std::array<std::uint8_t, 16> hop(std::uint8_t b) {
  std::array<std::uint8_t, 16> out{};
  out.fill(b);
  return out;
}

TEST(TransportCarrierChoice, NearestDirectThenNearestNextHopThenNone) {
  using K = CarrierChoice::Kind;
  struct Case {
    const char* name;
    std::vector<CarrierCandidate> candidates;
    CarrierChoice want;
  };
  const std::vector<Case> cases = {
      {"the nearest direct holder", {{3, hop(0xa)}, {1, {}}, {0, {}}}, {K::Direct, 0, {}}},
      {"a one-hop holder with a next hop is still direct", {{1, hop(0xa)}}, {K::Direct, 1, {}}},
      {"the nearest next hop, the earliest on a tie",
       {{4, hop(0xa)}, {2, hop(0xb)}, {2, hop(0xc)}},
       {K::ViaNextHop, 2, hop(0xb)}},
      {"far holders without a next hop", {{5, {}}}, {K::NoCarrier, 0, {}}},
      {"no holder", {}, {K::NoCarrier, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_carrier(c.candidates), c.want);
  }
}

}  // namespace
}  // namespace fenra::edge::transport
