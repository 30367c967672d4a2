// Data packets after the intake, link traffic in transit, outbound routing, and frames crossing
// engines in one process.

#include <gtest/gtest.h>

#include <deque>

#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// Compares each event's position in the event variant with the given index, so the callers' 0 and
// 1 depend on the order in which the variant lists its alternatives. Reordering them would still
// compile, but would change what these checks count.
std::size_t count_of(const TransportEngine& e, std::size_t variant) {
  std::size_t n = 0;
  for (const auto& ev : e.event_queue) n += ev.index() == variant ? 1 : 0;
  return n;
}

// Feeds one frame whose destination is registered locally and then one for an unknown link. The
// first gives a delivery followed by a proof candidate, the second a delivery alone. The event
// order is part of the check, because std::get throws if another alternative sits at that
// position.
TEST(TransportData, LocalDeliveryAndLinkDelivery) {
  TransportEngine e(settings(true));
  // Without this entry the frame would be taken for transit traffic and looked up in the path
  // table, since transport is on and its transport id is this engine's own.
  e.local_destinations.insert(h16(kDest));
  TraceLog log;
  // The arguments run in wire order: flags, hop byte, transport id, destination, context and
  // payload. Header1 frames such as the link packet below leave the transport id empty.
  const auto data = frame("50", "00", kOwnId, kDest, "00", kBody);
  ASSERT_TRUE(feed(e, 1, data).ok());
  ASSERT_EQ(e.event_queue.size(), 2u);
  const auto& delivered = std::get<DeliverLocal>(e.event_queue[0]);
  EXPECT_EQ(delivered.destination_hash, dest(kDest));
  EXPECT_EQ(delivered.receiving_interface, 1u);
  EXPECT_EQ(hex(delivered.packet->payload.bytes()), kBody);
  const auto& candidate = std::get<ProofCandidate>(e.event_queue[1]);
  // The expected hash is computed from the raw frame as it was fed, so the candidate has to carry
  // the hash of the received packet and not of some rebuilt form.
  EXPECT_EQ(candidate.packet_hash, full_packet_hash(data));
  EXPECT_EQ(e.packet_cache_inserts, 1u);  // the intake's record only
  EXPECT_EQ(log.count({"event=PKT_LOCAL dst=" + kDest + " iface=iface:1 matched=true"}), 1u);
  EXPECT_EQ(
      log.count({"Data packet for <" + kDest + "> delivered to local destination on iface:1"}), 1u);

  // A LINK packet for an unknown link: DeliverLocal only, with or without transit.
  for (const bool transport : {true, false}) {
    TransportEngine f(settings(transport));
    ASSERT_TRUE(feed(f, 1, frame("0c", "00", "", kOtherId, "00", kBody)).ok());
    ASSERT_EQ(f.event_queue.size(), 1u);
    EXPECT_EQ(f.event_queue[0].index(), 0u);
  }
}

