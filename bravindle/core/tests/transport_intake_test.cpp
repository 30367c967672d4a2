// The intake of received frames: every drop reason it raises, the hop count, the duplicate
// filter and its exemptions, and frames that must give an error rather than a crash.

#include <gtest/gtest.h>

#include "bravindle/core/transport.hpp"
#include "transport_fixtures.hpp"

namespace bravindle {
namespace {

using namespace bravindle::test;

constexpr InterfaceId kIfaceA = 1;
constexpr InterfaceId kIfaceIfac = 2;

IfacConfig ifac(const char* pass) {
  const std::string name = "mesh";
  const std::string p = pass;
  return IfacConfig::create(fenra::crypto::test::bytes_of(name), fenra::crypto::test::bytes_of(p),
                            8)
      .value();
}

const std::vector<std::uint8_t> kData = frame("00", "00", "", kDest, "00", kBody);

struct DropCase {
  const char* name;
  InterfaceId iface;
  std::vector<std::uint8_t> frame;
  bool local_destination;  // the destination is registered on this node
  DropReason reason;
  std::vector<std::string> trace;  // pieces of the line that must be traced
};

// One crafted frame per drop reason the intake raises; each is counted once under its reason
// and traced with its words.
TEST(TransportIntake, EveryIntakeDropReasonIsCountedAndTraced) {
  const auto foreign_ifac = ifac_apply(ifac("other"), kData).value();
  const std::vector<DropCase> cases = {
      {"ifac code that does not verify",
       kIfaceIfac,
       foreign_ifac,
       false,
       DropReason::Ifac,
       {"TRACE bravindle_core::transport: Dropping packet: IFAC verification failed on iface "
        "iface:2"}},
      {"ifac flag on a plain interface",
       kIfaceA,
       frame("80", "00", "", kDest, "00", kBody),
       false,
       DropReason::Ifac,
       {"Dropping IFAC-tagged packet on non-IFAC iface radio-a"}},
      {"transport id of another node",
       kIfaceA,
       frame("50", "00", kOtherId, kDest, "00", kBody),
       false,
       DropReason::OverheardTransportId,
       {"Dropped packet for <" + kDest + "> on radio-a, transport ID mismatch: transport_id=<" +
        kOtherId + "> expected=<" + kOwnId + ">"}},
      {"transport id of another node, local destination",
       kIfaceA,
       frame("50", "00", kOtherId, kDest, "00", kBody),
       true,
       DropReason::OverheardTransportId,
       {"event=PKT_LOCAL_DROP dst=" + kDest + " iface=radio-a type=Data hops=1 transport_id=" +
        kOtherId + " expected=" + kOwnId + " reason=overheard-transport-id"}},
      {"plain announce",
       kIfaceA,
       frame("09", "00", "", kDest, "00", kBody),
       false,
       DropReason::InvalidAnnounce,
       {"Dropped invalid PLAIN/GROUP announce for <" + kDest + "> on radio-a", "event=PKT_DROP",
        "reason=invalid-announce"}},
      {"group data two hops",
       kIfaceA,
       frame("04", "01", "", kDest, "00", kBody),
       false,
       DropReason::PlainGroupMultihop,
       {"Dropped PLAIN/GROUP packet for <" + kDest + "> on radio-a, hops=2, not direct"}},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings());
    e.interface_names[kIfaceA] = "radio-a";
    e.interface_ifac.emplace(kIfaceIfac, ifac("right"));
    if (c.local_destination) e.local_destinations.insert(h16(kDest));
    TraceLog log;
    ASSERT_TRUE(feed(e, c.iface, c.frame).ok()) << c.name;
    EXPECT_EQ(e.drops_total, 1u) << c.name;
    EXPECT_EQ(drops(e, c.reason), 1u) << c.name;
    for (const auto& piece : c.trace)
      EXPECT_EQ(log.count({piece}), 1u) << c.name << "\n" << log.dump();
    EXPECT_TRUE(e.event_queue.empty() && e.action_queue.empty()) << c.name;
    if (c.reason == DropReason::Ifac) {
      EXPECT_EQ(log.count({"PKT_RX"}), 0u) << c.name;
    }
  }

  // The duplicate: the second copy of a data packet.
  TransportEngine e(settings());
  TraceLog log;
  ASSERT_TRUE(feed(e, kIfaceA, kData).ok());
  EXPECT_EQ(e.drops_total, 0u);
  ASSERT_TRUE(feed(e, kIfaceA, kData).ok());
  EXPECT_EQ(drops(e, DropReason::Duplicate), 1u);
  EXPECT_EQ(e.drops_total, 1u);
  const std::string ph = hex(hash_prefix(full_packet_hash(kData)));
  EXPECT_EQ(log.count({"event=DEDUP_DROP ph=" + ph + " dst=" + kDest +
                       " iface=iface:1 type=Data context=None"}),
            1u)
      << log.dump();
  EXPECT_EQ(log.count({"event=PKT_DROP"}), 0u);
  EXPECT_EQ(e.frames_received, 2u);

