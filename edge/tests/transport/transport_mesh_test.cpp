// Two mesh transports on 127.0.0.1, joined by a TCP server on one and a TCP client on the other:
// announces give each a path to the other, a send dials a link and pushes the own-announce
// frame first, so the far side attributes the envelope to the dialling peer; the answer rides
// the request's own link back and is attributed by the dialled destination. A frame larger than
// a link message arrives whole. Sends to peers never rooted, and replies on links that are not
// live, are refused with their texts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <algorithm>
#include <optional>

#include <cerrno>
#include <cstring>

#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/store_and_forward.hpp"
#include "fenra/testing/port_probe.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using FrameBytes = std::vector<std::uint8_t>;
using testing::tcp_client;
using testing::tcp_server;
using fenra::testing::listener_bind_error;

// A running transport with its listener and what it received.
struct Node : testing::ListeningMesh {
  Node(std::string key, bravindle::interfaces::InterfaceConfig section,
       std::chrono::milliseconds link_timeout = 5s)
      : ListeningMesh(config_for(std::move(key), std::move(section), link_timeout)) {}

  static MeshTransportConfig config_for(std::string key,
                                        bravindle::interfaces::InterfaceConfig section,
                                        std::chrono::milliseconds link_timeout) {
    MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = std::move(key);
    config.rooting_directory = testing::every_route_verified();
    config.announce_app_data = {0x01, 0x02, 0x03};
    config.link_timeout = link_timeout;
    return config;
  }
};

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A UDP port on 127.0.0.1 free at the time of asking.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bravindle::interfaces::InterfaceConfig udp(std::uint16_t listen, std::uint16_t forward) {
  return testing::udp_section("127.0.0.1", listen, "127.0.0.1", forward);
}

// A and B with A's link wait `a_link_timeout`.
struct Pair {
  std::unique_ptr<Node> a, b;
  explicit Pair(bool over_udp = false, std::chrono::milliseconds a_link_timeout = 5s) {
    if (over_udp) {
      const std::uint16_t pa = free_udp_port(), pb = free_udp_port();
      a = std::make_unique<Node>("key-a", udp(pa, pb), a_link_timeout);
      b = std::make_unique<Node>("key-b", udp(pb, pa));
    } else {
      a = std::make_unique<Node>("key-a", tcp_server(), a_link_timeout);
      const auto port = a->transport->tcp_server_port(0);
      EXPECT_TRUE(port.has_value());
      b = std::make_unique<Node>("key-b", tcp_client(port.value_or(0)));
    }
    // Each roots the other under its directory key, as the published routes name them.
    a->transport->bind_peer("key-b", {b->transport->destination(), BindingTier::Rooted});
    b->transport->bind_peer("key-a", {a->transport->destination(), BindingTier::Rooted});
    EXPECT_TRUE(testing::announce_until_paths(*a->transport, *b->transport)) << "no path";
  }
};

TEST(TransportMesh, EnvelopeDialledAttributedAndAnsweredOnItsOwnLink) {
  Pair p;
  auto bound = p.b->transport->subscribe_peer_bound();
  ASSERT_TRUE(bound.has_value()) << "the mesh transport publishes its peer bindings";
  const auto request = text_bytes("{\"kind\":\"opaque_request\",\"n\":1}");
  ASSERT_EQ(p.a->transport->send("key-b", request).kind, SendOutcome::Kind::Delivered);
  const auto got = p.b->await_frame(0);
  ASSERT_TRUE(got.has_value()) << "the envelope reaches B over the mesh";
  // The link's proven identity bound A at B, and B said so by link (the identification and the
  // frame reach B on different lanes, so the notice may trail the frame a little).
  const auto notice = bound->receive_for(5s);
  ASSERT_EQ(notice.status, BroadcastReceived<PeerBoundNotice>::Status::Value);
  EXPECT_EQ(*notice.value, PeerBoundNotice("key-a", true));
  EXPECT_EQ(got->envelope_bytes, request);
  EXPECT_EQ(got->transport_id, "reticulum-rs");
  EXPECT_EQ(got->source_key_id, std::optional<std::string>("key-a"))
      << "the own-announce frame pushed first attributes the link to A";
  ASSERT_TRUE(got->source_address.has_value());
  EXPECT_EQ(got->source_address->first, "reticulum-rs");
  EXPECT_EQ(p.b->transport->link_peer(got->source_address->second),
            std::optional<std::string>("key-a"));

  const auto answer = text_bytes("{\"kind\":\"opaque_response\"}");
  ASSERT_EQ(p.b->transport->send_reply("key-a", got->source_address, answer).kind,
            SendOutcome::Kind::Delivered);
  const auto back = p.a->await_frame(0);
  ASSERT_TRUE(back.has_value()) << "the answer rides the request's link";
  EXPECT_EQ(back->envelope_bytes, answer);
  EXPECT_EQ(back->source_key_id, std::optional<std::string>("key-b"))
      << "a link A dialled is attributed by its destination";
  EXPECT_EQ(back->source_address->second, got->source_address->second) << "the same link";

  // A second send reuses the live link; B's own send to A rides it too (reverse path).
  ASSERT_EQ(p.a->transport->send("key-b", text_bytes("second")).kind, SendOutcome::Kind::Delivered);
  ASSERT_EQ(p.b->transport->send("key-a", text_bytes("from b")).kind, SendOutcome::Kind::Delivered);
  ASSERT_TRUE(p.b->await_frame(1));
  ASSERT_TRUE(p.a->await_frame(1));
  EXPECT_EQ(p.a->frames[1].envelope_bytes, text_bytes("from b"));
  EXPECT_EQ(p.b->frames[1].source_address->second, got->source_address->second);
  EXPECT_EQ(p.a->transport->live_link_count(), 1u);
  EXPECT_EQ(p.b->transport->live_link_count(), 1u);
}