// Each row starts with a fresh engine holding at most one path, feeds one frame on interface 1 and
// checks two outcomes: how many actions were queued and whether the frame was counted as
// overheard. A frame can be discarded without being counted, which is why both columns are needed.
TEST(TransportData, TransitDecisionsTable) {
  struct Case {
    const char* name;
    bool transport;
    std::vector<std::uint8_t> frame;
    // No value leaves the path table empty, which differs from a path of 0 hops: with transport
    // off, the 0-hop row is forwarded while the row without a path is discarded.
    std::optional<std::uint8_t> path_hops;  // a path for the destination with this hop count
    std::size_t actions;
    // Also the expected total of all drops, as the loop compares it with drops_total. A zero
    // therefore says that the frame was counted under no reason whatever.
    std::uint64_t overheard;
  };
  const std::vector<Case> cases = {
      {"transport off, 0-hop path: forwarded", false, frame("00", "00", "", kDest, "00", kBody), 0,
       1, 0},
      {"transport off, 1-hop path: discarded silently", false,
       frame("00", "00", "", kDest, "00", kBody), 1, 0, 0},
      {"transport on, header1, no local path: overheard", true,
       frame("00", "00", "", kDest, "00", kBody), std::nullopt, 0, 1},
      {"transport off, header1, no path: discarded", false,
       frame("00", "00", "", kDest, "00", kBody), std::nullopt, 0, 0},
      {"transport on, header2 to us: forwarded", true,
       frame("50", "00", kOwnId, kDest, "00", kBody), 3, 1, 0},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(c.transport));
    if (c.path_hops) {
      PathEntry p;
      // The path leads out of interface 2 while the frame arrives on 1, so a forwarded frame
      // leaves on another interface than it came in on.
      p.interface = 2;
      p.hops = *c.path_hops;
      e.path_table.insert(dest(kDest), p);
    }
    // Discarding a frame is not an error: feed returns success for the rows that send nothing as
    // well, and the counters tell them apart.
    ASSERT_TRUE(feed(e, 1, c.frame).ok()) << c.name;
    EXPECT_EQ(e.action_queue.size(), c.actions) << c.name;
    EXPECT_EQ(drops(e, DropReason::OverheardTransportId), c.overheard) << c.name;
    EXPECT_EQ(e.drops_total, c.overheard) << c.name;
  }
}

// Each block builds its own engine, so the same plain frame can be fed again without meeting a
// packet cache that already holds its hash. The blocks differ in where the frame comes from and
// whether local clients are present.
TEST(TransportData, PlainBroadcastsBetweenLocalClientsAndInterfaces) {
  const auto plain = frame("08", "00", "", kDest, "00", kBody);
  {  // From a normal interface with three local clients: one send per client.
    TransportEngine e(settings());
    e.local_client_interfaces = {10, 11, 12};
    TraceLog log;
    ASSERT_TRUE(feed(e, 1, plain).ok());
    // The size is asserted before the elements are read, because indexing past the end of the
    // queue would be undefined behaviour.
    ASSERT_EQ(e.action_queue.size(), 3u);
    EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[2]).interface, 12u);
    // The intake has already raised the hop byte from 00 to 01 in the frame handed to the clients,
    // and the rest of the frame is unchanged.
    EXPECT_EQ(hex(std::get<SendOnInterface>(e.action_queue[0]).frame),
              hex(frame("08", "01", "", kDest, "00", kBody)));
    // packets_forwarded goes up once per packet however many copies are queued, whereas PKT_TX is
    // traced once per copy: here 1 against 3.
    EXPECT_EQ(e.packets_forwarded, 1u);
    EXPECT_EQ(log.count({"event=PKT_TX"}), 3u);
  }
  {  // From a local client: one broadcast excluding it, then local delivery.
    TransportEngine e(settings());
    e.local_client_interfaces = {10, 11, 12};
    e.local_destinations.insert(h16(kDest));
    ASSERT_TRUE(feed(e, 11, plain).ok());
    ASSERT_EQ(e.action_queue.size(), 1u);
    // One Broadcast action stands for all the receiving interfaces, and the exclusion keeps the
    // frame from going back to client 11, which sent it.
    EXPECT_EQ(std::get<Broadcast>(e.action_queue[0]).exclude, 11u);
    EXPECT_EQ(count_of(e, 0), 1u);
    EXPECT_EQ(count_of(e, 1), 1u);
  }
  {  // Over the broadcast limit from a local client: counted, still delivered locally.
    auto s = settings();
    s.max_hops = 200;
    TransportEngine e(s);
    e.local_client_interfaces = {10};
    e.local_destinations.insert(h16(kDest));
    // Plain packets from local clients keep their count; only h 0/1 pass the intake, so the
    // limit is exercised with max_hops 0.
    TransportEngine g([] {
      // The settings are built in a lambda that runs at once, so the engine gets a limit of 0 from
      // its construction on.
      auto t = settings();
      t.max_hops = 0;
      return t;
    }());
    g.local_client_interfaces = {10};
    g.local_destinations.insert(h16(kDest));
    // The frame comes from client 10 with hop byte 01 and keeps that count, so 1 exceeds the limit
    // of 0 and the broadcast is refused.
    ASSERT_TRUE(feed(g, 10, frame("08", "01", "", kDest, "00", kBody)).ok());
    EXPECT_TRUE(g.action_queue.empty());
    EXPECT_EQ(drops(g, DropReason::ForwardMaxHops), 1u);
    // Refusing the broadcast does not end the handling of the packet. The drop is counted, and the
    // local destination still gets its delivery.
    EXPECT_EQ(count_of(g, 0), 1u);
  }
  {  // No local clients: nothing is sent.
    TransportEngine e(settings());
    ASSERT_TRUE(feed(e, 1, plain).ok());
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_EQ(e.packets_forwarded, 0u);
  }
}

