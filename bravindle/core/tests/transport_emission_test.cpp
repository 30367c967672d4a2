// Announce emission: the transmission pass, its retries, pacing and stash, targeted path
// responses, the per-interface airtime cap; and announces carried across a transport engine.

#include <gtest/gtest.h>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/transport.hpp"
#include "fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

constexpr std::uint64_t kT = 1800000000;

std::vector<std::uint8_t> announce_frame(std::uint8_t key_fill, std::uint64_t emission,
                                         std::uint8_t seed = 1) {
  const Identity id = identity_of(key_fill);
  auto d = Destination::create(id, Direction::In, DestinationType::Single, "fenra",
                               std::vector<std::string>{"mesh"})
               .value();
  auto built =
      build_announce(d, scripted(std::vector<std::uint8_t>(16, seed)), 0, emission, std::nullopt)
          .value();
  std::vector<std::uint8_t> out(MTU);
  out.resize(pack_packet(built, out).value());
  return out;
}

DestinationHash dest_of(const std::vector<std::uint8_t>& frame) {
  return unpack_packet(frame).value().destination_hash;
}

AnnounceEntry due_entry(const std::vector<std::uint8_t>& raw, std::uint8_t hops, std::uint64_t at) {
  AnnounceEntry e;
  e.retransmit_timeout = at;
  e.raw = raw;
  e.received_at = at;
  e.receiving_interface = 1;
  e.hops = hops;
  return e;
}

template <class T>
std::vector<T> events_of(const TransportEngine& e) {
  std::vector<T> out;
  for (const auto& ev : e.event_queue) {
    if (const auto* x = std::get_if<T>(&ev)) out.push_back(*x);
  }
  return out;
}

TEST(TransportEmission, RebroadcastIsSentTwiceWithGrowingJitterThenRetired) {
  const auto raw = announce_frame(0x61, kT);
  const DestinationHash d = dest_of(raw);
  TransportEngine e(settings(true));
  e.interface_names = {{1, "in"}, {2, "out"}};
  e.announce_table.insert(d, due_entry(raw, 3, 1000));
  TraceLog log;
  emit_announce(e, 1000);
  ASSERT_EQ(e.action_queue.size(), 1u);
  const auto& b = std::get<Broadcast>(e.action_queue[0]);
  // Re-sent as Header2 naming this node, with the entry's hop count; payload as received.
  std::vector<std::uint8_t> expected{0x51, 0x03};
  const auto own = h16(kOwnId);
  expected.insert(expected.end(), own.begin(), own.end());
  expected.insert(expected.end(), raw.begin() + 2, raw.end());
  EXPECT_EQ(hex(b.frame), hex(expected));
  EXPECT_TRUE(is_known_packet(e, full_packet_hash(expected)));
  EXPECT_EQ(e.packets_forwarded, 1u);
  const auto sent = events_of<AnnounceTransmitted>(e);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].occasion, AnnounceOccasion::Uncapped);
  EXPECT_FALSE(sent[0].interface_out.has_value());
  EXPECT_EQ(log.count({"event=ANN_TX occasion=uncapped dst=" + to_string(d) + " hops=3 iface=all"}),
            1u)
      << log.dump();
  // The history skips the receiving interface.
  EXPECT_FALSE(e.outgoing_announce_times.contains(1));
  EXPECT_EQ(e.outgoing_announce_times[2].size(), 1u);

  const AnnounceEntry* entry = e.announce_table.get(d);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->retries, 1);
  EXPECT_EQ(*entry->retransmit_timeout, 6000u + rebroadcast_delay(e, d, raw, 1, 500));
  EXPECT_LT(*entry->retransmit_timeout, 6500u);

  e.action_queue.clear();
  emit_announce(e, 5999);  // not due yet
  EXPECT_TRUE(e.action_queue.empty());
  const std::uint64_t second = *entry->retransmit_timeout;
  emit_announce(e, second);
  EXPECT_EQ(e.action_queue.size(), 1u);
  EXPECT_EQ(e.announce_table.get(d)->retries, 2);
  EXPECT_EQ(*e.announce_table.get(d)->retransmit_timeout,
            second + 5000 + rebroadcast_delay(e, d, raw, 2, 1000));
  emit_announce(e, second + 1);  // finished: removed whatever its timeout
  EXPECT_FALSE(e.announce_table.contains(d));
}

