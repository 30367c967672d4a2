// Sends, broadcasts, the dispatch of queued frames with access codes, and the forward step.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "bravindle/core/transport_dispatch.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

// An interface that records what it was handed and answers as told.
class RecordingInterface : public DispatchInterface {
 public:
  // One recorded call. The string names the method that was called, and peer stays empty for plain
  // send, which has no peer argument.
  struct Sent {
    std::string how;
    std::vector<std::uint8_t> frame;
    std::optional<Hash16> peer;
    bool flag;
  };
  // The answer is fixed for the whole life of the object, so a test picks one failure kind per
  // interface and every send or send_to_peer call on it returns that.
  explicit RecordingInterface(InterfaceId id, InterfaceSendResult answer = InterfaceSendResult::Ok)
      : id_(id), answer_(answer) {}
  InterfaceId interface_id() const override { return id_; }
  InterfaceSendResult send(std::span<const std::uint8_t> f, bool flag) override {
    // The bytes are copied out of the span because the test reads the record after the dispatch
    // has returned, when the span's storage may be gone.
    sent.push_back({"send", {f.begin(), f.end()}, std::nullopt, flag});
    return answer_;
  }
  InterfaceSendResult send_to_peer(std::span<const std::uint8_t> f, const std::optional<Hash16>& p,
                                   bool flag) override {
    sent.push_back({"peer", {f.begin(), f.end()}, p, flag});
    return answer_;
  }
  // This one answers Ok whatever answer_ holds, so a failing interface shows its failure only
  // through send and send_to_peer.
  InterfaceSendResult send_on_excluded(std::span<const std::uint8_t> f, const Hash16& p,
                                       bool flag) override {
    sent.push_back({"excluded", {f.begin(), f.end()}, p, flag});
    return InterfaceSendResult::Ok;
  }
  // Calls are kept in the order they arrive, which lets a test tell a direct send from a later
  // broadcast by index.
  std::vector<Sent> sent;

 private:
  InterfaceId id_;
  InterfaceSendResult answer_;
};

// Builds a new config from the same inputs on each call. The tests rely on equal inputs giving
// equal masks: the expected frames are computed with a different instance from the one in the
// dispatch states.
IfacConfig ifac() {
  const std::string n = "mesh", p = "pass";
  return IfacConfig::create(fenra::crypto::test::bytes_of(n), fenra::crypto::test::bytes_of(p), 8)
      .value();
}

// A parseable data frame with hop byte 3. Its length is the len=27 seen in the traces: flags and
// hops take 2 bytes, the destination 16, the context 1 and the body 8.
const std::vector<std::uint8_t> kData = frame("00", "03", "", kDest, "00", kBody);

TEST(TransportSend, SendOnInterfaceTracesOnlyWhenEnabled) {
  TransportEngine e(settings());
  e.interface_names[4] = "lora";
  {
    // The log lives only inside this block, so the raw send further down runs after it is gone.
    TraceLog log;
    send_on_interface(e, 4, kData, std::nullopt, std::nullopt);
    // Interface 9 has no entry in interface_names, so the trace falls back to iface:9. A frame of
    // one byte has no hop byte to read, and the trace shows hops=0 instead of failing.
    send_on_interface(e, 9, {0x42}, std::nullopt, std::nullopt);
    const std::string ph = hex(hash_prefix(full_packet_hash(kData)));
    EXPECT_EQ(log.count({"event=PKT_TX ph=" + ph + " iface=lora hops=3 len=27"}), 1u) << log.dump();
    EXPECT_EQ(log.count({"iface=iface:9 hops=0 len=1"}), 1u);
  }
  // Nothing drains the queue in this test, so the indexes keep growing: the two sends are 0 and 1,
  // and the raw send below is 2.
  ASSERT_EQ(e.action_queue.size(), 2u);
  const auto& a = std::get<SendOnInterface>(e.action_queue[0]);
  EXPECT_EQ(a.interface, 4u);
  EXPECT_EQ(hex(a.frame), hex(kData));
  EXPECT_EQ(e.packet_tx_count, 0u);  // send_on_interface does not count
  EXPECT_EQ(e.packet_cache_inserts, 0u);

  // An empty frame is accepted and queued as it is, and the peer travels with the action. Unlike
  // the two sends before it, this call raises packet_tx_count, from 0 to 1.
  ASSERT_TRUE(send_raw_on_interface(e, 5, {}, h16(kOtherId)).ok());
  const auto& raw = std::get<SendOnInterface>(e.action_queue[2]);
  EXPECT_TRUE(raw.frame.empty());
  EXPECT_EQ(raw.via_peer, h16(kOtherId));
  EXPECT_EQ(e.packet_tx_count, 1u);
}