TEST(TransportMesh, LargeFrameCrossesAsFragmentsAndArrivesWhole) {
  Pair p;
  std::vector<std::uint8_t> big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  big[0] = 'F';  // starts like a marked frame but is none: handed on as an envelope
  ASSERT_EQ(p.a->transport->send("key-b", big).kind, SendOutcome::Kind::Delivered);
  const auto got = p.b->await_frame(0, 60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->envelope_bytes.size(), big.size());
  EXPECT_TRUE(got->envelope_bytes == big);
  EXPECT_EQ(got->source_key_id, std::optional<std::string>("key-a"));
}

TEST(TransportMesh, ConcurrentSendsInterleaveFragmentsAndEveryFrameArrivesWhole) {
  Pair p;
  ASSERT_EQ(p.a->transport->send("key-b", text_bytes("warm")).kind, SendOutcome::Kind::Delivered);
  ASSERT_TRUE(p.b->await_frame(0));
  std::vector<FrameBytes> sent;
  for (std::uint8_t t = 0; t < 4; ++t) {
    FrameBytes f(60'000 + t * 1'000);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * (t + 3) + t);
    sent.push_back(std::move(f));
  }
  {
    std::vector<std::jthread> senders;
    for (const auto& f : sent)
      senders.emplace_back([&p, &f] {
        EXPECT_EQ(p.a->transport->send("key-b", f).kind, SendOutcome::Kind::Delivered);
      });
  }
  ASSERT_TRUE(p.b->await_frame(4, 60s));
  std::vector<FrameBytes> got;
  for (std::size_t i = 1; i <= 4; ++i) got.push_back(p.b->frames[i].envelope_bytes);
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_TRUE(got == sent) << "each frame whole, none mixed with another";
  EXPECT_EQ(p.a->transport->live_link_count(), 1u) << "one link served every sender";
}

