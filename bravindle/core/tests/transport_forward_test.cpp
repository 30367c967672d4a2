// Forwarding by the path table: the header rewrite for the next hop, leaf-only interfaces, the
// path refresh, the reverse entry and the drop for a missing path.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

const std::string kNextHop = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

struct Relay {
  TransportEngine e{settings(true)};
  std::shared_ptr<std::uint64_t> now = drive_clock(e, 50'000);
  Relay() {
    e.settings.path_expiry_secs = 1000;
    e.interface_names = {{1, "in"}, {2, "out"}};
  }
  void path(std::uint8_t hops, std::optional<std::string> next_hop, InterfaceId iface = 2) {
    PathEntry p;
    p.interface = iface;
    p.hops = hops;
    p.expires = 60'000;
    p.random_blobs = {RandomBlob{1, 2, 3}};
    if (next_hop) p.next_hop = h16(*next_hop);
    e.path_table.insert(dest(kDest), p);
  }
  // A data packet addressed to this relay, arrived with `hops` already taken.
  TransportResult relay_in(const std::string& hops = "02", InterfaceId iface = 1) {
    return feed(e, iface, frame("50", hops, kOwnId, kDest, "00", kBody));
  }
  std::vector<SendOnInterface> sends() const {
    std::vector<SendOnInterface> out;
    for (const auto& a : e.action_queue) {
      if (const auto* s = std::get_if<SendOnInterface>(&a)) out.push_back(*s);
    }
    return out;
  }
};

TEST(ForwardByPath, RewritesTheHeaderForTheNextHop) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    std::optional<std::string> next_hop;
    std::string expected;  // the frame on the outbound interface (hops 2 + 1 on arrival)
  };
  const std::vector<Case> cases = {
      {"one hop: header 1, no transport id", 1, kNextHop, "0003" + kDest + "00" + kBody},
      {"three hops with a next hop: header 2 toward it", 3, kNextHop,
       "5003" + kNextHop + kDest + "00" + kBody},
      {"two hops without a next hop: header 1", 2, std::nullopt, "0003" + kDest + "00" + kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r;
    r.path(c.path_hops, c.next_hop);
    ASSERT_TRUE(r.relay_in().ok());
    ASSERT_EQ(r.sends().size(), 1u);
    EXPECT_EQ(r.sends()[0].interface, 2u);
    EXPECT_EQ(hex(r.sends()[0].frame), c.expected);
  }
}

TEST(ForwardByPath, RefreshesThePathAndRecordsTheReverseEntry) {
  struct Case {
    const char* name;
    std::optional<InterfaceMode> mode;
    std::uint64_t lifetime;
  };
  const std::vector<Case> cases = {
      {"configured", std::nullopt, 1'000'000},
      {"access point", InterfaceMode::AccessPoint, 86'400'000},
      {"roaming", InterfaceMode::Roaming, 21'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r;
    if (c.mode) r.e.interface_modes[2] = *c.mode;
    r.path(3, kNextHop);
    TraceLog log;
    ASSERT_TRUE(r.relay_in().ok());
    const PathEntry* p = r.e.path_table.get(dest(kDest));
    EXPECT_EQ(p->expires, *r.now + c.lifetime);
    EXPECT_EQ(p->random_blobs.size(), 1u);
    const Hash32 h = full_packet_hash(frame("50", "02", kOwnId, kDest, "00", kBody));
    const ReverseEntry* rev = r.e.reverse_table.get(truncated_hash(h));
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(rev->timestamp, *r.now);
    EXPECT_EQ(rev->receiving_interface, 1u);
    EXPECT_EQ(rev->outbound_interface, 2u);
    EXPECT_EQ(log.count({"event=REVERSE_ADD", "pkt_hash=" + to_hex(truncated_hash(h)),
                         "in_iface=in", "out_iface=out"}),
              1u);
    EXPECT_EQ(log.count({"Forwarding packet for <" + kDest + "> from in to out, 3 hops"}), 1u);
  }
  {  // Over the hop limit: the path is still refreshed and the reverse entry made.
    Relay r;
    r.e.settings.max_hops = 5;
    r.path(3, kNextHop);
    ASSERT_TRUE(r.relay_in("05").ok());
    EXPECT_TRUE(r.sends().empty());
    EXPECT_EQ(drops(r.e, DropReason::ForwardMaxHops), 1u);
    EXPECT_EQ(r.e.path_table.get(dest(kDest))->expires, *r.now + 1'000'000);
    EXPECT_EQ(r.e.reverse_table.size(), 1u);
  }
  {  // Back out on the interface it came in on.
    Relay r;
    r.path(1, std::nullopt, 1);
    ASSERT_TRUE(r.relay_in().ok());
    ASSERT_EQ(r.sends().size(), 1u);
    EXPECT_EQ(r.sends()[0].interface, 1u);
  }
}

TEST(ForwardByPath, LeafOnlyInterfacesAndMissingPaths) {
  for (const InterfaceId leaf : {InterfaceId{1}, InterfaceId{2}}) {
    SCOPED_TRACE(leaf);
    Relay r;
    r.path(3, kNextHop);
    r.e.interface_transit[leaf] = false;
    TraceLog log;
    ASSERT_TRUE(r.relay_in().ok());
    EXPECT_TRUE(r.e.action_queue.empty());
    EXPECT_TRUE(r.e.reverse_table.empty());
    EXPECT_EQ(r.e.path_table.get(dest(kDest))->expires, 60'000u);
    EXPECT_EQ(r.e.drops_total, 0u);
    EXPECT_EQ(log.count({"event=PKT_DROP", "reason=no-transit-interface"}), 1u);
  }
  {  // No path: one NoPath decision, both counters, and the path asked for.
    Relay r;
    TraceLog log;
    ASSERT_TRUE(r.relay_in().ok());
    std::size_t decided = 0;
    for (const auto& ev : r.e.event_queue) {
      if (const auto* d = std::get_if<RelayDecided>(&ev)) {
        ++decided;
        EXPECT_EQ(d->outcome, RelayOutcome::NoPath);
        EXPECT_FALSE(d->interface_out.has_value());
        EXPECT_EQ(d->hops, 3);
      }
    }
    EXPECT_EQ(decided, 1u);
    EXPECT_EQ(drops(r.e, DropReason::NoPath), 1u);
    EXPECT_EQ(r.e.drops_total, 1u);
    EXPECT_EQ(log.count({"event=PATH_SOLICIT", "dst=" + kDest}), 1u);
    EXPECT_TRUE(r.e.path_requests.contains(dest(kDest)));
  }
}

}  // namespace
}  // namespace bravindle