TEST(TransportSend, BroadcastRecordsTheHashAndSkipsByInterfaceMode) {
  TransportEngine e(settings());
  TraceLog log;
  // The trace takes its hop count from the second byte, here 2, even though the frame cannot be
  // parsed.
  broadcast_packet(
      e, std::vector<std::uint8_t>{0x01, 0x02, 0x03});  // does not parse: still queued and recorded
  // The sender's own broadcast becomes a known packet, under the hash of the raw bytes.
  EXPECT_TRUE(is_known_packet(e, full_packet_hash(std::vector<std::uint8_t>{1, 2, 3})));
  EXPECT_EQ(log.count({"event=PKT_TX", "iface=bcast hops=2 len=3"}), 1u);

  // No modes: an announce goes everywhere, even with a no-transit interface.
  e.interface_transit[3] = false;
  // The flags byte 01 makes this an announce for a destination that is not local yet. The same
  // frame is sent four times with different engine state, so the changes in the skip list come
  // from that state alone.
  const auto announce = frame("01", "00", "", kDest, "00", kBody);
  broadcast_packet(e, announce);
  EXPECT_TRUE(std::get<Broadcast>(e.action_queue[1]).skip.empty());

  // Modes set: an access-point interface never gets a foreign announce; roaming needs a path
  // not leading out of a roaming or boundary interface; the no-transit one is skipped too.
  e.interface_modes[5] = InterfaceMode::AccessPoint;
  // Interface 6 is the one whose treatment depends on the path table. Gateway interface 7 is not
  // in any skip list below.
  e.interface_modes[6] = InterfaceMode::Roaming;
  e.interface_modes[7] = InterfaceMode::Gateway;
  broadcast_packet(e, announce);
  // Interface 3 has no mode of its own, yet it is skipped now that interface_modes is no longer
  // empty. The comparison is between vectors, so the ascending order of the ids is part of what is
  // checked.
  EXPECT_EQ(std::get<Broadcast>(e.action_queue[2]).skip, (std::vector<InterfaceId>{3, 5, 6}));
  // The path leads out of gateway interface 7, which is neither roaming nor boundary, so roaming
  // interface 6 drops out of the list and 3 and 5 remain.
  PathEntry path;
  path.interface = 7;
  e.path_table.insert(dest(kDest), path);
  broadcast_packet(e, announce);
  EXPECT_EQ(std::get<Broadcast>(e.action_queue[3]).skip, (std::vector<InterfaceId>{3, 5}));
  // A local destination: only the access point is skipped.
  e.local_destinations.insert(h16(kDest));
  broadcast_packet(e, announce);
  // With the destination local, the no-transit setting of interface 3 no longer matters, and the
  // list shrinks from {3, 5} to {5}.
  EXPECT_EQ(std::get<Broadcast>(e.action_queue[4]).skip, (std::vector<InterfaceId>{5}));
  // Data is never given a skip list.
  broadcast_packet(e, kData);
  // The modes, the path and the no-transit setting are all still in place here, so the empty list
  // is due to the packet type.
  EXPECT_TRUE(std::get<Broadcast>(e.action_queue[5]).skip.empty());
  // One unparsable frame, four announces and one data frame make six. Broadcasts count when they
  // are queued; none has been dispatched here.
  EXPECT_EQ(e.packet_tx_count, 6u);
}

