// Two mesh transports on 127.0.0.1 where B dials A and A holds no binding of B when the link
// comes up: the link stays unattributed until a deliver of key rows names a key whose held
// transport binding (live, or in A's durable store) carries the identity B proved on the link.
// A row naming another key binds nothing, however the row reads. A frame on a bound link then
// counts as B's only when A's directory holds a verified signed route of B's bound destination.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bravindle/driver/identity_file.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/protocol.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
namespace log = base::log;
using Keys = std::array<std::uint8_t, 64>;
using testing::tcp_client;
using testing::tcp_server;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> key_deliver(const std::vector<std::string>& key_ids) {
  replication::DeliverMessage deliver{replication::EnvelopeKind::key, {}};
  for (const auto& key : key_ids)
    deliver.envelopes.push_back(bytes_of(R"({"record":{"key_id":")" + key + R"("}})"));
  return replication::encode_frame(deliver, 1);
}

// Only the durable store's transport bindings are answered; nothing roots, and a signed route
// verifies for every pair or for none.
class StoredBindings final : public RootingDirectory {
 public:
  explicit StoredBindings(bool routes_verify = false) : routes_verify_(routes_verify) {}
  void hold(const std::string& key_id, const StoredTransportBinding& binding) {
    std::lock_guard lock(mutex_);
    stored_[key_id] = binding;
  }

  RootingAnswer root_binding(std::string_view, std::string_view) const override {
    return RootingRejectionKind::UnknownKeyId;
  }
  void persist_transport_binding(std::string_view, const MeshDestination&, const Keys&, bool,
                                 std::uint64_t) const override {}
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {}
  bool has_verified_transport_binding(std::string_view, const MeshDestination&) const override {
    return routes_verify_;
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view key_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = stored_.find(key_id);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const bool routes_verify_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredTransportBinding, std::less<>> stored_;  // guarded by mutex_
};

struct Node : testing::ListeningMesh {
  Node(std::string key, bravindle::interfaces::InterfaceConfig section,
       std::shared_ptr<const RootingDirectory> directory = nullptr)
      : ListeningMesh(config_for(std::move(key), std::move(section), std::move(directory))) {}

  static MeshTransportConfig config_for(std::string key,
                                        bravindle::interfaces::InterfaceConfig section,
                                        std::shared_ptr<const RootingDirectory> directory) {
    MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = std::move(key);
    config.announce_app_data = {0x01, 0x02, 0x03};
    config.link_timeout = 5s;
    config.rooting_directory = std::move(directory);
    return config;
  }
};

PeerBinding binding_of(const MeshDestination& dest, const Keys& keys) {
  PeerBinding binding;
  binding.destination = dest;
  binding.tier = BindingTier::Rooted;
  binding.transport_public_key = keys;
  binding.identity_hash = identity_hash_of(keys);
  return binding;
}

// A on a TCP server, B dialling it; only B knows the other.
struct DoorPair {
  std::unique_ptr<Node> a, b;
  explicit DoorPair(std::shared_ptr<const RootingDirectory> a_directory = nullptr) {
    a = std::make_unique<Node>("key-a", tcp_server(), std::move(a_directory));
    const auto port = a->transport->tcp_server_port(0);
    EXPECT_TRUE(port.has_value());
    b = std::make_unique<Node>("key-b", tcp_client(port.value_or(0)));
    b->transport->bind_peer("key-a", {a->transport->destination(), BindingTier::Rooted});
    EXPECT_TRUE(testing::announce_until_paths(*a->transport, *b->transport))
        << "no path between A and B";
  }
  // B's frame as A hands it on.
  std::optional<InboundFrame> carry(std::size_t index, const std::vector<std::uint8_t>& frame) {
    EXPECT_EQ(b->transport->send("key-a", frame).kind, SendOutcome::Kind::Delivered);
    return a->await_frame(index);
  }
};

bool logged(const log::Capture& capture, std::string_view part) {
  for (const auto& e : capture.events())
    if (e.message.find(part) != std::string::npos) return true;
  return false;
}

TEST(TransportMeshDoor, AKeyDeliverBindsTheLinkToTheKeyWhoseLiveBindingHoldsItsIdentity) {
  DoorPair p(std::make_shared<StoredBindings>(true));
  const auto first = p.carry(0, bytes_of("hello"));
  ASSERT_TRUE(first && first->source_address);
  const auto link = first->source_address->second;
  EXPECT_FALSE(first->source_key_id);
  EXPECT_FALSE(first->transport_identity_key_id) << "the link resolved to no key";
  ASSERT_FALSE(p.a->transport->link_peer(link)) << "A knew nothing of B when the link came up";

  // A learns B's binding (and another peer's) once the link is already up.
  p.a->transport->bind_peer("key-b",
                            binding_of(p.b->transport->destination(), p.b->transport->transport_public_keys()));
  MeshDestination elsewhere{};
  elsewhere.fill(0x31);
  p.a->transport->bind_peer("key-c",
                            binding_of(elsewhere, bravindle::driver::NodeIdentity::generate().identity().public_key()));

  log::Capture capture;
  const auto forged = p.carry(1, key_deliver({"key-c"}));
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->source_key_id) << "a row naming another key binds nothing";
  EXPECT_FALSE(p.a->transport->link_peer(link));
  EXPECT_TRUE(logged(capture, "bootstrap door (FenraEdge#636)"));