TEST(TransportMesh, APeerThatGoesAwayFailsTheSendWithinItsBound) {
  constexpr std::chrono::milliseconds kLinkWait = 2s;  // A's wait for the peer's confirmation
  Pair p(/*over_udp=*/false, kLinkWait);
  ASSERT_EQ(p.a->transport->send("key-b", text_bytes("hello")).kind, SendOutcome::Kind::Delivered);
  ASSERT_TRUE(p.b->await_frame(0));
  p.b.reset();  // B's node, its interface and its end of the link are gone
  const auto t0 = std::chrono::steady_clock::now();
  try {
    p.a->transport->send("key-b", FrameBytes(50'000, 0x42));
    ADD_FAILURE() << "a send to a peer that is gone was reported delivered";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.kind() == TransportError::Kind::Io || e.kind() == TransportError::Kind::Timeout ||
                e.kind() == TransportError::Kind::Unreachable)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3 * kLinkWait) << "bounded by the link wait";
}

TEST(TransportMesh, UdpCarriesTheSameExchange) {
  Pair p(/*over_udp=*/true);
  std::vector<std::uint8_t> big(30'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 5 + 1);
  ASSERT_EQ(p.a->transport->send("key-b", big).kind, SendOutcome::Kind::Delivered);
  const auto got = p.b->await_frame(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->envelope_bytes == big);
  EXPECT_EQ(got->source_key_id, std::optional<std::string>("key-a"));
  ASSERT_EQ(p.b->transport->send_reply("key-a", got->source_address, text_bytes("ack")).kind,
            SendOutcome::Kind::Delivered);
  const auto back = p.a->await_frame(0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->envelope_bytes, text_bytes("ack"));
  EXPECT_EQ(back->source_key_id, std::optional<std::string>("key-b"));
}

TEST(TransportMesh, RefusalsNameTheirCause) {
  testing::ScratchFolder dir;
  MeshTransportConfig config;
  config.storage_dir = dir.path();
  try {
    MeshTransport no_key(config);
    ADD_FAILURE() << "built without a federation key id";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Config);
  }
  config.federation_key_id = "key-solo";
  config.path_timeout = 300ms;
  auto owned = std::make_unique<MeshTransport>(config);
  MeshTransport& solo = *owned;
  const auto identity_keys = solo.transport_public_keys();
  try {
    solo.send("key-unknown", text_bytes("x"));
    ADD_FAILURE() << "sent to a peer never rooted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Unreachable);
    EXPECT_EQ(std::string(e.what()),
              "destination unreachable: no Reticulum destination known for "
              "destination_key_id=key-unknown (not directory-resolvable and no announce received)");
  }
  try {
    solo.send("key-unknown", std::vector<std::uint8_t>(kMaxMeshFrameBytes + 1));
    ADD_FAILURE() << "an oversized frame was taken";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::BodyTooLarge);
  }
  try {
    solo.send_on_reply_route("key-x", {"reticulum-rs", {}}, text_bytes("x"));
    ADD_FAILURE() << "replied on a link that is not live";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Unreachable);
  }
  // With the store-and-forward queue on, an unrooted peer's envelope waits there instead.
  {
    MeshTransportConfig queued = config;
    queued.storage_dir = dir.path() / "queued";
    queued.store_and_forward = std::make_shared<StoreAndForward>();
    queued.store_and_forward_enabled = true;
    MeshTransport parked(queued);
    EXPECT_EQ(parked.send("key-unknown", text_bytes("later")).kind, SendOutcome::Kind::Queued);
    const auto waiting = queued.store_and_forward->drain("key-unknown", 10);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].envelope, text_bytes("later"));
  }
  // And it expires there: past the queue's time to live nothing is left to deliver.
  {
    std::uint64_t now_ms = 1'000'000;
    MeshTransportConfig queued = config;
    queued.storage_dir = dir.path() / "expiring";
    queued.store_and_forward = std::make_shared<StoreAndForward>(
        StoreAndForwardLimits{.ttl_seconds = 60}, [&now_ms] { return now_ms; });
    queued.store_and_forward_enabled = true;
    MeshTransport parked(queued);
    EXPECT_EQ(parked.send("key-unknown", text_bytes("stale")).kind, SendOutcome::Kind::Queued);
    now_ms += 61'000;
    EXPECT_TRUE(queued.store_and_forward->drain("key-unknown", 10).empty());
  }

  // A rooted peer that never announces: the path wait ends the send.
  solo.bind_peer("key-silent", {MeshDestination{1, 2, 3}, BindingTier::Advisory});
  solo.bind_peer("key-silent", {MeshDestination{1, 2, 3}, BindingTier::Rooted});
  solo.bind_peer("key-silent", {MeshDestination{1, 2, 3}, BindingTier::Advisory});
  EXPECT_EQ(solo.peer_binding("key-silent")->tier, BindingTier::Rooted) << "never lowered";
  try {
    solo.send("key-silent", text_bytes("x"));
    ADD_FAILURE() << "sent without a path";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Unreachable);
    EXPECT_NE(std::string(e.what()).find("no path to 01020300"), std::string::npos) << e.what();
  }

  // The transport identity, and so the named destination, survive a restart.
  const MeshDestination named = solo.destination();
  owned.reset();
  MeshTransport again(config);
  EXPECT_EQ(again.transport_public_keys(), identity_keys);
  EXPECT_EQ(again.destination(), named);
}