// Tests how a link packet in transit finds its way out. When the link's two interfaces differ, the
// arrival interface picks the direction and a hop mismatch is merely logged. When they are the
// same, the hop count has to match one of the two frozen counts, as nothing else separates a
// packet to be relayed from an echo.
TEST(TransportData, LinkTrafficCrossesByItsFrozenHopCounts) {
  struct Case {
    const char* name;
    // Equal values for the first two make the link a shared-medium one. The first row arrives on
    // 9, which is neither, and is still sent out on 7, so there the hop count decides and not the
    // arrival interface.
    InterfaceId next_hop_iface, receiving_iface, arrived_on;
    // Received 02 is therefore compared as 3, which equals the remaining count, and 01 as 2, which
    // equals the taken count. Received 03 becomes 4 and matches neither.
    std::string received_hops;  // the intake adds one
    // No value means that the packet must not be forwarded, and the loop then also expects the
    // link's timestamp to stay as it was.
    std::optional<InterfaceId> out;
    // A null message means that the log is not checked for that row; it does not assert that
    // nothing was logged.
    const char* message;
    const char* fields = "";
  };
  const std::vector<Case> cases = {
      {"shared medium, matches remaining", 7, 7, 9, "02", 7, nullptr},
      {"shared medium, matches taken", 7, 7, 7, "01", 7, nullptr},
      {"shared medium, echo", 7, 7, 7, "03", std::nullopt,
       "Dropped link data on shared-medium relay, hops match neither count",
       "packet_hops=4 hops=2 remaining_hops=3"},
      {"from the destination's side, asymmetric", 1, 2, 1, "04", 2,
       "Link data hop asymmetry, forwarding anyway (remaining_hops)",
       "packet_hops=5 hops=2 remaining_hops=3 dir=next_hop"},
      {"from the initiator's side, asymmetric", 1, 2, 2, "02", 1,
       "Link data hop asymmetry, forwarding anyway (taken hops)",
       "packet_hops=3 hops=2 remaining_hops=3 dir=received"},
      {"from the initiator's side", 1, 2, 2, "01", 1, nullptr},
      {"neither side", 1, 2, 3, "01", std::nullopt, "unknown link direction"},
  };
  // A link in transit frozen at 3 remaining and 2 taken hops, last active at 1 ms.
  const auto add_link = [](TransportEngine& e, InterfaceId next_hop_iface,
                           InterfaceId receiving_iface) {
    LinkEntry link;
    link.next_hop_interface = next_hop_iface;
    link.receiving_interface = receiving_iface;
    link.remaining_hops = 3;
    link.hops = 2;
    // Kept well away from the clock values 777 and 900 used below, so a refreshed link can be told
    // from an untouched one.
    link.timestamp = 1;
    // The link id is built from kDest because link frames carry the link id in the destination
    // field, and the frames below are addressed to kDest.
    insert_link_entry(e, LinkId{h16(kDest)}, link);
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    // The returned handle reads the engine's driven time, so the refreshed timestamp can be
    // compared with the clock itself.
    auto now = drive_clock(e, 777);
    add_link(e, c.next_hop_iface, c.receiving_iface);
    TraceLog log;
    const auto f = frame("0c", c.received_hops, "", kDest, "00", kBody);
    ASSERT_TRUE(feed(e, c.arrived_on, f).ok()) << c.name;
    const LinkEntry& after = *e.link_table.get(LinkId{h16(kDest)});
    if (c.out) {
      ASSERT_EQ(e.action_queue.size(), 1u) << c.name;
      EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).interface, *c.out) << c.name;
      EXPECT_EQ(after.timestamp, *now) << c.name;
      // A forwarded link packet has its hash cached, so a copy that comes round again can be
      // recognised.
      EXPECT_TRUE(is_known_packet(e, full_packet_hash(f))) << c.name;
      // The reverse table is keyed by the truncated form of the full packet hash, so the lookup
      // has to go through both functions in this order.
      const auto* rev = e.reverse_table.get(truncated_hash(full_packet_hash(f)));
      ASSERT_NE(rev, nullptr);
      EXPECT_EQ(rev->outbound_interface, *c.out);
    } else {
      EXPECT_TRUE(e.action_queue.empty()) << c.name;
      EXPECT_EQ(after.timestamp, 1u) << c.name;
      // Link packets refused here are not entered in the drop counters, even when a message is
      // logged for them. The link proof echo in the drops test, by contrast, is counted.
      EXPECT_EQ(e.drops_total, 0u) << c.name;
    }
    if (c.message) {
      EXPECT_EQ(log.count({c.message, c.fields}), 1u) << c.name << "\n" << log.dump();
    }
  }

  // Over the hop limit: the link was refreshed, the reverse entry left and the hash cached
  // before the forward step refuses the packet.
  auto s = settings(true);
  // The frame's hop byte 02 becomes 3 at the intake. That matches the 3 remaining hops on
  // interface 1, so the direction check passes and it is the limit of 2 that stops the packet.
  s.max_hops = 2;
  TransportEngine e(s);
  auto now = drive_clock(e, 900);
  add_link(e, 1, 2);
  const auto f = frame("0c", "02", "", kDest, "00", kBody);
  ASSERT_TRUE(feed(e, 1, f).ok());
  EXPECT_TRUE(e.action_queue.empty());
  EXPECT_EQ(drops(e, DropReason::ForwardMaxHops), 1u);
  EXPECT_EQ(e.link_table.get(LinkId{h16(kDest)})->timestamp, *now);
  EXPECT_NE(e.reverse_table.get(truncated_hash(full_packet_hash(f))), nullptr);
  EXPECT_TRUE(is_known_packet(e, full_packet_hash(f)));
}