  // The periodic summary names each counter by its word.
  log.clear();
  emit_drop_summary(e);
  EXPECT_EQ(log.count({"event=PKT_DROP_SUMMARY overheard_transport_id=0", " ifac=0", " duplicate=1",
                       " no_such_interface=0 total=1"}),
            1u)
      << log.dump();
}

TEST(TransportIntake, DropsAreCountedTheSameWithTracingOff) {
  TransportEngine e(settings());
  const auto level = fenra::base::log::level();
  fenra::base::log::set_level(fenra::base::log::Level::kInfo);
  ASSERT_TRUE(feed(e, kIfaceA, frame("80", "00", "", kDest, "00", kBody)).ok());
  ASSERT_TRUE(feed(e, kIfaceA, kData).ok());
  ASSERT_TRUE(feed(e, kIfaceA, kData).ok());
  std::optional<Hash32> known;
  ASSERT_TRUE(handle_inbound_packet(e, kIfaceA, kData, known, false).ok());
  fenra::base::log::set_level(level);
  EXPECT_FALSE(known.has_value());  // untouched without a trace hash
  EXPECT_EQ(drops(e, DropReason::Ifac), 1u);
  EXPECT_EQ(drops(e, DropReason::Duplicate), 2u);
  EXPECT_EQ(e.drops_total, 3u);
}

TEST(TransportIntake, TruncatedOversizedAndMalformedFramesNeverCrash) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool parse_error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"18 bytes", unhex("0000" + kDest), true},
      {"19-byte header1", unhex("0000" + kDest + "00"), false},
      {"34-byte header2", unhex("5000" + kOwnId + kDest), true},
      {"35-byte header2 to us", unhex("5000" + kOwnId + kDest + "00"), false},
      {"oversized", std::vector<std::uint8_t>(70000, 0x00), false},
      {"every flag bit but ifac", unhex("7f00" + kOwnId + kDest + "ff" + kBody), false},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings());
    const auto r = feed(e, kIfaceA, c.frame);
    EXPECT_EQ(!r.ok(), c.parse_error) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "packet error: packet too short") << c.name;
      EXPECT_EQ(e.drops_total, 0u) << c.name;
    }
    EXPECT_EQ(e.frames_received, 1u) << c.name;
  }
  // An IFAC interface: a truncated coded frame is a counted drop, not an error.
  TransportEngine e(settings());
  e.interface_ifac.emplace(kIfaceIfac, ifac("right"));
  for (std::size_t n = 0; n < 12; ++n) {
    ASSERT_TRUE(feed(e, kIfaceIfac, std::vector<std::uint8_t>(n, 0x80)).ok());
  }
  EXPECT_EQ(drops(e, DropReason::Ifac), 12u);
}

TEST(TransportIntake, SecondAccessCodeVerifiesDuringRotation) {
  TransportEngine e(settings());
  IfacConfig config = ifac("old");
  config.install_next(ifac("new"));
  e.interface_ifac.emplace(kIfaceIfac, config);
  e.local_destinations.insert(h16(kDest));
  std::optional<Hash32> known = Hash32{};  // stale: must be cleared once the frame changes
  const auto coded = ifac_apply(ifac("new"), kData).value();
  ASSERT_TRUE(handle_inbound_packet(e, kIfaceIfac, coded, known, true).ok());
  EXPECT_FALSE(known.has_value());
  ASSERT_EQ(e.event_queue.size(), 2u);
  const auto& delivered = std::get<DeliverLocal>(e.event_queue[0]);
  EXPECT_EQ(*delivered.packet_hash, full_packet_hash(kData));
  EXPECT_EQ(delivered.packet->hops, 1);
}

TEST(TransportIntake, HopCountAcrossLocalClientAndSharedInstanceInterfaces) {
  struct Case {
    const char* name;
    std::set<InterfaceId> clients;
    std::optional<InterfaceId> shared;
    InterfaceId iface;
    const char* received;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"ordinary, 255 stays", {}, std::nullopt, 1, "ff", 255},
      {"ordinary, counted", {}, std::nullopt, 1, "03", 4},
      {"local client, 255 becomes 254", {1}, std::nullopt, 1, "ff", 254},
      {"local client, as received", {1}, std::nullopt, 1, "03", 3},
      {"shared instance, no clients, 255 becomes 254", {}, 1, 1, "ff", 254},
      {"shared instance, no clients, as received", {}, 1, 1, "03", 3},
      {"shared instance while clients exist", {5}, 1, 1, "03", 4},
  };
  for (const auto& c : cases) {
    TransportEngine e(settings());
    e.local_client_interfaces = c.clients;
    e.shared_instance_interface = c.shared;
    e.local_destinations.insert(h16(kDest));
    ASSERT_TRUE(feed(e, c.iface, frame("00", c.received, "", kDest, "00", kBody)).ok());
    ASSERT_FALSE(e.event_queue.empty()) << c.name;
    EXPECT_EQ(std::get<DeliverLocal>(e.event_queue[0]).packet->hops, c.expected) << c.name;
  }
}

