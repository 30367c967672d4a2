// Announces of the node's own destinations: on demand on every interface, and again on an
// interface that has come up, where only destinations that announced before are announced
// afresh and local clients' cached announces go out byte for byte.

#include <gtest/gtest.h>

#include <algorithm>

#include "bravindle/core/node.hpp"
#include "fenra/base/log.hpp"
#include "transport_fixtures.hpp"

namespace bravindle::test {
namespace {

Destination local(std::uint8_t seed, const std::string& aspect) {
  std::vector<std::uint8_t> key(64, seed);
  auto identity = Identity::from_private_key(key).value();
  return Destination::create(identity, Direction::In, DestinationType::Single, "fenra",
                             std::vector<std::string>{aspect})
      .value();
}

DestinationHash add(StdNodeCore& core, Destination d) {
  const DestinationHash h = d.hash;
  register_destination(core, std::move(d));
  return h;
}

std::vector<std::uint8_t> packed_announce(Destination& d, std::uint64_t emission) {
  auto packet = build_announce(d, secure_random, 0, emission).value();
  std::vector<std::uint8_t> out(500);
  out.resize(pack_packet(packet, out).value());
  return out;
}

TEST(AnnounceDestination, GoesOnEveryInterfaceAndIsCached) {
  StdNodeCore core;
  const DestinationHash unknown{{9}};
  const auto missing = announce_destination(core, unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Destination not registered on this node");
  EXPECT_TRUE(on_packet_received(core).actions.empty()) << "nothing was queued";

  const DestinationHash h = add(core, local(0x41, "one"));
  const std::vector<std::uint8_t> data{0xC0, 0xFF, 0xEE};
  const auto out = announce_destination(core, h, std::span<const std::uint8_t>(data));
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->actions.size(), 1u);
  const auto& sent = std::get<Broadcast>(out->actions[0]);
  EXPECT_FALSE(sent.exclude.has_value());
  const auto* cached = core.transport.announce_cache.get(h);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, sent.frame);
  const auto parsed = parse_announce(unpack_packet(sent.frame).value()).value();
  EXPECT_EQ(parsed.destination_hash, h);
  EXPECT_EQ(std::vector<std::uint8_t>(parsed.app_data.begin(), parsed.app_data.end()), data);
}

TEST(AnnounceDestination, RecordsItsOwnDozizozAndClearsTheUnsavedMark) {
  StdNodeCore core;
  Destination d = local(0x42, "dz");
  ASSERT_FALSE(enable_dozizozs(d, false).has_value());
  const auto clock = drive_clock(core.transport, d.dozizoz_interval_ms);  // a rotation is due
  const DestinationHash h = add(core, std::move(d));
  ASSERT_TRUE(announce_destination(core, h).ok());
  EXPECT_EQ(core.transport.known_dozizozs.get(h)->received_at, *clock);
  const Destination& after = core.destinations.at(h);
  ASSERT_FALSE(after.dozizozs.empty());
  const auto* known = core.transport.known_dozizozs.get(h);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->public_key, after.dozizozs.front().public_key);
  EXPECT_FALSE(after.dozizozs_dirty);
  ASSERT_NE(core.transport.dest_dozizoz_keys.get(h), nullptr);
  EXPECT_EQ(*core.transport.dest_dozizoz_keys.get(h), serialize_dozizozs(after).value());

  // Nothing to store: the mark is cleared all the same.
  const DestinationHash plain = add(core, local(0x43, "plain"));
  core.destinations.at(plain).dozizozs_dirty = true;
  ASSERT_TRUE(announce_destination(core, plain).ok());
  EXPECT_FALSE(core.destinations.at(plain).dozizozs_dirty);
  EXPECT_EQ(core.transport.dest_dozizoz_keys.get(plain), nullptr);
}

