// Link requests in transit: local delivery, the relay decision, the link-table entry and the
// link MTU clamp, against frames written out from the layout.

#include <gtest/gtest.h>

#include "bravindle/core/link.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "crypto/tests/test_support.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

const std::string kNext = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const std::string kKeys = std::string(64, '7') + std::string(64, '9');  // 64 key bytes in hex

TransportEngine relay(std::uint8_t path_hops, bool next_hop) {
  TransportEngine e(settings(true));
  PathEntry p;
  p.interface = 2;
  p.hops = path_hops;
  if (next_hop) p.next_hop = h16(kNext);
  p.via_peer = h16(kOtherId);
  e.path_table.insert(dest(kDest), p);
  return e;
}

TEST(TransportLinkRequest, LocalDeliveryAndTheRelayDecision) {
  {  // Local: delivered on a non-transport node, with a transport id too.
    TransportEngine e(settings(false));
    e.local_destinations.insert(h16(kDest));
    ASSERT_TRUE(feed(e, 1, frame("52", "00", kOwnId, kDest, "00", kKeys)).ok());
    ASSERT_EQ(e.event_queue.size(), 1u);
    EXPECT_EQ(std::get<DeliverLocal>(e.event_queue[0]).destination_hash, dest(kDest));
  }
  {  // Transport id, not a transport node, no zero-hop path: discarded without a trace.
    TransportEngine e(settings(false));
    ASSERT_TRUE(feed(e, 1, frame("52", "00", kOwnId, kDest, "00", kKeys)).ok());
    EXPECT_TRUE(e.event_queue.empty() && e.action_queue.empty());
    EXPECT_EQ(e.drops_total, 0u);
  }
  {  // No transport id, an ordinary interface, a 3-hop path: overheard.
    TransportEngine e = relay(3, true);
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, frame("02", "00", "", kDest, "00", kKeys)).ok());
    EXPECT_EQ(drops(e, DropReason::OverheardTransportId), 1u);
    EXPECT_EQ(log.count({"Ignoring overheard link request for <" + kDest +
                         "> on iface:1, not the designated hop"}),
              1u);
  }
  {  // No path: counted and traced under no-path, and the path is asked for.
    TransportEngine e(settings(true));
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, frame("52", "00", kOwnId, kDest, "00", kKeys)).ok());
    EXPECT_EQ(drops(e, DropReason::NoPath), 1u);
    EXPECT_EQ(log.count({"event=PKT_DROP", "reason=no-path"}), 1u);
    EXPECT_EQ(log.count({"event=PATH_SOLICIT", "dst=" + kDest, "reason=relay-no-path"}), 1u);
    EXPECT_EQ(e.link_table.size(), 0u);
    ASSERT_EQ(e.action_queue.size(), 1u);
    const auto* request = std::get_if<Broadcast>(&e.action_queue[0]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(
        hex(std::vector<std::uint8_t>(request->frame.begin() + 19, request->frame.begin() + 35)),
        kDest);
  }
}

TEST(TransportLinkRequest, RelayRecordsTheLinkAndRewritesTheHeader) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    bool next_hop;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"two remaining with a next hop: header2", 2, true,
       frame("52", "01", kNext, kDest, "00", kKeys)},
      {"one remaining: header1", 1, true, frame("02", "01", "", kDest, "00", kKeys)},
      {"no next hop: header1", 3, false, frame("02", "01", "", kDest, "00", kKeys)},
  };
  for (const auto& c : cases) {
    TransportEngine e = relay(c.path_hops, c.next_hop);
    auto now = drive_clock(e, 1000);
    // The destination's cached announce supplies its signing key (payload bytes 32..63).
    const std::string signing = std::string(64, 'e');
    e.announce_cache.insert(
        dest(kDest), frame("01", "00", "", kDest, "00", std::string(64, 'd') + signing + "00"));
    const auto in = frame("52", "00", kOwnId, kDest, "00", kKeys);
    ASSERT_TRUE(feed(e, 1, in).ok()) << c.name;
    ASSERT_EQ(e.action_queue.size(), 1u) << c.name;
    const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
    EXPECT_EQ(hex(sent.frame), hex(c.out)) << c.name;
    EXPECT_EQ(sent.interface, 2u);
    EXPECT_EQ(sent.via_peer, h16(kOtherId));
    const LinkEntry* link = e.link_table.get(link_id_from_packet(in));
    ASSERT_NE(link, nullptr) << c.name;
    EXPECT_EQ(link->next_hop_interface, 2u);
    EXPECT_EQ(link->receiving_interface, 1u);
    EXPECT_EQ(link->hops, 1);
    EXPECT_EQ(link->remaining_hops, c.path_hops);
    EXPECT_EQ(link->proof_timeout, *now + 6000u * (1 + c.path_hops) + 12000u);
    EXPECT_FALSE(link->validated);
    ASSERT_TRUE(link->destination_signing_key.has_value());
    EXPECT_EQ(hex(*link->destination_signing_key), signing);
    const auto* rev = e.reverse_table.get(truncated_hash(full_packet_hash(in)));
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(rev->outbound_interface, 2u);
    EXPECT_EQ(e.path_table.get(dest(kDest))->expires, *now + 604800u * 1000u);
    // The relayed copy of the request names the same link.
    EXPECT_EQ(link_id_from_packet(sent.frame), link_id_from_packet(in));
  }
  // proof_timeout for h = 1 and two remaining hops: now + 30000.
  TransportEngine e = relay(2, true);
  drive_clock(e, 0);
  ASSERT_TRUE(feed(e, 1, frame("52", "00", kOwnId, kDest, "00", kKeys)).ok());
  EXPECT_EQ(e.link_table.entries().begin()->second.second.proof_timeout, 30000u);
  EXPECT_FALSE(e.link_table.entries().begin()->second.second.destination_signing_key);
}