TEST(TransportIntake, DuplicateFilterExemptionsAndMemory) {
  {  // Keepalive skips the test; a data packet is accepted once.
    TransportEngine e(settings());
    e.local_destinations.insert(h16(kDest));
    const auto keepalive = frame("0c", "00", "", kDest, "fa", "ff");
    ASSERT_TRUE(feed(e, kIfaceA, keepalive).ok());
    ASSERT_TRUE(feed(e, kIfaceA, keepalive).ok());
    EXPECT_EQ(drops(e, DropReason::Duplicate), 0u);
  }
  {  // A group data packet with hop count 0 arrives as h = 1 and is accepted.
    TransportEngine e(settings());
    ASSERT_TRUE(feed(e, kIfaceA, frame("04", "00", "", kDest, "00", kBody)).ok());
    EXPECT_EQ(e.drops_total, 0u);
  }
  {  // Hash only in the previous generation: still a duplicate.
    TransportEngine e(settings());
    e.packet_cache_prev.insert(full_packet_hash(kData));
    ASSERT_TRUE(feed(e, kIfaceA, kData).ok());
    EXPECT_EQ(drops(e, DropReason::Duplicate), 1u);
  }
  {  // Traffic of a link in the link table is not remembered: a copy on another interface passes.
    TransportEngine e(settings(true));
    LinkEntry link;
    link.next_hop_interface = 1;
    link.receiving_interface = 2;
    insert_link_entry(e, LinkId{h16(kDest)}, link);
    const auto link_data = frame("0c", "00", "", kDest, "00", kBody);
    // Heard on two interfaces that are neither side of the link: nothing forwards or records it.
    ASSERT_TRUE(feed(e, 3, link_data).ok());
    ASSERT_TRUE(feed(e, 4, link_data).ok());
    EXPECT_EQ(drops(e, DropReason::Duplicate), 0u);
    EXPECT_FALSE(is_known_packet(e, full_packet_hash(link_data)));
  }
  {  // A duplicate link-request proof is traced, unless its link is one of ours.
    TransportEngine e(settings());
    TraceLog log;
    const auto proof = frame("0f", "00", "", kDest, "ff", kBody);
    e.packet_cache.insert(full_packet_hash(proof));
    ASSERT_TRUE(feed(e, kIfaceA, proof).ok());
    EXPECT_EQ(log.count({"Dropped duplicate LRPROOF for <" + kDest + "> on iface:1"}), 1u);
    EXPECT_EQ(log.count({"event=DEDUP_DROP", "context=Lrproof"}), 1u);
    e.local_destinations.insert(h16(kDest));
    ASSERT_TRUE(feed(e, kIfaceA, proof).ok());
    EXPECT_EQ(drops(e, DropReason::Duplicate), 1u);
    // The intake does not record link-request proofs; the proof handler's local delivery does.
    EXPECT_EQ(e.packet_cache_inserts, 1u);
    EXPECT_EQ(std::get<DeliverLocal>(e.event_queue.back()).destination_hash, dest(kDest));
  }
  {  // A duplicate sent to this node as next hop reports a Duplicate relay decision.
    TransportEngine e(settings(true));
    const auto relayed = frame("50", "02", kOwnId, kDest, "00", kBody);
    e.packet_cache.insert(full_packet_hash(relayed));
    ASSERT_TRUE(feed(e, kIfaceA, relayed).ok());
    ASSERT_EQ(e.event_queue.size(), 1u);
    const auto& decided = std::get<RelayDecided>(e.event_queue[0]);
    EXPECT_EQ(decided.outcome, RelayOutcome::Duplicate);
    EXPECT_FALSE(decided.interface_out.has_value());
    EXPECT_EQ(decided.hops, 3);
    EXPECT_EQ(hex(decided.packet_hash_prefix), hex(hash_prefix(full_packet_hash(relayed))));
  }
  {  // A header-2 announce naming another node's transport id is not an overheard drop: it
     // reaches announce parsing (which refuses this short payload).
    TransportEngine e(settings());
    const auto r = feed(e, kIfaceA, frame("51", "00", kOtherId, kDest, "00", kBody));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "announce error: Announce payload too short");
    EXPECT_EQ(e.drops_total, 0u);
  }
}

TEST(TransportIntake, PacketTraceFillsTheKnownHashAndRx) {
  TransportEngine e(settings());
  TraceLog log;
  std::optional<Hash32> known;
  ASSERT_TRUE(handle_inbound_packet(e, kIfaceA, kData, known, false).ok());
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, full_packet_hash(kData));
  const std::string ph = hex(hash_prefix(*known));
  EXPECT_EQ(log.count({"DEBUG bravindle_core::pkt: ", "event=PKT_RX ph=" + ph +
                                                          " iface=iface:1 type=Data dst=" + kDest +
                                                          " hops=1 len=27"}),
            1u)
      << log.dump();
  EXPECT_EQ(log.count({"incoming packet ptype=Data dest=<" + kDest + "> iface=iface:1 hops=1"}),
            1u);
}

}  // namespace
}  // namespace bravindle
