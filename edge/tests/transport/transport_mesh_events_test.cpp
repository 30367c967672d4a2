// The mesh transport's handling of node events: the rare ones handed to one transport as its
// listen loop would (overflow markers, congestion, identities no peer holds, empty payloads,
// frames on links nobody resolves), and link identification over two real transports on
// 127.0.0.1, where the identity a dialler proves attributes its link.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bravindle/core/resource_wire.hpp"
#include "fenra/testing/eventually.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "transport/mesh_event_access.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
namespace ev = bravindle::node_event;
namespace log = base::log;
using testing::tcp_client;
using testing::tcp_server;

MeshTransportConfig config_for(std::string key, bravindle::interfaces::InterfaceConfig section) {
  MeshTransportConfig config;
  config.interfaces.push_back(std::move(section));
  config.federation_key_id = std::move(key);
  config.rooting_directory = testing::every_route_verified();
  config.announce_app_data = {0x01, 0x02, 0x03};
  config.link_timeout = 10s;
  config.path_timeout = 30s;
  return config;
}

bravindle::LinkId link_id(std::uint8_t n) {
  bravindle::LinkId id;
  id.bytes.fill(n);
  return id;
}

std::array<std::uint8_t, 16> identity(std::uint8_t n) {
  std::array<std::uint8_t, 16> out{};
  out.fill(n);
  return out;
}

std::vector<log::Event> events_of(const log::Capture& capture, std::string_view message) {
  std::vector<log::Event> out;
  for (const auto& event : capture.events())
    if (event.message == message) out.push_back(event);
  return out;
}

std::vector<log::Event> events_starting(const log::Capture& capture, std::string_view prefix) {
  std::vector<log::Event> out;
  for (const auto& event : capture.events())
    if (event.message.starts_with(prefix)) out.push_back(event);
  return out;
}

std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

constexpr std::string_view kDropped =
    "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)";

// One transport (not listening) whose event handler the test drives; frames it hands on are
// read from `channel`.
struct Handler {
  testing::ScratchFolder dir;
  std::unique_ptr<MeshTransport> transport;
  InboundChannel channel;
  std::optional<InboundSender> sender{channel.sender()};

  Handler() {
    auto config = config_for("key-self", tcp_server());
    config.storage_dir = dir.path();
    transport = std::make_unique<MeshTransport>(std::move(config));
  }
  void handle(const bravindle::NodeEvent& event) {
    MeshEventAccess::handle(*transport, event, *sender);
  }
  // The frames handed on so far (the sender dropped first, so the channel drains and ends).
  std::vector<InboundFrame> drained() {
    sender.reset();
    std::vector<InboundFrame> out;
    while (auto frame = channel.receive()) out.push_back(std::move(*frame));
    return out;
  }
};

TEST(TransportMeshEvents, EmptyPayloadsAndFailedInboundResourcesAreDropsNothingIsHandedOn) {
  log::set_level(log::Level::kTrace);
  log::Capture capture;
  Handler h;
  const bravindle::ResourceError timeout{bravindle::ResourceError::Kind::Timeout};
  bravindle::Hash32 resource{};
  resource.fill(0xAB);

  h.handle(ev::MessageReceived{link_id(1), {}, 0, 0});
  h.handle(ev::ResourceCompleted{link_id(2), resource, {}, {}, 1, 1, false});
  h.handle(ev::ResourceFailed{link_id(3), resource, timeout, false});
  // The sender's own outcomes carry nothing to hand on and are no drops.
  h.handle(ev::ResourceCompleted{link_id(4), resource, {1, 2, 3}, {}, 1, 1, true});
  h.handle(ev::ResourceFailed{link_id(5), resource, timeout, true});
  h.handle(ev::RequestReceived{link_id(6), {}, {}, "/status", {}, {}, 0.0});

  EXPECT_TRUE(h.drained().empty());
  struct Case {
    std::string reason;
    std::string link;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"empty-packet", base::hex_encode(link_id(1).bytes), "inbound link packet had no data"},
      {"empty-resource", base::hex_encode(link_id(2).bytes),
       "receiver-side resource completed with no data"},
      {"inbound-resource-failed", "-",
       "an inbound envelope resource transfer failed mid-flight (resource=" +
           base::hex_encode(resource) + "): " + timeout.display()},
  };
  const auto drops = events_of(capture, kDropped);
  ASSERT_EQ(drops.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(drops[i].level, log::Level::kWarn);
    EXPECT_EQ(field(drops[i], "reason"), cases[i].reason);
    EXPECT_EQ(field(drops[i], "link"), cases[i].link) << cases[i].reason;
    EXPECT_EQ(field(drops[i], "detail"), cases[i].detail) << cases[i].reason;
  }
  const auto sent_failed =
      events_of(capture, "reverse-path resource transfer FAILED at the driver (FenraEdge#353b)");
  ASSERT_EQ(sent_failed.size(), 1u);
  EXPECT_EQ(field(sent_failed[0], "resource"), base::hex_encode(resource));
  const auto unhandled = events_of(capture, "unhandled Reticulum event");
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(field(unhandled[0], "event"), std::optional<std::string>("RequestReceived"));
}

