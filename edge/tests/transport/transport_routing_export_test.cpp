// The routing export: node-clock times as wall-clock text, and the path and rate records of two
// transports that have heard each other's announces.

#include <gtest/gtest.h>

#include <string>

#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/transport/routing_export.hpp"

namespace fenra::edge {
namespace {

TEST(RoutingExport, NodeTimesBecomeWallClockText) {
  // Wall clock at 2026-01-01T00:00:00Z (1767225600 s) while the node clock reads 10 s.
  constexpr std::int64_t kWall = 1'767'225'600LL * 1'000'000'000;
  struct Case {
    std::uint64_t node_ms;
    std::uint64_t node_now_ms;
    std::int64_t wall_ns;
    const char* text;
  };
  const Case cases[] = {
      {10'000, 10'000, kWall, "2026-01-01T00:00:00+00:00"},
      {100'000, 10'000, kWall, "2026-01-01T00:01:30+00:00"},        // 90 s ahead
      {10'250, 10'000, kWall, "2026-01-01T00:00:00.250+00:00"},     // shortest fraction
      {0, 10'001, kWall, "2025-12-31T23:59:49.999+00:00"},          // a past time stays past
      {10'000, 10'000, kWall + 1'500, "2026-01-01T00:00:00.000001500+00:00"},
      {UINT64_MAX, UINT64_MAX - 5, kWall, "2026-01-01T00:00:00+00:00"},  // both limited alike
  };
  for (const Case& c : cases)
    EXPECT_EQ(transport::node_time_text(c.node_ms, c.node_now_ms, c.wall_ns), c.text)
        << c.node_ms << " at " << c.node_now_ms;
}

TEST(RoutingExport, PathsAndRatesOfTwoTransportsThatHeardEachOther) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(testing::Backend::Memory, 91, testing::Backend::Memory, 93,
                                       false);
  ASSERT_TRUE(testing::announce_until_paths(*pair.a->mesh, *pair.b->mesh));
  const auto b_dest = pair.b->mesh->destination();

  for (const std::size_t size : {15u, 17u})
    EXPECT_FALSE(transport::routing_path_to(*pair.a->mesh, std::vector<std::uint8_t>(size, 1)));
  transport::MeshDestination unknown{};
  unknown.fill(0xEE);
  EXPECT_FALSE(transport::routing_path_to(*pair.a->mesh, unknown));

  const auto one = transport::routing_path_to(*pair.a->mesh, b_dest);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->destination_hash, b_dest);
  EXPECT_EQ(one->peer_key_id, pair.b->node.key_id);
  EXPECT_EQ(one->transport, "reticulum");
  EXPECT_TRUE(one->next_hop.empty());  // heard straight from B's own announce
  EXPECT_EQ(one->local_transport_id.size(), 32u);
  EXPECT_GT(one->expires_at, one->observed_at);

  const auto all = transport::routing_path_table(*pair.a->mesh, std::nullopt);
  ASSERT_FALSE(all.empty());
  bool saw_b = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].observed_at, all[0].observed_at);
    EXPECT_EQ(all[i].local_transport_id, one->local_transport_id);
    if (i) EXPECT_LT(all[i - 1].destination_hash, all[i].destination_hash);
    saw_b = saw_b || all[i].destination_hash == b_dest;
    // A destination no peer binding carries has no key id.
    if (all[i].destination_hash != b_dest) EXPECT_EQ(all[i].peer_key_id, std::nullopt);
  }
  EXPECT_TRUE(saw_b);
  std::size_t direct = 0;
  for (const auto& r : all) direct += r.hops == 0 ? 1 : 0;
  const auto zero = transport::routing_path_table(*pair.a->mesh, 0u);
  EXPECT_EQ(zero.size(), direct);
  for (const auto& r : zero) EXPECT_EQ(r.hops, 0u);

  for (const auto& rate : transport::routing_rate_table(*pair.a->mesh)) {
    EXPECT_EQ(rate.reserved, 0u);
    if (rate.rate_violations == 0) EXPECT_EQ(rate.blocked_until, std::nullopt);
  }
}

}  // namespace
}  // namespace fenra::edge