TEST(TransportEmission, FinishedIdlePacedAndStashedEntries) {
  const auto raw = announce_frame(0x62, kT);
  const DestinationHash d = dest_of(raw);
  {  // Finished with a stashed entry: the stash takes its place.
    TransportEngine e(settings(true));
    AnnounceEntry done = due_entry(raw, 2, 9999);
    done.retries = 2;
    e.announce_table.insert(d, done);
    e.announce_stash[d] = due_entry(raw, 4, 7);
    emit_announce(e, 100);
    ASSERT_TRUE(e.announce_table.contains(d));
    EXPECT_EQ(e.announce_table.get(d)->hops, 4);
    EXPECT_TRUE(e.announce_stash.empty());
    EXPECT_TRUE(e.action_queue.empty());
  }
  {  // Idle: kept below the echo window, removed at it.
    auto s = settings(true);
    s.announce_echo_window_ms = 1000;
    TransportEngine e(s);
    AnnounceEntry idle = due_entry(raw, 2, 0);
    idle.retransmit_timeout.reset();
    idle.received_at = 500;
    e.announce_table.insert(d, idle);
    emit_announce(e, 1499);
    EXPECT_TRUE(e.announce_table.contains(d));
    emit_announce(e, 1500);
    EXPECT_FALSE(e.announce_table.contains(d));
  }
  {  // Every interface paced: postponed to the earliest deadline; one free: sent.
    TransportEngine e(settings(true));
    e.interface_hw_mtu = {{1, 500}, {2, 500}};
    e.pacing_ready_at = {{1, 900}, {2, 700}};
    e.announce_table.insert(d, due_entry(raw, 2, 100));
    emit_announce(e, 100);
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_EQ(*e.announce_table.get(d)->retransmit_timeout, 700u);
    e.pacing_ready_at[2] = 700;
    emit_announce(e, 700);
    EXPECT_EQ(e.action_queue.size(), 1u);
  }
  {  // A targeted entry on a free interface goes even when the others are paced.
    TransportEngine e(settings(true));
    e.interface_hw_mtu = {{1, 500}, {2, 500}};
    e.pacing_ready_at = {{1, 900}};
    AnnounceEntry targeted = due_entry(raw, 2, 100);
    targeted.attached_interface = 2;
    targeted.block_rebroadcasts = true;
    e.announce_table.insert(d, targeted);
    TraceLog log;
    emit_announce(e, 100);
    ASSERT_EQ(e.action_queue.size(), 1u);
    const auto& sent = std::get<SendOnInterface>(e.action_queue[0]);
    EXPECT_EQ(sent.interface, 2u);
    EXPECT_EQ(sent.frame[34], 0x0B);  // context PATH_RESPONSE after the Header2 transport id
    EXPECT_EQ(e.outgoing_announce_times.size(), 1u);
    EXPECT_EQ(events_of<AnnounceTransmitted>(e)[0].occasion, AnnounceOccasion::PathResponse);
    EXPECT_EQ(log.count({"Sending targeted path response for <" + to_string(d) + "> to iface:2 (" +
                         std::to_string(sent.frame.size()) + " bytes)"}),
              1u);
    EXPECT_EQ(e.packet_cache_inserts, 0u);
  }
}