// The node joins a transfer's segments itself; one it passed on alone (a transfer beyond its
// assembly budget, or a broken run) is dropped, its last segment included, and a joined one
// goes on as one frame.
TEST(TransportMeshEvents, ASegmentTheNodeDidNotJoinIsDroppedAJoinedTransferGoesOn) {
  log::Capture capture;
  Handler h;
  bravindle::Hash32 resource{};
  resource.fill(0x5E);
  const std::vector<std::uint8_t> piece(1'000, 0x11);
  std::vector<std::uint8_t> joined(2 * bravindle::kMaxSegmentBytes + 7, 0x22);
  h.handle(ev::ResourceCompleted{link_id(7), resource, piece, {}, 2, 3, false});
  h.handle(ev::ResourceCompleted{link_id(7), resource, piece, {}, 3, 3, false});
  h.handle(ev::ResourceCompleted{link_id(8), resource, joined, {}, 3, 3, false});

  const auto frames = h.drained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].envelope_bytes, joined);
  const auto drops = events_of(capture, kDropped);
  ASSERT_EQ(drops.size(), 2u);
  for (std::size_t i = 0; i < drops.size(); ++i) {
    EXPECT_EQ(field(drops[i], "reason"), "resource-assembly-degraded");
    EXPECT_EQ(field(drops[i], "link"), base::hex_encode(link_id(7).bytes));
    EXPECT_EQ(field(drops[i], "detail"),
              "segment " + std::to_string(i + 2) +
                  "/3 arrived UNASSEMBLED \u2014 Bravindle-std DECLINED transfer-level "
                  "reassembly for this transfer (Bravindle#62 ceiling degradation; its "
                  "RESOURCE_ASSEMBLY_DECLINED / RESOURCE_ASSEMBLY_OUT_OF_ORDER error names the "
                  "cause). Edge runs no second reassembly layer \u2014 raise "
                  "ReticulumNodeBuilder::max_assembled_resource_size. Segment dropped");
  }
}

// The bookkeeping is not repaired; the warning is: six a minute at most, whatever the count.
TEST(TransportMeshEvents, OverflowMarkersWarnAtMostSixTimesAMinute) {
  log::Capture capture;
  Handler h;
  for (std::uint64_t n = 1; n <= 9; ++n) h.handle(ev::ControlPlaneOverflow{n});
  const auto warned = events_starting(capture, "Bravindle control-plane channel overflowed: ");
  ASSERT_EQ(warned.size(), 6u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_TRUE(warned[2].message.starts_with(
      "Bravindle control-plane channel overflowed: 3 lossless event(s) were DROPPED before this "
      "marker"));
  EXPECT_EQ(field(warned[2], "dropped_count"), std::optional<std::string>("3"));
  EXPECT_EQ(field(warned[5], "suppressed_prev"), std::optional<std::string>("0"));
}

TEST(TransportMeshEvents, CongestionOpensAndClosesAndDestroyedFramesAreNamed) {
  log::Capture capture;
  Handler h;
  h.handle(ev::PeerCongested{7, true, 12});
  h.handle(ev::PeerCongested{7, false, 15});
  h.handle(ev::FramesDropped{4, 7, ev::FrameDropReason::RetryQueuePurged});

  const auto opened = events_starting(
      capture,
      "Bravindle opened the outbound circuit on this interface: traffic to the peer is "
      "being SHED, not queued.");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, log::Level::kWarn);
  EXPECT_EQ(field(opened[0], "interface_id"), std::optional<std::string>("7"));
  EXPECT_EQ(field(opened[0], "shed_packets"), std::optional<std::string>("12"));
  const auto closed = events_of(capture,
                                "Bravindle closed the outbound circuit on this interface: traffic "
                                "is flowing again (Bravindle#66)");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, log::Level::kInfo);
  EXPECT_EQ(field(closed[0], "shed_packets"), std::optional<std::string>("15"));
  const auto destroyed = events_starting(capture, "transport DESTROYED 4 in-flight frame(s)");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(field(destroyed[0], "frames"), std::optional<std::string>("4"));
  EXPECT_EQ(field(destroyed[0], "iface_id"), std::optional<std::string>("7"));
  EXPECT_EQ(field(destroyed[0], "reason"), std::optional<std::string>("RetryQueuePurged"));
}