// The table checks when a Header1 frame is rewritten to Header2 on its way out: the path needs a
// next hop and either more than one hop, or exactly one with a shared instance present. The part
// after it walks one engine through the refusals, from no path to an offline interface to pacing.
TEST(TransportOutbound, SendToDestinationRoutesRewritesAndPaces) {
  const std::string next = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  struct Case {
    const char* name;
    std::uint8_t hops;
    bool next_hop;
    bool shared_instance;
    std::vector<std::uint8_t> in;
    // In a rewrite the next hop's id goes in ahead of the destination and the flags gain 0x50,
    // while the low four bits and the hop byte stay: 0c 05 becomes 5c 05. Bit 0x20 is not carried
    // over, so 20 becomes 50 just as 00 does.
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"3 hops: header2", 3, true, false, frame("00", "00", "", kDest, "00", kBody),
       frame("50", "00", next, kDest, "00", kBody)},
      {"context flag dropped", 3, true, false, frame("20", "00", "", kDest, "00", kBody),
       frame("50", "00", next, kDest, "00", kBody)},
      {"1 hop, no shared instance: as given", 1, true, false,
       frame("00", "00", "", kDest, "00", kBody), frame("00", "00", "", kDest, "00", kBody)},
      {"1 hop through a shared instance: header2", 1, true, true,
       frame("0c", "05", "", kDest, "00", kBody), frame("5c", "05", next, kDest, "00", kBody)},
      {"0 hops: as given", 0, true, true, frame("00", "00", "", kDest, "00", kBody),
       frame("00", "00", "", kDest, "00", kBody)},
      {"already header2", 3, true, false, frame("50", "00", kOwnId, kDest, "00", kBody),
       frame("50", "00", kOwnId, kDest, "00", kBody)},
      {"no next hop", 3, false, false, frame("00", "00", "", kDest, "00", kBody),
       frame("00", "00", "", kDest, "00", kBody)},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings());
    if (c.shared_instance) e.shared_instance_interface = 9;
    PathEntry p;
    p.interface = 2;
    p.hops = c.hops;
    // A path may exist without a next hop. With no id to put into a Header2 frame, the frame goes
    // out unchanged even at 3 hops.
    if (c.next_hop) p.next_hop = h16(next);
    e.path_table.insert(dest(kDest), p);
    ASSERT_TRUE(send_to_destination(e, dest(kDest), c.in).ok()) << c.name;
    ASSERT_EQ(e.action_queue.size(), 1u);
    EXPECT_EQ(hex(std::get<SendOnInterface>(e.action_queue[0]).frame), hex(c.out)) << c.name;
    EXPECT_EQ(e.packet_tx_count, 1u);
    // A copy heard back later is a duplicate.
    ASSERT_TRUE(feed(e, 2, c.in).ok());
    // What is fed back is the frame as it was given, although some rows sent it out rewritten. It
    // still counts as a duplicate because the send recorded its hash.
    EXPECT_EQ(drops(e, DropReason::Duplicate), 1u) << c.name;
  }

  TransportEngine e(settings());
  auto now = drive_clock(e, 100);
  EXPECT_EQ(send_to_destination(e, dest(kDest),
                                kBody.empty() ? std::vector<std::uint8_t>{} : unhex(kBody))
                .error()
                .display(),
            "no path to destination");
  // A send refused for want of a path leaves no hash behind in the packet cache.
  EXPECT_EQ(e.packet_cache_inserts, 0u);
  PathEntry p;
  p.interface = 2;
  e.path_table.insert(dest(kDest), p);
  // The path is still in the table, but its interface is offline. The caller gets the same NoPath
  // kind as with an empty table, and the trace line gives the real reason.
  e.offline_interfaces.insert(2);
  {
    TraceLog log;
    EXPECT_EQ(send_to_destination(e, dest(kDest), unhex(kBody)).error().kind,
              TransportSendError::Kind::NoPath);
    EXPECT_EQ(log.count({"event=OUTBOUND_WITHHELD dst=" + kDest +
                         " iface=iface:2 next_hop=None reason=iface-offline"}),
              1u)
        << log.dump();
    // The route line belongs to frames that really leave, so a withheld frame must not produce
    // one.
    EXPECT_EQ(log.count({"OUTBOUND_ROUTE"}), 0u);
  }
  e.offline_interfaces.clear();
  // The clock stands at 100, so interface 2 is not ready for another 50 ms. The send fails with
  // the ready time in its error, and the frame is not queued for later: the caller has to send it
  // again.
  e.pacing_ready_at[2] = 150;
  const auto paced = send_to_destination(e, dest(kDest), unhex(kBody));
  EXPECT_EQ(paced.error().display(), "pacing delay, ready at 150 ms");
  EXPECT_TRUE(e.action_queue.empty());
  *now = 150;
  // Exactly at the ready time the send goes through, so the bound is inclusive.
  EXPECT_TRUE(send_to_destination(e, dest(kDest), unhex(kBody)).ok());
  // One-byte frames are queued as given.
  EXPECT_TRUE(send_to_destination(e, dest(kDest), std::vector<std::uint8_t>{0x7}).ok());
  // Index 1, because the send at 150 ms took index 0 and the refused ones queued nothing.
  EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[1]).frame.size(), 1u);
}