TEST(ReannounceOnInterface, OnlyEarlierAnnouncersAndCachedClientAnnouncesOnThatInterface) {
  StdNodeCore core;
  TraceLog log;
  const DestinationHash announced = add(core, local(0x51, "announced"));
  const DestinationHash silent = add(core, local(0x52, "silent"));
  Destination e = local(0x53, "explicit");
  e.explicit_hash = true;
  const DestinationHash expl = add(core, std::move(e));
  const DestinationHash excluded = add(core, local(0x54, "excluded"));
  ASSERT_TRUE(announce_destination(core, announced).ok());
  ASSERT_TRUE(announce_destination(core, excluded).ok());
  core.transport.announce_cache.insert(expl, std::vector<std::uint8_t>{1, 2, 3});
  core.announce_predicate = [&](const DestinationHash& d) { return d == excluded; };
  const std::vector<std::uint8_t> first_announce = *core.transport.announce_cache.get(announced);

  // Local clients' destinations: one with its cached announce, one without, and one that is
  // also a local destination (announced by the first list, not re-sent from the cache).
  Destination client = local(0x61, "client");
  const DestinationHash c = client.hash;
  const std::vector<std::uint8_t> client_bytes = packed_announce(client, 1'700'000'000);
  core.transport.announce_cache.insert(c, client_bytes);
  core.transport.local_client_dest_map.insert(c, 7);
  core.transport.local_client_dest_map.insert(DestinationHash{{0x01}}, 7);
  core.transport.local_client_dest_map.insert(announced, 7);
  core.transport.local_client_dest_map.insert(excluded, 7);

  const std::uint64_t sent_before = core.transport.packet_tx_count;
  const auto out = reannounce_on_interface(core, 3);
  ASSERT_EQ(out.actions.size(), 2u);
  std::vector<std::vector<std::uint8_t>> frames;
  for (const auto& a : out.actions) {
    const auto& s = std::get<SendOnInterface>(a);
    EXPECT_EQ(s.interface, 3u);
    frames.push_back(s.frame);
  }
  const auto fresh = parse_announce(unpack_packet(frames[0]).value()).value();
  EXPECT_EQ(fresh.destination_hash, announced);
  EXPECT_NE(frames[0], first_announce) << "built afresh";
  EXPECT_EQ(*core.transport.announce_cache.get(announced), frames[0]);
  EXPECT_EQ(frames[1], client_bytes) << "a local client's announce goes out unchanged";
  EXPECT_EQ(core.transport.packet_tx_count, sent_before + 2);
  for (const auto& f : frames) EXPECT_TRUE(is_known_packet(core.transport, full_packet_hash(f)));
  EXPECT_FALSE(core.transport.announce_cache.contains(silent));
  EXPECT_EQ(log.count({"Failed to re-announce"}), 0u) << log.dump();
  EXPECT_EQ(log.count({"DEBUG bravindle_core::node: Re-announcing cached local-client dest <" +
                       to_hex(c.bytes) + "> on interface recovery"}),
            1u)
      << log.dump();
  EXPECT_EQ(log.count({"Re-announcing cached local-client dest"}), 1u);
}

TEST(ReannounceOnInterface, ADestinationThatNoLongerBuildsIsLoggedAndTheRestStillGo) {
  StdNodeCore core;
  TraceLog log;
  const DestinationHash a = add(core, local(0x71, "a"));
  const DestinationHash b = add(core, local(0x72, "b"));
  ASSERT_TRUE(announce_destination(core, a).ok());
  ASSERT_TRUE(announce_destination(core, b).ok());
  core.destinations.at(a).identity =
      Identity::from_public_key(core.destinations.at(a).identity->public_key())
          .value();  // signing key gone
  const auto out = reannounce_on_interface(core, 2);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(parse_announce(unpack_packet(std::get<SendOnInterface>(out.actions[0]).frame).value())
                .value()
                .destination_hash,
            b);
  EXPECT_EQ(log.count({"WARN bravindle_core::node: Failed to re-announce <" + to_hex(a.bytes) +
                       "> on new interface: "}),
            1u)
      << log.dump();
}


// Peer-up passes: spaced per peer over a fixed table, withheld without a trusted clock, aimed
// at the peer that came up, and reported once per pass with the number sent.
Hash16 peer_key(std::uint8_t n) {
  Hash16 k{};
  k[0] = 0xAB;
  k[3] = n;
  return k;
}

std::size_t sent_count(const NodeOutput& out) { return out.actions.size(); }

TEST(AnnounceOnPeerUp, SpacingIsPerPeerAndMeasuredFromTheLastGrantedPass) {
  StdNodeCore core;
  const DestinationHash h = add(core, local(0x91, "peerup"));
  ASSERT_TRUE(announce_destination(core, h).ok());
  (void)on_packet_received(core);
  struct Case {
    const char* name;
    std::uint64_t first, second;
    bool second_sends;
  };
  const Case cases[] = {
      {"899,999 ms apart", 1'000, 900'999, false},
      {"900,000 ms apart", 1'000, 901'000, true},
      {"clock went backwards", 5'000'000, 4'000'000, false},
  };
  for (const auto& c : cases) {
    PeerAnnounceLimiter limiter;
    TraceLog log;
    const auto first = announce_on_peer_up(core, limiter, 4, peer_key(1), c.first, true);
    ASSERT_EQ(sent_count(first), 1u) << c.name;
    const auto& s = std::get<SendOnInterface>(first.actions[0]);
    EXPECT_EQ(s.interface, 4u) << c.name;
    EXPECT_EQ(s.via_peer, peer_key(1)) << "aimed at the peer that came up";
    EXPECT_EQ(*core.transport.announce_cache.get(h), s.frame);
    const auto second = announce_on_peer_up(core, limiter, 4, peer_key(1), c.second, true);
    EXPECT_EQ(sent_count(second), c.second_sends ? 1u : 0u) << c.name;
    EXPECT_TRUE(second.events.empty()) << c.name;
    EXPECT_EQ(log.count({"INFO bravindle_std::driver", "event=ANNOUNCE_TX", "reason=peer-up",
                         "peer=ab000001", "iface=", "count=1"}),
              c.second_sends ? 2u : 1u)
        << c.name << "\n"
        << log.dump();
    EXPECT_EQ(log.count({"DEBUG bravindle_std::driver", "event=ANNOUNCE_WITHHELD",
                         "reason=rate-limited", "peer=ab000001"}),
              c.second_sends ? 0u : 1u)
        << c.name << "\n"
        << log.dump();
    // Another peer is not held back by the first one's pass.
    EXPECT_EQ(sent_count(announce_on_peer_up(core, limiter, 4, peer_key(2), c.second, true)), 1u);
  }
}

TEST(AnnounceOnPeerUp, WithoutATrustedClockNothingIsSentAndNoSlotIsTaken) {
  StdNodeCore core;
  const DestinationHash h = add(core, local(0x92, "noclock"));
  ASSERT_TRUE(announce_destination(core, h).ok());
  (void)on_packet_received(core);
  const std::vector<std::uint8_t> cached = *core.transport.announce_cache.get(h);
  const std::uint64_t sent_before = core.transport.packet_tx_count;
  PeerAnnounceLimiter limiter;
  TraceLog log;
  const auto withheld = announce_on_peer_up(core, limiter, 1, peer_key(7), 10'000, false);
  EXPECT_TRUE(withheld.actions.empty());
  EXPECT_TRUE(withheld.events.empty());
  EXPECT_EQ(*core.transport.announce_cache.get(h), cached) << "the core is untouched";
  EXPECT_EQ(core.transport.packet_tx_count, sent_before);
  for (const auto& slot : limiter.slots) EXPECT_FALSE(slot.used);
  EXPECT_EQ(log.count({"event=ANNOUNCE_WITHHELD", "reason=no-clock", "peer=ab000007"}), 1u)
      << log.dump();
  EXPECT_EQ(log.count({"ANNOUNCE_TX"}), 0u);
  EXPECT_EQ(sent_count(announce_on_peer_up(core, limiter, 1, peer_key(7), 10'001, true)), 1u)
      << "a good clock sends at once";
}

TEST(AnnounceOnPeerUp, AFullTableEvictsAStaleSlotElseTheLeastRecentlyGranted) {
  StdNodeCore core;  // nothing to announce: passes still take their slots
  TraceLog log;
  struct Case {
    const char* name;
    std::uint64_t stale_at;  // the grant time of slot 5; every other slot is granted at 1,000,000
    std::uint64_t now;
    std::size_t evicted;
  };
  const Case cases[] = {
      {"a slot at least 900,000 ms old goes first", 0, 1'000'000 + 899'999, 5},
      {"no stale slot: the oldest grant", 999'999, 1'000'000 + 100, 5},
      {"no stale slot, equal grants: the lowest slot", 1'000'000, 1'000'000 + 100, 0},
  };
  for (const auto& c : cases) {
    PeerAnnounceLimiter limiter;
    for (std::uint8_t i = 0; i < 32; ++i) {
      const auto out = announce_on_peer_up(core, limiter, 1, peer_key(i),
                                           i == 5 ? c.stale_at : 1'000'000, true);
      EXPECT_TRUE(out.actions.empty());
    }
    (void)announce_on_peer_up(core, limiter, 1, peer_key(40), c.now, true);
    EXPECT_EQ(limiter.slots[c.evicted].peer, peer_key(40)) << c.name;
    EXPECT_EQ(limiter.slots[c.evicted].last, c.now) << c.name;
    log.clear();
    (void)announce_on_peer_up(core, limiter, 1, peer_key(static_cast<std::uint8_t>(c.evicted)),
                              c.now, true);
    EXPECT_EQ(log.count({"ANNOUNCE_WITHHELD"}), 0u) << c.name << ": the evicted peer is free";
  }
  EXPECT_EQ(log.count({"ANNOUNCE_TX"}), 0u) << "nothing was ever sent";
}

TEST(AnnounceOnPeerUp, CountsFreshAndCachedClientAnnouncesOnce) {
  StdNodeCore core;
  TraceLog log;
  const DestinationHash a = add(core, local(0x93, "a"));
  ASSERT_TRUE(announce_destination(core, a).ok());
  Destination client = local(0x94, "client");
  const std::vector<std::uint8_t> client_bytes = packed_announce(client, 1'700'000'000);
  core.transport.announce_cache.insert(client.hash, client_bytes);
  core.transport.local_client_dest_map.insert(client.hash, 7);
  core.transport.local_client_dest_map.insert(a, 7);  // also local: sent once, built afresh
  // A destination that announced once but can no longer build warns on every pass.
  const DestinationHash broken = add(core, local(0x95, "broken"));
  ASSERT_TRUE(announce_destination(core, broken).ok());
  core.destinations.at(broken).identity =
      Identity::from_public_key(core.destinations.at(broken).identity->public_key()).value();
  (void)on_packet_received(core);
  PeerAnnounceLimiter limiter;
  for (std::uint64_t pass = 0; pass < 2; ++pass) {
    const auto out = announce_on_peer_up(core, limiter, 6, peer_key(pass == 0 ? 1 : 2), 0, true);
    ASSERT_EQ(out.actions.size(), 2u);
    EXPECT_EQ(std::get<SendOnInterface>(out.actions[1]).frame, client_bytes);
  }
  EXPECT_EQ(log.count({"event=ANNOUNCE_TX", "count=2"}), 2u) << log.dump();
  EXPECT_EQ(log.count({"Failed to re-announce <" + to_hex(broken.bytes) + ">"}), 2u);
}

// Answers for local destinations: a path request gets a fresh announce in the announce table,
// setting aside the announce that was pending there; PROVE_ALL proves on the arriving
// interface or says why it could not.
TEST(LocalPathResponse, SetsTheDestinationsPendingAnnounceAsideAndTakesItsPlace) {
  StdNodeCore core;
  const auto clock = drive_clock(core.transport, 50'000);
  const DestinationHash h = add(core, local(0x81, "answers"));
  AnnounceEntry pending;
  pending.raw = {0xAA, 0xBB};
  pending.retransmit_timeout = 99'000;
  core.transport.announce_table.insert(h, pending);
  core.transport.event_queue.emplace_back(LocalPathRequest{h, 5});
  const auto out = on_packet_received(core);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::PathRequestReceived>(out.events[0]));
  const auto stashed = core.transport.announce_stash.find(h);
  ASSERT_NE(stashed, core.transport.announce_stash.end()) << "the pending announce is kept";
  EXPECT_EQ(stashed->second.raw, pending.raw);
  const AnnounceEntry* response = core.transport.announce_table.get(h);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->retransmit_timeout, core.now_ms() + 400);
  EXPECT_EQ(response->attached_interface, std::optional<InterfaceId>(5));
  EXPECT_EQ(response->raw, *core.transport.announce_cache.get(h));

  // Explicit-hash destinations stay silent and write nothing.
  Destination e = local(0x82, "explicit");
  e.explicit_hash = true;
  const DestinationHash x = add(core, std::move(e));
  core.transport.event_queue.emplace_back(LocalPathRequest{x, 5});
  (void)on_packet_received(core);
  EXPECT_FALSE(core.transport.announce_table.contains(x));
  EXPECT_FALSE(core.transport.announce_cache.contains(x));
}

TEST(LocalProofs, ProveAllWithoutAPrivateKeySaysWhy) {
  StdNodeCore core;
  TraceLog log;
  Destination d = local(0x83, "proofs");
  d.proof_strategy = kProveAll;
  d.identity = Identity::from_public_key(d.identity->public_key()).value();
  const DestinationHash h = add(core, std::move(d));
  core.transport.event_queue.emplace_back(ProofCandidate{Hash32{1}, h, 2, std::nullopt});
  EXPECT_TRUE(on_packet_received(core).actions.empty());
  EXPECT_EQ(log.count({"WARN bravindle_core::node: failed to send auto-proof for PROVE_ALL: no "
                       "path to destination"}),
            1u)
      << log.dump();
}

TEST(LocalProofs, AValidProofMarksItsReceiptProvedAndKeepsIt) {
  StdNodeCore core;
  Destination d = local(0x84, "receipts");
  const Identity signer = *d.identity;
  const DestinationHash h = add(core, std::move(d));
  const Hash32 packet_hash{7, 7, 7};
  Hash16 key{};
  std::copy_n(packet_hash.begin(), 16, key.begin());
  Receipt r;
  r.packet_hash = packet_hash;
  r.destination_hash = h;
  core.transport.receipts.insert(key, r);
  ReceiptProof proof{{}, key, h, packet_hash};
  std::copy(packet_hash.begin(), packet_hash.end(), proof.proof.begin());
  const auto signature = signer.sign(packet_hash).value();
  std::copy(signature.begin(), signature.end(), proof.proof.begin() + 32);
  for (int round = 0; round < 2; ++round) {
    core.transport.event_queue.emplace_back(proof);
    const auto out = on_packet_received(core);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<node_event::PacketDeliveryConfirmed>(out.events[0]));
    ASSERT_NE(core.transport.receipts.get(key), nullptr);
    EXPECT_TRUE(core.transport.receipts.get(key)->concluded);
  }
  // Gone receipt: still confirmed. A forged signature: InvalidProof.
  core.transport.receipts.remove(key);
  core.transport.event_queue.emplace_back(proof);
  EXPECT_TRUE(std::holds_alternative<node_event::PacketDeliveryConfirmed>(
      on_packet_received(core).events.at(0)));
  proof.proof[40] ^= 0x01;
  core.transport.event_queue.emplace_back(proof);
  const auto failed = on_packet_received(core).events.at(0);
  ASSERT_TRUE(std::holds_alternative<node_event::DeliveryFailed>(failed));
  EXPECT_EQ(std::get<node_event::DeliveryFailed>(failed).error, DeliveryError::InvalidProof);
}

// Only inbound destinations take packets for the node; a registration under a hash held by a
// different destination replaces it, and says so.
TEST(RegisterDestination, InboundOnlyAndAReplacedStrangerIsNamed) {
  namespace log = fenra::base::log;
  StdNodeCore core;
  Destination a = local(1, "alpha");
  const DestinationHash h = a.hash;
  Destination same = local(1, "alpha");
  Destination stranger = local(2, "beta");
  stranger.hash = h;
  auto peer = Identity::from_private_key(std::vector<std::uint8_t>(64, 3)).value();
  Destination out = Destination::create(peer, Direction::Out, DestinationType::Single, "fenra",
                                        std::vector<std::string>{"out"})
                        .value();
  const DestinationHash out_hash = out.hash;
  const std::string warning = "register_destination replaces a different destination under <" +
                              to_hex(h.bytes) +
                              "> (explicit-hash collision or misuse; last registration wins)";
  struct Case {
    const char* name;
    Destination* destination;
    bool warned;
  };
  const Case cases[] = {
      {"first", &a, false},
      {"the same again", &same, false},
      {"a different one under the hash", &stranger, true},
      {"an outbound one", &out, false},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    register_destination(core, std::move(*c.destination));
    const auto lines = capture.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(warning) != std::string::npos;
    });
    EXPECT_EQ(warned, c.warned) << c.name;
  }
  EXPECT_EQ(core.destinations.at(h).name_hash, destination_name_digest("fenra", std::vector<std::string>{"beta"}));
  EXPECT_TRUE(core.transport.local_destinations.contains(h.bytes));
  EXPECT_TRUE(core.destinations.contains(out_hash));
  EXPECT_FALSE(core.transport.local_destinations.contains(out_hash.bytes));
}

}  // namespace
}  // namespace bravindle::test