// An identity bound to a peer attributes the link and its frames; one bound to this node's own
// key makes every frame of the link a drop; one bound to nobody warns five times a minute per
// identity and counts a miss only for a link whose remote identity the node holds.
TEST(TransportMeshEvents, AnIdentifiedLinkIsAttributedOnlyToTheBindingOfItsIdentity) {
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  Handler h;
  auto metrics = std::make_shared<EdgeMetrics>();
  h.transport->attach_metrics(metrics);
  PeerBinding peer{{}, BindingTier::Rooted};
  peer.destination.fill(0x11);
  peer.identity_hash = identity(0x21);
  h.transport->bind_peer("key-peer", peer);
  PeerBinding self{{}, BindingTier::Rooted};
  self.destination.fill(0x12);
  self.identity_hash = identity(0x22);
  h.transport->bind_peer("key-self", self);

  h.handle(ev::LinkIdentified{link_id(1), identity(0x21)});
  h.handle(ev::LinkIdentified{link_id(2), identity(0x22)});
  for (int i = 0; i < 7; ++i) h.handle(ev::LinkIdentified{link_id(3), identity(0x23)});
  h.handle(ev::LinkIdentified{link_id(4), identity(0x24)});
  EXPECT_EQ(h.transport->link_peer(link_id(1).bytes), std::optional<std::string>("key-peer"));
  EXPECT_EQ(h.transport->link_peer(link_id(3).bytes), std::nullopt);

  h.handle(ev::LinkDataReceived{link_id(1), {'o', 'n', 'e'}});
  h.handle(ev::LinkDataReceived{link_id(2), {'t', 'w', 'o'}});
  const auto frames = h.drained();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].source_key_id, std::optional<std::string>("key-peer"));
  EXPECT_EQ(frames[0].envelope_bytes, (std::vector<std::uint8_t>{'o', 'n', 'e'}));

  const auto matched = events_of(capture, "link_attribution matched");
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(field(matched[0], "key_id"), std::optional<std::string>("key-peer"));
  EXPECT_EQ(field(matched[0], "branch"), std::optional<std::string>("identity"));
  const auto drops = events_of(capture, kDropped);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(field(drops[0], "reason"), std::optional<std::string>("attribution_resolved_to_self"));

  const auto missed = events_starting(capture, "link_attribution_miss \u2014 ");
  ASSERT_EQ(missed.size(), 6u) << "five for the first identity, then the second's own";
  EXPECT_EQ(field(missed[0], "link_identity"), base::hex_encode(identity(0x23)));
  EXPECT_EQ(field(missed[0], "remote_identity_present"), std::optional<std::string>("false"));
  EXPECT_EQ(field(missed[0], "peers_len"), std::optional<std::string>("2"));
  EXPECT_EQ(field(missed[0], "peer_sample"), std::optional<std::string>("key-peer, key-self"));
  EXPECT_EQ(field(missed[5], "link_identity"), base::hex_encode(identity(0x24)));
  EXPECT_EQ(metrics->named_counters.get("link_attribution_miss"), 0u)
      << "the node holds no remote identity for these links";
}