  const auto genuine = p.carry(2, key_deliver({"key-c", "key-b"}));
  ASSERT_TRUE(genuine);
  EXPECT_EQ(genuine->source_key_id, std::optional<std::string>("key-b"))
      << "the door binds the link and the frame passes the gate";
  EXPECT_EQ(p.a->transport->link_peer(link), std::optional<std::string>("key-b"));
  EXPECT_TRUE(logged(capture, "link ATTRIBUTED at the bootstrap door"));

  const auto next = p.carry(3, bytes_of("after the door"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source_key_id, std::optional<std::string>("key-b"))
      << "later frames attribute through the identified table";
}

TEST(TransportMeshDoor, TheDurableStoresBindingOpensTheDoorButAttributesNoFrameWithoutALiveOne) {
  auto directory = std::make_shared<StoredBindings>();
  DoorPair p(directory);
  const auto first = p.carry(0, bytes_of("hello"));
  ASSERT_TRUE(first && first->source_address);
  const auto link = first->source_address->second;
  directory->hold("key-b", {p.b->transport->transport_public_keys(), 2, BindingTier::Rooted});
  directory->hold("key-c", {bravindle::driver::NodeIdentity::generate().identity().public_key(), 2,
                            BindingTier::Rooted});

  log::Capture capture;
  const auto forged = p.carry(1, key_deliver({"key-c"}));
  ASSERT_TRUE(forged);
  EXPECT_FALSE(p.a->transport->link_peer(link));

  const auto named = p.carry(2, key_deliver({"key-b"}));
  ASSERT_TRUE(named);
  EXPECT_EQ(p.a->transport->link_peer(link), std::optional<std::string>("key-b"));
  EXPECT_FALSE(named->source_key_id) << "item 1 needs a live binding that owns its key";
  EXPECT_TRUE(logged(capture, "item 1 has NO binding in the peers map"));
  bool from_store = false;
  for (const auto& e : capture.events())
    if (e.message.find("link ATTRIBUTED at the bootstrap door") != std::string::npos)
      for (const auto& f : e.fields)
        from_store |= f.name == "binding_source" && f.value == "stored_transport_destination";
  EXPECT_TRUE(from_store);
  EXPECT_FALSE(p.a->transport->peer_binding("key-b")) << "the door installs no binding";
}

// B bound at A, owning its key, on a link the door bound to B: the gate's item 2 alone decides.
// (Its warnings share process-wide throttles with every other test, so they are checked where
// the gate is tested on its own.)
TEST(TransportMeshDoor, ABoundPeersFrameCountsAsItsOnlyWithAVerifiedSignedRoute) {
  struct Case {
    const char* name;
    std::shared_ptr<const RootingDirectory> directory;
  };
  const std::vector<Case> cases = {
      {"no rooting directory", nullptr},
      {"no verified route", std::make_shared<StoredBindings>(false)},
  };
  for (const auto& c : cases) {
    DoorPair p(c.directory);
    p.a->transport->bind_peer("key-b", binding_of(p.b->transport->destination(),
                                                  p.b->transport->transport_public_keys()));
    const auto bound = p.carry(0, key_deliver({"key-b"}));
    ASSERT_TRUE(bound && bound->source_address) << c.name;
    EXPECT_EQ(p.a->transport->link_peer(bound->source_address->second),
              std::optional<std::string>("key-b"))
        << c.name << ": the door still binds the link";
    EXPECT_FALSE(bound->source_key_id) << c.name;
    EXPECT_EQ(bound->transport_identity_key_id, std::optional<std::string>("key-b"))
        << c.name << ": the key the link resolved to goes with the unattributed frame";
    const auto next = p.carry(1, bytes_of("on the bound link"));
    ASSERT_TRUE(next) << c.name;
    EXPECT_FALSE(next->source_key_id) << c.name;
    EXPECT_EQ(next->transport_identity_key_id, std::optional<std::string>("key-b")) << c.name;
  }
}

}  // namespace
}  // namespace fenra::edge::transport
