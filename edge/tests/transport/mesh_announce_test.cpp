// Two mesh transports on 127.0.0.1 whose announces carry attestations signed by their federation
// keys, and no route bound beforehand: each binds the other from its announce (Advisory, owning
// its key id), a send dials the announced destination, and the far side attributes the frame to
// the dialling key through the own-announce frame that opens the link. A transport whose
// announces carry no attestation is heard but never bound.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;

// The key id comes first: the transport's configuration names it.
struct NodeKey {
  std::string key_id;
};

struct Node : NodeKey, testing::ListeningMesh {
  Node(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section, bool attested = true,
       std::shared_ptr<const RootingDirectory> rooting = testing::every_route_verified())
      : ListeningMesh(config_for(seed, std::move(section), attested, key_id, std::move(rooting))) {}

  static MeshTransportConfig config_for(std::uint8_t seed,
                                        bravindle::interfaces::InterfaceConfig section,
                                        bool attested, std::string& key_id,
                                        std::shared_ptr<const RootingDirectory> rooting) {
    MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    if (attested) {
      config.federation_signer = testing::announce_signer_for(seed, key_id);
    } else {
      key_id = "unattested-" + std::to_string(seed);
      config.announce_app_data = {0x01, 0x02, 0x03};
    }
    config.federation_key_id = key_id;
    config.rooting_directory = std::move(rooting);
    config.local_epoch = seed;
    config.link_timeout = 5s;
    return config;
  }
  std::optional<PeerBinding> await_binding(const std::string& key,
                                           std::chrono::milliseconds limit = 15s) {
    std::optional<PeerBinding> binding;
    fenra::test_support::eventually(
        [&] { return (binding = transport->peer_binding(key)).has_value(); }, limit);
    return binding;
  }
};

TEST(MeshAnnounce, PeersBindEachOtherFromTheirAnnouncesAndAttributeTheirFrames) {
  Node a(7, testing::tcp_server());
  Node b(8, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)));
  // The app data is the attestation of the transport's own keys under its federation key.
  const auto attestation = parse_attestation(a.transport->announce_app_data());
  EXPECT_EQ(attestation.key_id, a.key_id);
  EXPECT_EQ(attestation.epoch, 7u);
  EXPECT_TRUE(verify_self_signature(attestation, a.transport->transport_public_keys()));

  // Connecting is enough: the node announces on a new connection, the listener on link-up.
  const auto a_on_b = b.await_binding(a.key_id);
  const auto b_on_a = a.await_binding(b.key_id);
  ASSERT_TRUE(a_on_b && b_on_a);
  EXPECT_EQ(a_on_b->destination, a.transport->destination());
  EXPECT_EQ(a_on_b->transport_public_key, a.transport->transport_public_keys());
  EXPECT_EQ(a_on_b->epoch, 7u);
  EXPECT_TRUE(a_on_b->owns_key);
  EXPECT_EQ(a_on_b->tier, BindingTier::Advisory);  // no directory: nothing roots
  EXPECT_EQ(b_on_a->destination, b.transport->destination());

  const std::vector<std::uint8_t> envelope{'{', '}'};
  ASSERT_EQ(b.transport->send(a.key_id, envelope).kind, SendOutcome::Kind::Delivered);
  const auto got = a.await_frame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->envelope_bytes, envelope);
  EXPECT_EQ(got->source_key_id, std::optional<std::string>(b.key_id));
}

// A directory whose rooting answer hangs until the test lets it go: Stage 2 waits on it.
class HangingRooting final : public RootingDirectory {
 public:
  RootingAnswer root_binding(std::string_view key_id, std::string_view key) const override {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return inner_.root_binding(key_id, key);
  }
  std::optional<std::string> stored_federation_key(std::string_view key_id) const override {
    return inner_.stored_federation_key(key_id);
  }
  void persist_transport_binding(std::string_view, const MeshDestination&,
                                 const std::array<std::uint8_t, 64>&, bool,
                                 std::uint64_t) const override {}
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {
  }
  bool has_verified_transport_binding(std::string_view k,
                                      const MeshDestination& d) const override {
    return inner_.has_verified_transport_binding(k, d);
  }
  std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view k) const override {
    return inner_.stored_transport_binding(k);
  }
  StoredSignedRoute stored_signed_route(std::string_view k) const override {
    return inner_.stored_signed_route(k);
  }
  bool await_call(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  testing::EveryRouteVerified inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int calls_ = 0;
  mutable bool released_ = false;
};