TEST(TransportDispatch, AccessCodesRetriesOutcomesAndDrops) {
  // Interfaces 1 and 2 accept everything, 3 reports a full buffer and 4 a lost connection.
  RecordingInterface a(1), coded(2), full(3, InterfaceSendResult::BufferFull),
      gone(4, InterfaceSendResult::Disconnected);
  std::vector<DispatchInterface*> ifaces{&a, &coded, &full, &gone};
  std::map<InterfaceId, IfacConfig> states;
  // Only 2 and 3 have access codes. Interface 3 needs one so that the retry can show which form of
  // the frame is kept.
  states.emplace(2, ifac());
  states.emplace(3, ifac());

  TraceLog log;
  std::vector<TransportAction> actions;
  // The actions run in this order, and the checks on outcomes and on full.sent depend on it. They
  // are, in turn, a full buffer, a lost connection, an unknown interface, a frame too short for an
  // access code, and a broadcast to all four interfaces.
  actions.emplace_back(SendOnInterface{kData, 3, h16(kOtherId)});
  actions.emplace_back(SendOnInterface{kData, 4, std::nullopt});
  actions.emplace_back(SendOnInterface{kData, 9, std::nullopt});
  actions.emplace_back(SendOnInterface{{0x01}, 2, std::nullopt});
  actions.emplace_back(Broadcast{std::nullopt, kData, {}, std::nullopt});
  const auto report = dispatch_actions(ifaces, std::move(actions), states);

  // Interface 3 refuses two frames, the direct send and its share of the broadcast, but only the
  // direct send comes back for a retry.
  ASSERT_EQ(report.retries.size(), 1u);
  EXPECT_EQ(report.retries[0].interface, 3u);
  EXPECT_EQ(report.retries[0].via_peer, h16(kOtherId));
  // The retry holds the frame as it was after ifac_apply, not the bare kData. Applying the access
  // code to it again would mask it twice.
  EXPECT_EQ(hex(report.retries[0].frame), hex(ifac_apply(ifac(), kData).value()));
  // Only the send to the unknown interface is a drop. The frame that was too short for the access
  // code leaves a warning, with no entry in drops, outcomes or retries.
  ASSERT_EQ(report.drops.size(), 1u);
  EXPECT_EQ(report.drops[0].interface, 9u);
  const std::string ph = hex(hash_prefix(full_packet_hash(kData)));
  EXPECT_EQ(log.count({"event=PKT_DROP ph=" + ph +
                       " iface_out=9 hops=3 len=27 "
                       "reason=no-such-interface"}),
            1u)
      << log.dump();
  EXPECT_EQ(
      log.count({"WARN bravindle_core::transport: IFAC apply failed on iface 2: PacketTooShort"}),
      1u)
      << log.dump();
  // Outcomes: the full send, the disconnected send, then the broadcast's two failures.
  ASSERT_EQ(report.outcomes.size(), 4u);
  // A full buffer and a lost connection both produce an outcome, and this flag tells them apart.
  EXPECT_FALSE(report.outcomes[0].disconnected);
  EXPECT_TRUE(report.outcomes[1].disconnected);
  // The broadcast visits the interfaces in the order of the list, so 3 fails before 4. Successful
  // sends leave no outcome, which is why 1 and 2 are absent.
  EXPECT_EQ(report.outcomes[2].interface, 3u);
  EXPECT_EQ(report.outcomes[3].interface, 4u);

  // The broadcast: the IFAC interface got the masked frame with the flag set, the others the
  // bare bytes, all with flag false.
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(hex(a.sent[0].frame), hex(kData));
  EXPECT_FALSE(a.sent[0].flag);
  // A single frame proves that the short one never reached the interface: after ifac_apply failed
  // it was not sent bare.
  ASSERT_EQ(coded.sent.size(), 1u);
  EXPECT_EQ(hex(coded.sent[0].frame), hex(ifac_apply(ifac(), kData).value()));
  // The first byte of kData is 00, so a set top bit can only come from ifac_apply.
  EXPECT_NE(coded.sent[0].frame[0] & 0x80, 0);
  // Index 0 is the direct send, since it was dispatched before the broadcast. It carries a peer
  // and so goes through send_to_peer, with the flag true where the broadcast passes false.
  EXPECT_EQ(full.sent[0].how, "peer");
  EXPECT_TRUE(full.sent[0].flag);

  TransportEngine e(settings());
  // The dispatch has no engine at hand and only reports its drops; this call moves them into an
  // engine's counters. Retries and failed outcomes are not counted, so the total is 1.
  count_dispatch_drops(e, report);
  EXPECT_EQ(e.drops_by_reason[static_cast<std::size_t>(DropReason::NoSuchInterface)], 1u);
  EXPECT_EQ(e.drops_total, 1u);

  const auto empty = dispatch_actions(ifaces, {}, states);
  EXPECT_TRUE(empty.retries.empty() && empty.outcomes.empty() && empty.drops.empty());
}

TEST(TransportDispatch, BroadcastExcludeSkipAndViaPeer) {
  RecordingInterface a(1), b(2), c(3);
  std::vector<DispatchInterface*> ifaces{&a, &b, &c};
  std::vector<TransportAction> actions;
  // The fields are the excluded interface, the frame, the skip list and the peer. Id 77 matches no
  // interface and has no effect. With 1 excluded and 3 skipped, only b gets this one.
  actions.emplace_back(Broadcast{1, kData, {3, 77}, std::nullopt});
  // With a peer given, the excluded interface is not left out: it is called through
  // send_on_excluded with that peer, while b and c get the frame as usual.
  actions.emplace_back(Broadcast{1, kData, {}, h16(kOtherId)});
  // The skip list wins over the peer: interface 1 is both excluded and skipped, so it gets
  // nothing.
  actions.emplace_back(Broadcast{1, kData, {1}, h16(kOtherId)});
  dispatch_actions(ifaces, std::move(actions), {});
  ASSERT_EQ(a.sent.size(), 1u);  // only the second broadcast, through send_on_excluded
  EXPECT_EQ(a.sent[0].how, "excluded");
  EXPECT_EQ(a.sent[0].peer, h16(kOtherId));
  // By broadcast, b receives all three and c the second and third, because the first one skips it.
  EXPECT_EQ(b.sent.size(), 3u);
  EXPECT_EQ(c.sent.size(), 2u);
}