TEST(TransportLinkRequest, LinkMtuClampTable) {
  struct Case {
    const char* name;
    std::string signalling;
    std::optional<std::uint32_t> in_mtu, out_mtu;
    std::string forwarded;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"1500 over a 500 next hop", "2005dc", std::nullopt, 500, "2001f4",
       "Clamped link request MTU from 1500 to 500 (prev-hop HW_MTU=4294967295, next-hop "
       "HW_MTU=500)"},
      {"1000, both hops 1500", "2003e8", 1500, 1500, "2003e8", nullptr},
      {"prev hop smallest", "2005dc", 600, 1500, "200258",
       "Clamped link request MTU from 1500 to 600 (prev-hop HW_MTU=600, next-hop HW_MTU=1500)"},
      {"no next-hop MTU", "2005dc", 1500, std::nullopt, "",
       "No next-hop HW_MTU, disabling link MTU upgrade (signalled 1500)"},
      {"66-byte payload", "20", std::nullopt, 100, "20", nullptr},
      {"68-byte payload", "2005dcff", std::nullopt, 100, "2005dcff", nullptr},
  };
  for (const auto& c : cases) {
    TransportEngine e = relay(1, false);
    if (c.in_mtu) e.interface_hw_mtu[1] = *c.in_mtu;
    if (c.out_mtu) e.interface_hw_mtu[2] = *c.out_mtu;
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, frame("52", "00", kOwnId, kDest, "00", kKeys + c.signalling)).ok());
    ASSERT_EQ(e.action_queue.size(), 1u) << c.name;
    EXPECT_EQ(hex(std::get<SendOnInterface>(e.action_queue[0]).frame),
              hex(frame("02", "01", "", kDest, "00", kKeys + c.forwarded)))
        << c.name;
    if (c.message) {
      EXPECT_EQ(log.count({c.message}), 1u) << c.name << "\n" << log.dump();
    } else {
      EXPECT_EQ(log.count({"HW_MTU"}), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace bravindle

namespace bravindle {
namespace {

using namespace bravindle::test;

// A link across the transport engine T, frames as bytes over wires: A's request (the committed
// handshake, addressed to T), B's link-request proof checked against the key of B's cached
// announce, and link data both ways under the hop counts T froze. A proof whose hop count does
// not match is rewritten to the frozen count or dropped, as T's setting says.
TEST(TransportMesh, ALinkCrossesARelayUnderItsFrozenHopCounts) {
  const auto doc = fenra::crypto::test::load_vectors("mesh.json");
  const auto& v = fenra::crypto::test::member(doc, "link");
  const auto request = fenra::crypto::test::bytes_member(v, "request");
  const auto proof = fenra::crypto::test::bytes_member(v, "proof");
  const auto data = fenra::crypto::test::bytes_member(v, "data");
  const Identity b_identity =
      Identity::from_private_key(fenra::crypto::test::bytes_member(v, "destination_private_key"))
          .value();
  const std::string d = hex(fenra::crypto::test::bytes_member(v, "destination_hash"));
  const LinkId id = link_id_from_packet(request);
  const std::string t_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // The request as A sends it toward T: Header2 naming T, the same link id.
  const auto routed = frame("52", "00", t_id, d, "00", hex(std::span(request).subspan(19)));
  ASSERT_EQ(link_id_from_packet(routed), id);

  for (const bool rewrite : {true, false}) {
    auto ts = settings(true);
    ts.transport_identity_hash = h16(t_id);
    ts.lrproof_hop_rewrite = rewrite;
    TransportEngine a(settings()), t(ts), b(settings());
    drive_clock(t, 2000);
    PathEntry to_b;
    to_b.interface = 2;
    to_b.hops = 1;
    t.path_table.insert(dest(d), to_b);
    t.announce_cache.insert(dest(d), frame("01", "00", "", d, "00", hex(b_identity.public_key())));
    a.local_destinations.insert(id.bytes);
    b.local_destinations.insert(dest(d).bytes);
    b.local_destinations.insert(id.bytes);

    Air air;
    Wire a1(1, &t, 1, &air), t1(1, &a, 1, &air), t2(2, &b, 1, &air), b1(1, &t, 2, &air);
    std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
        {&a, {&a1}}, {&t, {&t1, &t2}}, {&b, {&b1}}};
    const auto delivered = [](TransportEngine& e) {
      std::vector<std::uint8_t> hops;
      for (const auto& ev : e.event_queue) {
        if (const auto* x = std::get_if<DeliverLocal>(&ev)) hops.push_back(x->packet->hops);
      }
      e.event_queue.clear();
      return hops;
    };

    send_on_interface(a, 1, routed, std::nullopt, std::nullopt);
    run_air(wires, air);
    EXPECT_EQ(delivered(b), std::vector<std::uint8_t>{2});  // T sent it on with hops 1
    const LinkEntry* entry = t.link_table.get(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->hops, 1);
    EXPECT_EQ(entry->remaining_hops, 1);
    EXPECT_EQ(hex(*entry->destination_signing_key), hex(b_identity.ed25519_public()));

    // B's proof arrives at T with 1 hop, the frozen remaining count: checked and sent on.
    send_on_interface(b, 1, proof, std::nullopt, std::nullopt);
    run_air(wires, air);
    EXPECT_TRUE(t.link_table.get(id)->validated);
    EXPECT_EQ(delivered(a), std::vector<std::uint8_t>{2});
    t.event_queue.clear();

    // Link data both ways: frozen counts met, nothing logged, delivered at the far end.
    send_on_interface(a, 1, data, std::nullopt, std::nullopt);
    run_air(wires, air);
    EXPECT_EQ(delivered(b), std::vector<std::uint8_t>{2});
    auto back = data;
    back.back() ^= 0x01;  // another packet of the same link
    send_on_interface(b, 1, back, std::nullopt, std::nullopt);
    run_air(wires, air);
    EXPECT_EQ(delivered(a), std::vector<std::uint8_t>{2});

    // The same proof one hop longer than the frozen count.
    auto longer = proof;
    longer[1] = 1;
    t.packet_cache.clear();
    t.packet_cache_prev.clear();
    TraceLog log;
    send_on_interface(b, 1, longer, std::nullopt, std::nullopt);
    run_air(wires, air);
    if (rewrite) {
      EXPECT_EQ(delivered(a), std::vector<std::uint8_t>{2}) << "rewritten to 1 at T";
      EXPECT_EQ(drops(t, DropReason::LrproofInvalid), 0u);
    } else {
      EXPECT_TRUE(delivered(a).empty());
      EXPECT_EQ(drops(t, DropReason::LrproofInvalid), 1u);
    }
    EXPECT_EQ(log.count({"LRPROOF hop asymmetry", "packet_hops=2 hops=1 remaining_hops=1",
                         "path_hops_now=1"}),
              1u)
        << log.dump();
  }
}

TEST(TransportLinkRetry, RoutedAndDirectFramesShareTheLinkId) {
  std::uint8_t counter = 0;
  Link link = Link::create(true, [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = ++counter;
  });
  link.destination_hash = dest(kDest);
  link.hops = 9;
  const std::string keys = hex(link.own_x25519_public) + hex(link.own_ed25519->public_key());

  const auto direct = link_request_retry_frame(link, std::nullopt, 3, std::nullopt).value();
  EXPECT_EQ(hex(direct), "0200" + kDest + "00" + keys + "2001f4");
  const LinkId direct_id = link.link_id;
  EXPECT_EQ(link.hops, 9);  // the direct form leaves the expected hop count

  const auto routed = link_request_retry_frame(link, h16(kNext), 3, 1064).value();
  EXPECT_EQ(hex(routed), "5200" + kNext + kDest + "00" + keys + "200428");
  EXPECT_EQ(routed.size(), 102u);
  EXPECT_EQ(link.link_id, direct_id);
  EXPECT_EQ(link.link_id, link_id_from_packet(direct));
  EXPECT_EQ(link.hops, 3);

  const auto wide = link_request_retry_frame(link, std::nullopt, 1, (1u << 21) + 7).value();
  EXPECT_EQ(hex(std::span(wide).last(3)), "200007");
}

}  // namespace
}  // namespace bravindle