TEST(TransportEmission, HopLimitsOfTheTransmissionPass) {
  const auto raw = announce_frame(0x63, kT);
  const DestinationHash d = dest_of(raw);
  {  // Over max_hops: dropped, history still kept, entry removed.
    auto s = settings(true);
    s.max_hops = 10;
    TransportEngine e(s);
    e.interface_names = {{2, "out"}};
    e.announce_table.insert(d, due_entry(raw, 11, 0));
    emit_announce(e, 0);
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_EQ(drops(e, DropReason::ForwardMaxHops), 1u);
    EXPECT_EQ(e.outgoing_announce_times[2].size(), 1u);
    EXPECT_FALSE(e.announce_table.contains(d));
  }
  {  // Over 127 but within max_hops 200: dropped yet kept and retried.
    auto s = settings(true);
    s.max_hops = 200;
    TransportEngine e(s);
    e.announce_table.insert(d, due_entry(raw, 150, 0));
    emit_announce(e, 0);
    EXPECT_EQ(drops(e, DropReason::ForwardMaxHops), 1u);
    ASSERT_TRUE(e.announce_table.contains(d));
    EXPECT_EQ(e.announce_table.get(d)->retries, 1);
  }
  {  // A targeted path response over the capped limit: dropped with its line, kept for a retry;
     // a frame that does not parse is not sent but still rescheduled.
    auto s = settings(true);
    s.max_hops = 200;
    TransportEngine e(s);
    AnnounceEntry targeted = due_entry(raw, 128, 0);
    targeted.attached_interface = 4;
    e.announce_table.insert(d, targeted);
    const DestinationHash broken = dest(kDest);
    e.announce_table.insert(broken, due_entry({0x01}, 2, 0));
    TraceLog log;
    emit_announce(e, 0);
    EXPECT_TRUE(e.action_queue.empty());
    EXPECT_EQ(drops(e, DropReason::ForwardMaxHops), 1u);
    EXPECT_EQ(log.count({"Dropped targeted path response, max hops exceeded",
                         "dest=" + to_string(d) + " hops=128 max_hops=127"}),
              1u)
        << log.dump();
    EXPECT_TRUE(e.outgoing_announce_times.empty());
    EXPECT_EQ(e.announce_table.get(d)->retries, 1);
    ASSERT_TRUE(e.announce_table.contains(broken));
    EXPECT_EQ(e.announce_table.get(broken)->retries, 1);
  }
  {  // Hop count 0 (an own announce) keeps the header it was received with.
    TransportEngine e(settings(true));
    e.announce_airtime[1] = AnnounceAirtime{{}, 0, 1200, 2};
    e.announce_table.insert(d, due_entry(raw, 0, 0));
    emit_announce(e, 0);
    ASSERT_EQ(e.action_queue.size(), 1u);
    EXPECT_EQ(hex(std::get<Broadcast>(e.action_queue[0]).frame), hex(raw));
    EXPECT_EQ(events_of<AnnounceTransmitted>(e)[0].occasion, AnnounceOccasion::Local);
  }
}

