// The transport views of management requests: listings, removals and blackholing.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

DestinationHash d_of(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

PathEntry path(InterfaceId iface, std::uint8_t hops, std::uint64_t expires,
               std::optional<Hash16> next = std::nullopt) {
  PathEntry p;
  p.interface = iface;
  p.hops = hops;
  p.expires = expires;
  p.next_hop = next;
  return p;
}

TEST(TransportManagement, PathRowsAndTheirFilter) {
  TransportEngine e(settings(true));
  e.interface_modes[3] = InterfaceMode::AccessPoint;
  e.interface_modes[4] = InterfaceMode::Roaming;
  PathEntry ap = path(3, 0, 90'000'000);
  RandomBlob b{};
  b[9] = 7;
  ap.random_blobs = {b};
  e.path_table.insert(d_of(1), ap);
  e.path_table.insert(d_of(2), path(4, 1, 1000));
  e.path_table.insert(d_of(3), path(1, 2, 5000));
  const auto rows = path_table_rows(e);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].learned_at, 3'600'000u);
  EXPECT_EQ(rows[0].newest_emission, 7u);
  EXPECT_EQ(rows[1].learned_at, 0u);
  EXPECT_EQ(rows[1].newest_emission, 0u);
  EXPECT_EQ(path_table_rows(e, 1).size(), 2u);
  EXPECT_TRUE(path_table_rows(e, -1).empty());
}

TEST(TransportManagement, DropPathAndDropAllVia) {
  TransportEngine e(settings(true));
  const Hash16 via = h16(kOtherId);
  for (std::uint8_t n = 1; n <= 3; ++n) e.path_table.insert(d_of(n), path(1, 3, 9, via));
  e.path_table.insert(d_of(4), path(1, 1, 9));
  e.path_table.insert(d_of(5), path(1, 3, 9, h16(kOwnId)));
  EXPECT_TRUE(drop_path(e, d_of(5)).has_value());
  EXPECT_FALSE(drop_path(e, d_of(5)).has_value());
  EXPECT_EQ(drop_all_via(e, via), 3u);
  EXPECT_EQ(e.path_table.keys_by_age(), std::vector<DestinationHash>{d_of(4)});
  EXPECT_EQ(drop_all_via(e, via), 0u);
  const std::vector<std::uint8_t> ten(10, 0xF0), twenty(20, 0xF0);
  EXPECT_FALSE(management_hash_parameter(ten).has_value());
  Hash16 cut;
  cut.fill(0xF0);
  EXPECT_EQ(management_hash_parameter(twenty), cut);
}

TEST(TransportManagement, BlackholingRemovesThePathsOfTheIdentity) {
  const Identity x = identity_of(0x71);
  TransportEngine e(settings(true));
  for (const char* aspect : {"one", "two"}) {
    auto d = Destination::create(x, Direction::In, DestinationType::Single, "fenra",
                                 std::vector<std::string>{aspect})
                 .value();
    auto built =
        build_announce(d, scripted(std::vector<std::uint8_t>(16, 1)), 0, 1800000000, std::nullopt)
            .value();
    std::vector<std::uint8_t> frame(MTU);
    frame.resize(pack_packet(built, frame).value());
    ASSERT_TRUE(feed(e, 1, frame).ok());
    EXPECT_EQ(announced_identity_hash(e, d.hash), x.hash());
  }
  e.path_table.insert(d_of(9), path(1, 1, 9));  // no cached announce: identity unknown
  e.announce_cache.insert(d_of(8), {0x01, 0x02});
  e.path_table.insert(d_of(8), path(1, 1, 9));  // unparsable cached announce
  TraceLog log;
  EXPECT_TRUE(blackhole_identity(e, x.hash(), 99, "spam"));
  EXPECT_EQ(e.path_table.size(), 2u);
  EXPECT_EQ(log.count({"Removed path table entry associated with blackholed identity"}), 2u);
  EXPECT_EQ(log.count({"INFO bravindle_core::transport: Removed destinations associated with "
                       "blackholed identities from path table count=2"}),
            1u)
      << log.dump();
  EXPECT_EQ(e.blackholed_identities.at(x.hash()).source, h16(kOwnId));
  EXPECT_FALSE(blackhole_identity(e, x.hash(), std::nullopt, std::nullopt));
  EXPECT_TRUE(unblackhole_identity(e, x.hash()));
  EXPECT_FALSE(unblackhole_identity(e, x.hash()));
  EXPECT_EQ(e.path_table.size(), 2u);  // not restored
}

}  // namespace
}  // namespace bravindle