// Covers the three forms of a link route. No route at all sends nothing, a route with an interface
// is queued there without needing a path, and a route without an interface falls back on the path
// table.
TEST(TransportOutbound, SendLinkPacket) {
  TransportEngine e(settings());
  const auto f = frame("0c", "00", "", kDest, "00", kBody);
  send_link_packet(e, std::nullopt, f);
  EXPECT_TRUE(e.action_queue.empty());
  send_link_packet(e, LinkRoute{4, dest(kDest)}, f);
  ASSERT_EQ(e.action_queue.size(), 1u);
  EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).interface, 4u);
  // Unlike send_to_destination, sending straight to the link's interface records no packet hash.
  EXPECT_EQ(e.packet_cache_inserts, 0u);
  TraceLog log;
  // The path table is empty, so the fallback fails. The loss is reported as a warning in the log,
  // and the queue keeps the single action from before.
  send_link_packet(e, LinkRoute{std::nullopt, dest(kDest)}, f);
  EXPECT_EQ(log.count({"WARN bravindle_core::node::link_management: "
                       "send_to_destination failed — packet lost e=\"no path to destination\""}),
            1u)
      << log.dump();
  EXPECT_EQ(e.action_queue.size(), 1u);
}

// Three engines exchange frames through an in-process queue. A sends a Header1 frame that is
// rewritten to Header2 for T; T restores Header1 and sends it over the coded segment, and B checks
// the code and delivers.
TEST(TransportMesh, DataCrossesATransportEngineByItsPathTableUnderAccessCodes) {
  const std::string a_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string t_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string b_id = "cccccccccccccccccccccccccccccccc";
  TransportEngine a = engine_named(a_id, false), t = engine_named(t_id, true),
                  b = engine_named(b_id, false);
  const std::string n = "mesh", p = "shared secret";
  const IfacConfig code =
      IfacConfig::create(fenra::crypto::test::bytes_of(n), fenra::crypto::test::bytes_of(p), 16)
          .value();
  // A --(a:1 / t:1)-- T --(t:2 / b:1)-- B; the T-B segment is closed by an access code.
  t.interface_ifac.emplace(2, code);
  b.interface_ifac.emplace(1, code);
  b.local_destinations.insert(h16(kDest));
  PathEntry via_t;  // what A knows: B's destination is two hops away, through T
  via_t.interface = 1;
  via_t.hops = 2;
  via_t.next_hop = h16(t_id);
  a.path_table.insert(dest(kDest), via_t);
  PathEntry direct;  // what T knows: one hop, on its interface 2
  direct.interface = 2;
  direct.hops = 1;
  t.path_table.insert(dest(kDest), direct);

  Air air;
  // Each wire names its own interface id, then the engine and the interface at the far end. Frames
  // put on t2, for instance, arrive at B on interface 1.
  Wire a1(1, &t, 1, &air), t1(1, &a, 1, &air), t2(2, &b, 1, &air), b1(1, &t, 2, &air);
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&a, {&a1}}, {&t, {&t1, &t2}}, {&b, {&b1}}};
  const auto pump = [&](TransportEngine& e) {
    // The queue is swapped for an empty one before dispatch, so no action is sent twice. The
    // engine's own access codes go along, since codes are applied at dispatch and not when the
    // action is queued.
    dispatch_actions(wires[&e], std::exchange(e.action_queue, {}), e.interface_ifac);
  };

  const auto data = frame("00", "00", "", kDest, "00", kBody);
  ASSERT_TRUE(send_to_destination(a, dest(kDest), data).ok());
  pump(a);
  std::vector<std::vector<std::uint8_t>> heard_by_b;
  // Handles frames in the order they were sent and pumps the receiver after each one, as
  // forwarding puts new frames on the air. The loop ends once no engine has anything left to send.
  while (!air.empty()) {
    auto [to, iface, bytes] = std::move(air.front());
    air.pop_front();
    // Copied before the feed, so what is kept is the frame as it was on the air, access code
    // included.
    if (to == &b) heard_by_b.push_back(bytes);
    ASSERT_TRUE(feed(*to, iface, bytes).ok());
    pump(*to);
  }
  // T received Header2 addressed to it and sent Header1 on, coded for the closed segment.
  ASSERT_EQ(t.packets_forwarded, 1u);
  ASSERT_EQ(heard_by_b.size(), 1u);
  EXPECT_NE(heard_by_b[0][0] & 0x80, 0);
  // The growth is just the 16-byte code, which also shows that T took its own id out again when it
  // went back to Header1.
  EXPECT_EQ(heard_by_b[0].size(), data.size() + 16);
  ASSERT_EQ(b.event_queue.size(), 2u);
  const auto& delivered = std::get<DeliverLocal>(b.event_queue[0]);
  EXPECT_EQ(hex(delivered.packet->payload.bytes()), kBody);
  // The frame leaves A with 0 hops, is counted as 1 at T's intake and as 2 at B's.
  EXPECT_EQ(delivered.packet->hops, 2);
  // The hash survives the change of header, the new hop counts and the access code. Duplicate
  // detection and the reverse table both depend on this, since they look up the same packet at
  // different engines.
  EXPECT_EQ(*delivered.packet_hash, full_packet_hash(data));
  EXPECT_EQ(b.drops_total, 0u);
  // T remembers where a proof has to go back to.
  const auto* rev = t.reverse_table.get(truncated_hash(full_packet_hash(data)));
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->receiving_interface, 1u);

  // Replayed on the closed segment without the code, the frame is an IFAC drop at B; replayed
  // with it, a duplicate.
  ASSERT_TRUE(feed(b, 1, data).ok());
  ASSERT_TRUE(feed(b, 1, heard_by_b[0]).ok());
  // B already knows the hash of the bare copy, yet counts it under Ifac, so the access code is
  // checked before duplicates are looked for.
  EXPECT_EQ(drops(b, DropReason::Ifac), 1u);
  EXPECT_EQ(drops(b, DropReason::Duplicate), 1u);
}