// The sections are started by the node's builder: each keeps its position as interface id
// (a disabled one holds its place), and what the start-up refuses across sections (two
// AutoInterfaces on one port) refuses the transport as a configuration error.
TEST(TransportMesh, SectionsStartByPositionAndTheStartUpsRefusalIsAConfigError) {
  testing::ScratchFolder dir;
  MeshTransportConfig config;
  config.storage_dir = dir.path();
  config.federation_key_id = "key-sections";
  auto off = tcp_server();
  off.enabled = false;
  config.interfaces = {off, tcp_server()};
  {
    MeshTransport two(config);
    EXPECT_FALSE(two.tcp_server_port(0).has_value()) << "the disabled section starts nothing";
    const auto port = two.tcp_server_port(1);
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
  }

  bravindle::interfaces::InterfaceConfig autointerface;
  autointerface.type = "AutoInterface";
  autointerface.discovery_port = 29716;
  autointerface.data_port = 42671;
  auto twin = autointerface;
  twin.data_port = 42672;
  config.storage_dir = dir.path() / "autos";
  config.interfaces = {autointerface, twin};
  try {
    MeshTransport refused(config);
    ADD_FAILURE() << "two AutoInterfaces on one discovery port were started";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Config);
    EXPECT_EQ(std::string(e.what()),
              "transport configuration error: AutoInterface: discovery_port 29716 is used by "
              "more than one AutoInterface section; each section needs a distinct "
              "discovery_port (its unicast port 29717 would otherwise be split between sections "
              "by SO_REUSEPORT)");
  }
}

// A send waiting for a path to a peer that never announces ends as soon as the transport is
// asked to stop, by stop() or by the listener's stop token, not at its 10 s path wait; a send
// after that fails at its first wait.
TEST(TransportMesh, AStopEndsASendWaitingForAPathAtOnce) {
  enum class Ask { Stop, ListenerToken };
  for (const Ask ask : {Ask::Stop, Ask::ListenerToken}) {
    SCOPED_TRACE(ask == Ask::Stop ? "stop()" : "listener's stop token");
    MeshTransportConfig config;
    config.federation_key_id = "key-waiting";
    config.path_timeout = 10s;
    testing::ListeningMesh mesh(std::move(config));
    mesh.transport->bind_peer("key-silent", {MeshDestination{9, 9, 9}, BindingTier::Rooted});

    std::optional<TransportError::Kind> failed;
    std::thread sender([&] {
      try {
        mesh.transport->send("key-silent", text_bytes("x"));
      } catch (const TransportError& e) {
        failed = e.kind();
      }
    });
    std::this_thread::sleep_for(300ms);  // the send is waiting for the path now
    const auto asked = std::chrono::steady_clock::now();
    if (ask == Ask::Stop) {
      mesh.transport->stop();
    } else {
      mesh.listener.request_stop();
    }
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(failed, TransportError::Kind::Unreachable);

    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(mesh.transport->send("key-silent", text_bytes("y")), TransportError);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
  }
}

// A connected TCP client of 127.0.0.1:`port`, reads bounded by a second.
int connect_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval bound{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  return fd;
}

// A shutdown closes the TCP server and the connections it has, while the transport object is
// still held (as a serve's other holders keep it): its port binds again at once. The listener
// returns, a later send fails with a transport error, the identity still reads, and a second
// shutdown (or the destruction after it) does nothing more.
TEST(TransportMesh, AShutdownFreesTheListeningPortWhileTheTransportIsStillHeld) {
  MeshTransportConfig config;
  config.federation_key_id = "key-shutdown";
  config.interfaces.push_back(tcp_server());
  testing::ListeningMesh mesh(std::move(config));
  const std::uint16_t port = mesh.transport->tcp_server_port(0).value_or(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(listener_bind_error(port), "Address already in use") << "the server listens";
  const int client = connect_client(port);
  mesh.transport->bind_peer("key-far", {MeshDestination{7, 7, 7}, BindingTier::Rooted});
  const MeshDestination named = mesh.transport->destination();

  mesh.transport->shutdown();
  EXPECT_EQ(listener_bind_error(port), "");
  // Whatever the node wrote before is read first; then the end of the stream, or its reset.
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_TRUE(got == 0 || errno == ECONNRESET)
      << "the connection the server had is still open: " << std::strerror(errno);
  ::close(client);
  mesh.listener.join();  // returns by itself: its node has stopped

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_THROW(mesh.transport->send("key-far", text_bytes("late")), TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(mesh.transport->destination(), named);
  mesh.transport->shutdown();
  EXPECT_EQ(listener_bind_error(port), "");
}

}  // namespace
}  // namespace fenra::edge::transport