TEST(TransportEmission, PerInterfaceAirtimeCapAndQueue) {
  const auto first = announce_frame(0x64, kT);
  const auto other = announce_frame(0x65, kT);
  const auto newer_other = announce_frame(0x65, kT + 5, 2);
  auto s = settings(true);
  s.announce_queue_max = 2;
  TransportEngine e(s);
  e.interface_names = {{1, "in"}, {2, "lora"}, {3, "eth"}, {4, "ap"}};
  e.interface_modes[4] = InterfaceMode::AccessPoint;
  e.announce_airtime[2] = AnnounceAirtime{{}, 0, 1200, 2};
  auto now = drive_clock(e, 1000);
  e.announce_table.insert(dest_of(first), due_entry(first, 2, 1000));
  TraceLog log;
  emit_announce(e, 1000);
  // Capped lora sends now (transit); eth uncapped; the access point is suppressed; and the
  // inbound interface gets it too (only the history skips it).
  ASSERT_EQ(e.action_queue.size(), 3u);
  EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).interface, 2u);
  const std::size_t len = std::get<SendOnInterface>(e.action_queue[0]).frame.size();
  EXPECT_EQ(e.announce_airtime[2].next_announce_at, 1000 + len * 8000 / 24);
  const auto tx = events_of<AnnounceTransmitted>(e);
  ASSERT_EQ(tx.size(), 3u);
  EXPECT_EQ(tx[0].occasion, AnnounceOccasion::Transit);
  EXPECT_EQ(tx[1].occasion, AnnounceOccasion::Uncapped);
  EXPECT_EQ(
      log.count({"event=ANN_TX_SUPPRESSED", "iface=ap suppressed=true reason=interface_mode"}), 1u)
      << log.dump();

  // Within the wait: queued under airtime_cap; a newer copy replaces it; the queue is then full.
  e.action_queue.clear();
  *now = 2000;
  e.announce_table.insert(dest_of(other), due_entry(other, 2, 2000));
  emit_announce(e, 2000);
  ASSERT_EQ(e.announce_airtime[2].announce_queue.size(), 1u);
  EXPECT_EQ(e.announce_airtime[2].announce_queue[0].emitted_at, kT);
  e.announce_table.insert(dest_of(other), due_entry(newer_other, 2, 2000));
  emit_announce(e, 2000);
  EXPECT_EQ(e.announce_airtime[2].announce_queue[0].emitted_at, kT + 5);
  e.announce_table.insert(dest_of(first), due_entry(first, 2, 2000));
  emit_announce(e, 2000);
  EXPECT_EQ(e.announce_airtime[2].announce_queue.size(), 2u);
  log.clear();
  const auto third = announce_frame(0x68, kT);
  e.announce_table.insert(dest_of(third), due_entry(third, 2, 2000));
  emit_announce(e, 2000);
  EXPECT_EQ(log.count({"iface=lora suppressed=true reason=queue_full"}), 1u) << log.dump();
  EXPECT_EQ(e.announce_airtime[2].announce_queue.size(), 2u);
}