// During a rotation an interface takes frames under its new code and under the one before it;
// a stranger's code, and an access code on an interface that uses none, are dropped.
TEST(TransportMesh, AccessCodesOnReceiveTryThePrimaryThenTheAlternate) {
  TransportEngine b = engine_named("cccccccccccccccccccccccccccccccc", false);
  b.local_destinations.insert(h16(kDest));
  const auto code_of = [](const std::string& pass) {
    return IfacConfig::create(fenra::crypto::test::bytes_of(std::string("mesh")),
                              fenra::crypto::test::bytes_of(pass), 8)
        .value();
  };
  const IfacConfig old_code = code_of("old"), new_code = code_of("new"), stranger = code_of("x");
  // Starts out under the old code, then installs and activates the new one. After that the new
  // code is the primary and the old one remains as the alternate, which is the state the rows
  // below test.
  IfacConfig rotating = old_code;
  rotating.install_next(new_code);
  rotating.activate_next();
  b.interface_ifac.emplace(1, rotating);

  struct Case {
    const char* name;
    const IfacConfig* code;  // none: sent bare with the access-code flag set
    InterfaceId iface;
    bool delivered;
  };
  const Case cases[] = {
      {"under the new code", &new_code, 1, true},
      {"under the previous code", &old_code, 1, true},
      {"under a stranger's code", &stranger, 1, false},
      {"flagged on an open interface", nullptr, 2, false},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    // One engine serves all the rows, so events and drops pile up and each row is judged by the
    // difference from these starting values.
    const std::size_t before = b.event_queue.size();
    const std::uint64_t ifac_drops = drops(b, DropReason::Ifac);
    // The counter adds a different last byte to each payload, 01 to 04. Identical payloads would
    // share a hash, and the second row would then be dropped as a duplicate instead of testing the
    // previous code.
    auto data = frame("00", "00", "", kDest, "00", std::string(kBody) + hex(std::vector{++n}));
    if (c.code) {
      data = ifac_apply(*c.code, data).value();
    } else {
      // Sets the flag by hand without adding any code, so interface 2, which has none configured,
      // sees a frame that claims to carry one.
      data[0] |= 0x80;
    }
    ASSERT_TRUE(feed(b, c.iface, data).ok()) << c.name;
    EXPECT_EQ(b.event_queue.size() > before, c.delivered) << c.name;
    EXPECT_EQ(drops(b, DropReason::Ifac), ifac_drops + (c.delivered ? 0 : 1)) << c.name;
  }
}

}  // namespace
}  // namespace bravindle