Packet parsed(const std::vector<std::uint8_t>& f) { return unpack_packet(f).value(); }

TEST(TransportForward, HopLimitTable) {
  // The limit is the value expected in the drop message, which can be lower than max_hops.
  struct Case {
    std::uint8_t max_hops;
    std::uint8_t hops;
    bool forwarded;
    unsigned limit;
  };
  // A packet whose hops equal the limit still passes, as 5 of 5 and 0 of 0 show; one more is
  // dropped. A max_hops of 128 is capped at 127, so 128 hops are refused there.
  const Case cases[] = {{128, 127, true, 127}, {128, 128, false, 127}, {5, 5, true, 5},
                        {5, 6, false, 5},      {0, 0, true, 0},        {0, 1, false, 0}};
  for (const auto& c : cases) {
    auto s = settings(true);
    s.max_hops = c.max_hops;
    TransportEngine e(s);
    e.interface_names[2] = "out";
    TraceLog log;
    Packet p = parsed(kData);
    p.hops = c.hops;
    // A made-up prefix, unrelated to the packet, shows that the step logs the prefix it is given
    // and does not compute one.
    const PacketHashPrefix prefix{1, 2, 3, 4, 5, 6, 7, 8};
    // The outgoing interface comes first, then the incoming one. A packet dropped for its hops is
    // still an ok result; only the event and the counters tell the two apart.
    ASSERT_TRUE(forward_step(e, 2, 1, std::move(p), prefix, std::nullopt).ok());
    ASSERT_EQ(e.event_queue.size(), 1u);
    const auto& d = std::get<RelayDecided>(e.event_queue[0]);
    // The step reports the hop count unchanged. Raising it belongs to the intake, before this
    // point.
    EXPECT_EQ(d.hops, c.hops);
    if (c.forwarded) {
      EXPECT_EQ(d.outcome, RelayOutcome::Forwarded);
      EXPECT_EQ(d.interface_out, 2u);
      ASSERT_EQ(e.action_queue.size(), 1u);
      EXPECT_EQ(e.packets_forwarded, 1u);
      EXPECT_EQ(e.packet_tx_count, 1u);
      EXPECT_EQ(log.count({"event=PKT_FORWARD ph=0102030405060708 dst=" + kDest +
                           " type=Data hops=" + std::to_string(c.hops) +
                           " iface_in=iface:1 iface_out=out next_hop=None"}),
                1u)
          << log.dump();
    } else {
      EXPECT_EQ(d.outcome, RelayOutcome::MaxHops);
      // The event leaves the outgoing interface empty for a dropped packet, although the log line
      // below still names it.
      EXPECT_FALSE(d.interface_out.has_value());
      EXPECT_TRUE(e.action_queue.empty());
      EXPECT_EQ(e.drops_total, 1u);
      EXPECT_EQ(drops(e, DropReason::ForwardMaxHops), 1u);
      // The message gives the effective limit, so with max_hops 128 it reads max=127.
      EXPECT_EQ(log.count({"Dropped packet on out, max hops exceeded (hops=" +
                           std::to_string(c.hops) + ", max=" + std::to_string(c.limit) + ")"}),
                1u)
          << log.dump();
      EXPECT_EQ(log.count({"event=PKT_DROP ph=0102030405060708", "reason=forward-max-hops"}), 1u);
    }
  }
}

TEST(TransportForward, PackFailureStillCountsAsForwarded) {
  TransportEngine e(settings(true));
  Packet p = parsed(kData);
  // The packet passes the hop check and fails only when it is turned into bytes, which puts the
  // error after the forwarding decision.
  p.header_type = HeaderType::Header2;  // without a transport id: pack_packet refuses it
  const auto r = forward_step(e, 2, 1, std::move(p), PacketHashPrefix{}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportSendError::Kind::PacketError);
  // The counter and the event are set before packing, so they stand even though nothing is queued
  // or counted as transmitted. Moving the packing earlier would change both.
  EXPECT_EQ(e.packets_forwarded, 1u);
  EXPECT_EQ(std::get<RelayDecided>(e.event_queue[0]).outcome, RelayOutcome::Forwarded);
  EXPECT_TRUE(e.action_queue.empty());
  EXPECT_EQ(e.packet_tx_count, 0u);
}