// The airtime rule on a 167-byte frame at 1200 bit/s with the default 2 % share: the next
// announce may go 55,666 ms later; until then it waits in the queue, where an older or equal
// copy never replaces a newer one. A share below one bit per second never delays.
TEST(TransportEmission, AirtimeWaitOfA167ByteFrame) {
  // A frame that unpacks as a packet but not as an announce: queued with emitted_at 0.
  const auto raw = [](const std::string& d, std::uint8_t fill) {
    std::vector<std::uint8_t> f = unhex("0100" + d + "00");
    f.resize(19 + 132, fill);
    return f;
  };
  const std::string d1 = "11111111111111111111111111111111";
  const std::string d2 = "22222222222222222222222222222222";
  auto s = settings(true);
  s.announce_queue_max = 4;
  TransportEngine e(s);
  e.interface_names = {{2, "lora"}};
  e.announce_airtime[2] = AnnounceAirtime{{}, 0, 1200, 2};
  auto now = drive_clock(e, 1000);
  e.announce_table.insert(dest(d1), due_entry(raw(d1, 1), 2, 1000));
  emit_announce(e, 1000);
  ASSERT_EQ(e.action_queue.size(), 1u);
  EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).frame.size(), 167u);
  EXPECT_EQ(e.announce_airtime[2].next_announce_at, 1000u + 55'666u);
  e.announce_table.remove(dest(d1));  // its retry is not what this looks at

  *now = 1000 + 55'665;
  e.action_queue.clear();
  e.announce_table.insert(dest(d2), due_entry(raw(d2, 2), 2, *now));
  TraceLog log;
  emit_announce(e, *now);
  EXPECT_TRUE(e.action_queue.empty());
  ASSERT_EQ(e.announce_airtime[2].announce_queue.size(), 1u);
  EXPECT_EQ(e.announce_airtime[2].announce_queue[0].emitted_at, 0u);
  EXPECT_EQ(log.count({"event=ANN_TX_SUPPRESSED", "iface=lora suppressed=true reason=airtime_cap"}),
            1u)
      << log.dump();
  // Another copy with an equal emission time leaves the queued one as it was.
  e.announce_table.insert(dest(d2), due_entry(raw(d2, 3), 2, *now));
  emit_announce(e, *now);
  ASSERT_EQ(e.announce_airtime[2].announce_queue.size(), 1u);
  EXPECT_EQ(e.announce_airtime[2].announce_queue[0].frame.back(), 2u);

  *now = 1000 + 55'666;
  const std::string d3 = "33333333333333333333333333333333";
  e.announce_table.insert(dest(d3), due_entry(raw(d3, 4), 2, *now));
  emit_announce(e, *now);
  ASSERT_EQ(e.action_queue.size(), 1u);
  EXPECT_EQ(e.announce_airtime[2].next_announce_at, 1000u + 2 * 55'666u);

  // 49 bit/s at 2 %: a share under 1 bit/s, so no wait at all.
  TransportEngine slow(s);
  slow.interface_names = {{2, "slow"}};
  slow.announce_airtime[2] = AnnounceAirtime{{}, 0, 49, 2};
  drive_clock(slow, 700);
  for (const std::string& d : {d1, d2}) {
    slow.announce_table.insert(dest(d), due_entry(raw(d, 5), 2, 700));
    emit_announce(slow, 700);
  }
  EXPECT_EQ(slow.action_queue.size(), 2u);
  EXPECT_EQ(slow.announce_airtime[2].next_announce_at, 700u);
}

// The interface mode rule for announces: which interfaces an announce of a local or another
// destination skips, by the interface's mode and transit flag and by where the path came from.
TEST(TransportEmission, AnnounceSkipListByModeTransitAndPath) {
  // Interfaces: 1 Full, 2 Access Point, 3 Roaming, 4 Boundary, 5 Gateway, 6 Point-to-Point,
  // 7 Full but no-transit, 8 no entry at all. The path of the destination arrives on `path_on`.
  struct Case {
    const char* name;
    bool local;
    std::optional<InterfaceId> path_on;
    std::vector<InterfaceId> skipped;
  };
  const std::vector<Case> cases = {
      {"local destination", true, std::nullopt, {2}},
      {"local destination, path anywhere", true, 3, {2}},
      {"other destination without a path", false, std::nullopt, {2, 3, 4, 7}},
      {"path from a full interface", false, 1, {2, 7}},
      {"path from a roaming interface", false, 3, {2, 3, 4, 7}},
      {"path from a boundary interface", false, 4, {2, 3, 7}},
      {"path from a gateway interface", false, 5, {2, 7}},
      {"path from a no-transit interface", false, 7, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings(true));
    e.interface_modes = {{2, InterfaceMode::AccessPoint},
                         {3, InterfaceMode::Roaming},
                         {4, InterfaceMode::Boundary},
                         {5, InterfaceMode::Gateway},
                         {6, InterfaceMode::PointToPoint}};
    e.interface_transit[1] = true;
    e.interface_transit[7] = false;
    if (c.path_on) {
      PathEntry p;
      p.interface = *c.path_on;
      p.hops = 2;
      e.path_table.insert(dest(kDest), p);
    }
    EXPECT_EQ(announce_skip_list(e, dest(kDest), c.local), c.skipped) << c.name;
  }
}

TEST(TransportEmission, StashKeepsTheOrdinaryAnnounceAcrossPathResponses) {
  const auto raw = announce_frame(0x66, kT);
  const DestinationHash d = dest_of(raw);
  TransportEngine e(settings(true));
  stash_announce_entry(e, d);  // nothing in the table: nothing stashed
  EXPECT_TRUE(e.announce_stash.empty());
  AnnounceEntry ordinary = due_entry(raw, 2, 5000);
  e.announce_table.insert(d, ordinary);
  stash_announce_entry(e, d);
  AnnounceEntry response = due_entry(raw, 2, 0);
  response.block_rebroadcasts = true;
  response.attached_interface = 3;
  response.retries = 1;
  e.announce_table.insert(d, response);
  stash_announce_entry(e, d);  // a second request: the ordinary entry stays stashed
  ASSERT_TRUE(e.announce_stash.contains(d));
  EXPECT_FALSE(e.announce_stash[d].block_rebroadcasts);
  emit_announce(e, 0);  // the path response goes; the ordinary entry comes back
  ASSERT_EQ(e.action_queue.size(), 1u);
  EXPECT_EQ(std::get<SendOnInterface>(e.action_queue[0]).interface, 3u);
  ASSERT_TRUE(e.announce_table.contains(d));
  EXPECT_FALSE(e.announce_table.get(d)->block_rebroadcasts);
  EXPECT_EQ(*e.announce_table.get(d)->retransmit_timeout, 5000u);
  // A stashed path response is replaced by whatever is stashed next.
  e.announce_stash[d] = response;
  e.announce_table.insert(d, response);
  stash_announce_entry(e, d);
  EXPECT_TRUE(e.announce_stash[d].block_rebroadcasts);
}

TEST(TransportEmission, RingOfTransmissionsKeeps48) {
  TransportEngine e(settings());
  auto now = drive_clock(e);
  for (std::uint64_t i = 0; i < 49; ++i) {
    *now = i;
    record_announce_transmission(e, 5);
  }
  EXPECT_EQ(e.outgoing_announce_times[5].size(), 48u);
  EXPECT_EQ(e.outgoing_announce_times[5].front(), 1u);
}

// A announces; the transport engine T learns the path and rebroadcasts the announce; C learns
// a two-hop path through T (PathFound), then sends data that crosses T by its path table.
TEST(TransportMesh, ThreeEnginesAnnounceRebroadcastAndData) {
  const std::string t_id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  TransportEngine a = engine_named("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false);
  TransportEngine t = engine_named(t_id, true);
  TransportEngine c = engine_named("cccccccccccccccccccccccccccccccc", false);
  t.interface_names = {{1, "to-a"}, {2, "to-c"}};
  auto t_now = drive_clock(t, 0);
  const auto own = announce_frame(0x67, kT);
  const DestinationHash d = dest_of(own);
  a.local_destinations.insert(d.bytes);

  Air air;
  Wire a1(1, &t, 1, &air), t1(1, &a, 1, &air), t2(2, &c, 1, &air), c1(1, &t, 2, &air);
  std::map<TransportEngine*, std::vector<DispatchInterface*>> wires{
      {&a, {&a1}}, {&t, {&t1, &t2}}, {&c, {&c1}}};

  broadcast_packet(a, own);
  run_air(wires, air);
  ASSERT_EQ(events_of<PathFound>(t).size(), 1u);
  EXPECT_TRUE(events_of<PathFound>(c).empty());  // nothing reaches C until T's pass sends it

  const std::uint64_t due = *t.announce_table.get(d)->retransmit_timeout;
  *t_now = due;
  emit_announce(t, due);
  run_air(wires, air);
  const auto found = events_of<PathFound>(c);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].hops, 2);
  EXPECT_EQ(c.path_table.get(d)->next_hop, h16(t_id));
  EXPECT_EQ(c.path_table.get(d)->interface, 1u);
  // A hears T's rebroadcast of its own announce: an echo, nothing counted.
  EXPECT_EQ(a.drops_total, 0u);

  const auto data = frame("00", "00", "", to_string(d), "00", kBody);
  ASSERT_TRUE(send_to_destination(c, d, data).ok());
  run_air(wires, air);
  EXPECT_EQ(t.packets_forwarded, 2u);  // the rebroadcast and the data packet
  const auto delivered = events_of<ProofCandidate>(a);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].packet_hash, full_packet_hash(data));
}

}  // namespace
}  // namespace bravindle