// Rooting runs off the node-event path: while the directory hangs on a peer's Stage 2, the
// peer is bound by its announce and its frames arrive attributed.
TEST(MeshAnnounce, AHangingDirectoryStallsNoFrameOrBinding) {
  auto rooting = std::make_shared<HangingRooting>();
  struct Release {
    std::shared_ptr<HangingRooting> r;
    ~Release() { r->release(); }  // before the nodes go, whatever the test's end
  };
  std::optional<Node> a;
  a.emplace(7, testing::tcp_server(), true, rooting);
  const Release release{rooting};
  Node b(8, testing::tcp_client(a->transport->tcp_server_port(0).value_or(0)));
  ASSERT_TRUE(rooting->await_call(15s)) << "A's Stage 2 asked the directory";
  ASSERT_TRUE(a->await_binding(b.key_id).has_value()) << "Stage 1 bound B without the directory";
  ASSERT_TRUE(b.await_binding(a->key_id).has_value());
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::vector<std::uint8_t> envelope{'{', static_cast<std::uint8_t>('0' + i), '}'};
    ASSERT_EQ(b.transport->send(a->key_id, envelope).kind, SendOutcome::Kind::Delivered);
    const auto got = a->await_frame(i);
    ASSERT_TRUE(got.has_value()) << "frame " << int(i);
    EXPECT_EQ(got->envelope_bytes, envelope);
    EXPECT_EQ(got->source_key_id, std::optional<std::string>(b.key_id));
  }
  rooting->release();
  a.reset();
}

TEST(MeshAnnounce, AnAnnounceWithoutAttestationBindsNothing) {
  Node a(7, testing::tcp_server());
  const auto bus = new_network_event_bus(kNetworkEventBusCapacity);
  a.transport->attach_event_bus(bus);
  auto announces = bus->subscribe(NetworkEventChannel::Announces);
  Node stranger(9, testing::tcp_client(a.transport->tcp_server_port(0).value_or(0)), false);
  // The stranger hears and binds the attested node; the attested node binds no one.
  ASSERT_TRUE(stranger.await_binding(a.key_id).has_value());
  // A hears the stranger's announce (sent again until it does: one sent before the client had
  // connected reached nobody) and sets it aside.
  const auto set_aside = [&] {
    using Status = BroadcastReceived<NetworkEvent>::Status;
    for (auto got = announces.receive_for(200ms);
         got.status == Status::Value || got.status == Status::Lagged;
         got = announces.receive_for(200ms)) {
      if (got.value &&
          got.value->message.starts_with("announce ignored: app-data is not a Fenra attestation"))
        return true;
    }
    return false;
  };
  bool heard = false;
  for (int i = 0; i < 50 && !heard; ++i) {
    stranger.transport->announce();
    heard = set_aside();
  }
  ASSERT_TRUE(heard) << "A never heard the stranger's announce";
  EXPECT_FALSE(a.transport->peer_binding(stranger.key_id).has_value());
}

// Everything in an own-announce frame is public (each announce carries it), so a node that
// replays another peer's frame on its own link must not pass for that peer: the frame binds
// only the transport identity the link itself proved.
TEST(MeshAnnounce, AReplayedOwnAnnounceFrameDoesNotAttributeTheLinkToItsOwner) {
  Node a(7, testing::tcp_server());
  const auto port = a.transport->tcp_server_port(0).value_or(0);
  Node b(8, testing::tcp_client(port));
  Node c(9, testing::tcp_client(port));
  ASSERT_TRUE(a.await_binding(b.key_id) && a.await_binding(c.key_id) && c.await_binding(a.key_id));

  OwnAnnounce replayed;
  const auto& keys = b.transport->transport_public_keys();
  std::copy(keys.begin(), keys.begin() + 32, replayed.x25519_public.begin());
  std::copy(keys.begin() + 32, keys.end(), replayed.ed25519_public.begin());
  replayed.named_destination = b.transport->destination();
  replayed.app_data = b.transport->announce_app_data();
  const auto frame = encode_fann_frame(replayed);
  ASSERT_TRUE(frame.has_value());

  base::log::Capture capture;
  const std::vector<std::uint8_t> envelope{'{', '}'};
  ASSERT_EQ(c.transport->send(a.key_id, envelope).kind, SendOutcome::Kind::Delivered);
  ASSERT_EQ(c.transport->send(a.key_id, *frame).kind, SendOutcome::Kind::Delivered);
  ASSERT_EQ(c.transport->send(a.key_id, envelope).kind, SendOutcome::Kind::Delivered);
  const auto first = a.await_frame(0);
  const auto after = a.await_frame(1);
  ASSERT_TRUE(first && after);
  EXPECT_EQ(first->source_key_id, std::optional<std::string>(c.key_id));
  EXPECT_EQ(after->source_key_id, std::optional<std::string>(c.key_id));
  bool refused = false;
  for (const auto& event : capture.events()) {
    if (event.message !=
        "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)")
      continue;
    for (const auto& field : event.fields)
      refused |= field.name == "reason" && field.value == "announce_frame_identity_mismatch";
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace fenra::edge::transport