// The header rewrite of forwarding by path table, against bytes written from the layout: the
// hop count is the intake's (received 3, now 4), the hash prefix that of the original frame.
TEST(TransportForward, PathTableRewritesTheHeaderForTheNextHop) {
  const std::string next = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  // Each case gives the frame received and the exact bytes expected to leave, for one combination
  // of path length and next hop.
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    bool with_next_hop;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"three hops: header2 to the next hop", 3, true,
       frame("50", "03", kOwnId, kDest, "00", kBody), frame("50", "04", next, kDest, "00", kBody)},
      {"one hop: header1 broadcast", 1, true, frame("50", "03", kOwnId, kDest, "00", kBody),
       frame("00", "04", "", kDest, "00", kBody)},
      {"two hops, no next hop: header1", 2, false, frame("50", "03", kOwnId, kDest, "00", kBody),
       frame("00", "04", "", kDest, "00", kBody)},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    auto now = drive_clock(e, 5000);
    e.interface_modes[2] = InterfaceMode::AccessPoint;
    PathEntry path;
    path.interface = 2;
    path.hops = c.path_hops;
    if (c.with_next_hop) path.next_hop = h16(next);
    // The peer stored in the path has to reach the queued action, as the interface needs it to
    // address the right neighbour.
    path.via_peer = h16(kOtherId);
    e.path_table.insert(dest(kDest), path);
    ASSERT_TRUE(feed(e, 1, c.in).ok()) << c.name;
    ASSERT_EQ(e.action_queue.size(), 1u) << c.name;
    const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
    EXPECT_EQ(hex(sent.frame), hex(c.out)) << c.name;
    EXPECT_EQ(sent.interface, 2u);
    EXPECT_EQ(sent.via_peer, h16(kOtherId));
    // The bytes differ in flags, hops and transport id, yet the hash is the same. That is what
    // lets a reverse entry made from the received frame be found from the forwarded one.
    EXPECT_EQ(full_packet_hash(sent.frame), full_packet_hash(c.in)) << c.name;
    // Forwarding renews the path: the clock reads 5000 and one day in milliseconds is added.
    EXPECT_EQ(e.path_table.get(dest(kDest))->expires, 5000u + 86'400'000u);
    // The reverse entry is keyed by the truncated packet hash and keeps both interfaces, so that
    // an answer can be led back the way the packet came.
    const auto* rev = e.reverse_table.get(truncated_hash(full_packet_hash(c.in)));
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(rev->receiving_interface, 1u);
    EXPECT_EQ(rev->outbound_interface, 2u);
    EXPECT_EQ(rev->timestamp, *now);
  }
}

TEST(TransportForward, NoPathAndLeafOnlyInterfaces) {
  TransportEngine e(settings(true));
  TraceLog log;
  // The frame names this engine as the transport hop but the path table is empty. The feed still
  // succeeds, and the failure shows as an event, a counted drop and a log line.
  ASSERT_TRUE(feed(e, 1, frame("50", "00", kOwnId, kDest, "00", kBody)).ok());
  ASSERT_EQ(e.event_queue.size(), 1u);
  EXPECT_EQ(std::get<RelayDecided>(e.event_queue[0]).outcome, RelayOutcome::NoPath);
  EXPECT_EQ(drops(e, DropReason::NoPath), 1u);
  EXPECT_EQ(log.count({"Cannot forward packet for <" + kDest + ">, no path known, dropping"}), 1u);

  TransportEngine f(settings(true));
  // Here the path exists, but the packet arrives on an interface that may not transit.
  f.interface_transit[1] = false;
  PathEntry path;
  path.interface = 2;
  path.hops = 2;
  path.expires = 7;
  f.path_table.insert(dest(kDest), path);
  TraceLog log2;
  ASSERT_TRUE(feed(f, 1, frame("50", "00", kOwnId, kDest, "00", kBody)).ok());
  EXPECT_TRUE(f.action_queue.empty());
  // The path keeps its expiry of 7, so a refused packet does not renew it, unlike a forwarded one.
  // It leaves no reverse entry and no counted drop either, just the trace.
  EXPECT_EQ(f.path_table.get(dest(kDest))->expires, 7u);
  EXPECT_EQ(f.reverse_table.size(), 0u);
  EXPECT_EQ(f.drops_total, 0u);
  EXPECT_EQ(log2.count({"reason=no-transit-interface"}), 1u);
}

}  // namespace
}  // namespace bravindle
