// A transport node under a flood of announces, path requests and relayed data on two
// interfaces, the clock driven by the test: every bounded table stays within its bound, the
// per-interface rings within 48 times and each interface's hold within 256 announces.

#include <gtest/gtest.h>

#include <string_view>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

TEST(TransportFlood, EveryTableStaysWithinItsBound) {
  StorageCaps caps;
  caps.packet_cache = 64;
  caps.known_identities = 16;
  caps.paths = 16;
  caps.reverse_entries = 16;
  caps.link_entries = 16;
  caps.announce_entries = 16;
  caps.destinations = 16;
  caps.local_client_entries = 16;
  caps.receipts = 16;
  TransportEngine e(settings(true), caps);
  auto now = drive_clock(e, 1'000);
  e.interface_names = {{1, "radio"}, {2, "wire"}};

  // A second engine only builds the path requests, as another node would send them.
  TransportEngine asker(settings(false));
  std::vector<Destination> announcers;
  for (int i = 0; i < 250; ++i) {
    announcers.push_back(Destination::create(identity_of(static_cast<std::uint8_t>(i)),
                                             Direction::In, DestinationType::Single, "fenra",
                                             std::vector<std::string>{"flood"})
                             .value());
  }
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& row : table_sizes(e)) {
      if (!row.bound) continue;
      // The current generation rotates once it holds more than half the capacity, so the
      // previous one holds up to one hash more than the half the census lists as its bound.
      const std::uint64_t slack = std::string_view(row.name) == "packet_cache_prev" ? 1 : 0;
      EXPECT_LE(row.count, *row.bound + slack) << row.name;
    }
    for (const auto* rings : {&e.announce_arrivals, &e.outgoing_announce_times,
                              &e.incoming_pr_times, &e.outgoing_pr_times}) {
      for (const auto& [id, ring] : *rings) EXPECT_LE(ring.size(), 48u) << id;
    }
    for (const auto& [id, held] : e.held_announces) EXPECT_LE(held.size(), 256u) << id;
  };

  std::uint64_t sent = 0;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < announcers.size(); ++i) {
      const InterfaceId in = 1 + (i % 2);
      const auto seed = static_cast<std::uint8_t>(round * 7 + 1);
      (void)feed(e, in, announce_frame(announcers[i], 1'800'000'000 + round, seed,
                                       static_cast<std::uint8_t>(i % 5)));
      // A path request for a destination nobody knows, and data relayed through this node.
      DestinationHash wanted{};
      wanted.bytes[0] = static_cast<std::uint8_t>(round);
      wanted.bytes[1] = static_cast<std::uint8_t>(i);
      Hash16 tag{};
      tag[0] = static_cast<std::uint8_t>(round);
      tag[1] = static_cast<std::uint8_t>(i);
      (void)feed(e, 2, build_path_request_packet(asker, wanted, tag).value());
      std::vector<std::uint8_t> data = frame("50", "00", kOwnId, to_hex(announcers[i].hash.bytes),
                                             "00", kBody);
      data.push_back(static_cast<std::uint8_t>(round));
      (void)feed(e, 1 + ((i + 1) % 2), data);
      *now += 3;
      if (++sent % 64 == 0) {
        transport_maintenance(e);
        e.action_queue.clear();
        e.event_queue.clear();
      }
    }
    check("after a round");
    *now += 20'000;
    transport_maintenance(e);
    e.action_queue.clear();
    e.event_queue.clear();
    check("after the pass that follows it");
  }
  // The flood did fill the tables it is bounded by, and set off the ingress hold.
  EXPECT_EQ(e.path_table.size(), 16u);
  EXPECT_EQ(e.reverse_table.size(), 16u);
  EXPECT_EQ(e.announce_table.size(), 16u);
  EXPECT_EQ(e.announce_rate_table.size(), 16u);
  EXPECT_EQ(e.known_identities.size(), 16u);
  for (const InterfaceId id : {1u, 2u}) EXPECT_FALSE(e.held_announces[id].empty()) << id;
}

}  // namespace
}  // namespace bravindle
