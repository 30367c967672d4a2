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