// A frame on a link nobody resolves goes on unattributed; its warning is limited per link.
// With the inbound channel closed the frame is lost with an error, once per frame.
TEST(TransportMeshEvents, FramesOfUnresolvedLinksGoOnUnattributedAndAClosedChannelIsAnError) {
  log::Capture capture;
  Handler h;
  for (std::uint8_t i = 0; i < 7; ++i) h.handle(ev::LinkDataReceived{link_id(9), {'e', i}});
  const auto frames = h.drained();
  ASSERT_EQ(frames.size(), 7u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.source_key_id, std::nullopt);
    EXPECT_EQ(frame.source_address,
              (std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>(
                  {std::string(kMeshTransportId), link_id(9).bytes})));
  }
  EXPECT_EQ(events_starting(capture, "inbound frame's link has NO known destination").size(), 5u);

  Handler closed;
  closed.channel.close_receiver();
  closed.handle(ev::LinkDataReceived{link_id(9), {'x'}});
  closed.handle(ev::MessageReceived{link_id(9), {'y'}, 0, 0});
  const auto errors = events_of(capture, "inbound channel send failed");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].level, log::Level::kError);
}

// An own-announce frame binds only the identity its link proved: on a link that proved none it
// is refused by name however well formed, and nothing of it is handed on.
TEST(TransportMeshEvents, AnOwnAnnounceOnALinkThatProvedNoIdentityIsRefused) {
  log::Capture capture;
  Handler h;
  OwnAnnounce own;
  own.x25519_public.fill(0x31);
  own.ed25519_public.fill(0x32);
  own.named_destination.fill(0x33);
  own.app_data = {0x01, 0x02};
  const auto frame = encode_fann_frame(own);
  ASSERT_TRUE(frame.has_value());
  h.handle(ev::MessageReceived{link_id(5), *frame, 0, 0});
  EXPECT_TRUE(h.drained().empty());
  const auto drops = events_of(capture, kDropped);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(field(drops[0], "reason"),
            std::optional<std::string>("announce_frame_link_unidentified"));
  EXPECT_EQ(h.transport->link_peer(link_id(5).bytes), std::nullopt);
}

using fenra::test_support::eventually;

// B dials A and proves its transport identity on the link. A, holding B bound to B's named
// destination, attributes the link by the destination that identity names; A, holding no
// binding for B, warns of the miss and counts it, and B's frame arrives unattributed.
TEST(TransportMeshEvents, TheIdentityADiallerProvesAttributesItsLinkByItsNamedDestination) {
  log::set_level(log::Level::kDebug);
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "A holds B" : "A holds nobody");
    log::Capture capture;
    testing::ListeningMesh a(config_for("key-a", tcp_server()));
    auto metrics = std::make_shared<EdgeMetrics>();
    a.transport->attach_metrics(metrics);
    const auto port = a.transport->tcp_server_port(0);
    ASSERT_TRUE(port.has_value());
    testing::ListeningMesh b(config_for("key-b", tcp_client(*port)));
    b.transport->bind_peer("key-a", {a.transport->destination(), BindingTier::Rooted});
    if (bound) a.transport->bind_peer("key-b", {b.transport->destination(), BindingTier::Rooted});

    const std::vector<std::uint8_t> envelope{'h', 'e', 'l', 'l', 'o'};
    ASSERT_NO_THROW((void)b.transport->send("key-a", envelope));
    const auto got = a.await_frame(0, 30s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->envelope_bytes, envelope);
    if (bound) {
      EXPECT_EQ(got->source_key_id, std::optional<std::string>("key-b"));
      const auto matched = events_of(capture, "link_attribution matched");
      ASSERT_FALSE(matched.empty());
      EXPECT_EQ(field(matched[0], "key_id"), std::optional<std::string>("key-b"));
      EXPECT_EQ(field(matched[0], "branch"), std::optional<std::string>("dest"));
    } else {
      EXPECT_EQ(got->source_key_id, std::nullopt);
      ASSERT_TRUE(eventually(
          [&] { return metrics->named_counters.get("link_attribution_miss") == 1; }, 30s));
      const auto missed = events_starting(capture, "link_attribution_miss \u2014 ");
      ASSERT_EQ(missed.size(), 1u);
      EXPECT_EQ(field(missed[0], "remote_identity_present"), std::optional<std::string>("true"));
      EXPECT_EQ(field(missed[0], "expected_dest"), base::hex_encode(b.transport->destination()));
    }
  }
}

}  // namespace
}  // namespace fenra::edge::transport
