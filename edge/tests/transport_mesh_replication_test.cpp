// Replication rounds between two nodes over the mesh transport on 127.0.0.1 (a TCP server on
// one, a TCP client on the other): every frame of a round crosses a real link, larger ones as
// fragments, and is handed to the node's replication registry with the peer its link is
// attributed to. The key row each node holds of itself converges into the other's directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "bravindle/std/interface_config.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("fenra_mesh_repl_" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// One node: its store and keys, its mesh transport, its replication runtime, and the loop that
// hands each frame the transport receives to the runtime's registry.
struct Node {
  TempDir dir;
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::shared_ptr<replication::ReplicationRuntime> runtime;
  std::shared_ptr<replication::ReplicationMetrics> metrics =
      std::make_shared<replication::ReplicationMetrics>();
  InboundChannel channel;
  std::jthread listener;
  std::thread router;

  Node(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section) {
    store = testing::open_store(testing::Backend::Sqlite);
    node = testing::make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.announce_app_data = {seed};
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
  }
  void start(const std::string& peer) {
    replication::ReplicationRuntimeConfig config;
    config.directory = store->directory;
    config.transport = mesh;
    config.local_key_id = node.key_id;
    config.metrics = metrics;
    config.cadence = 200ms;
    config.round_timeout = 2s;
    config.peers.emplace_back(peer, replication::EnvelopeKind::key);
    runtime = replication::ReplicationRuntime::start(std::move(config));
    listener = std::jthread([this, sender = channel.sender()](std::stop_token stop) {
      mesh->listen(sender, stop);
    });
    router = std::thread([this] {
      while (auto frame = channel.receive())
        runtime->registry()->route_frame(frame->envelope_bytes, frame->source_key_id);
    });
  }
  ~Node() {
    if (runtime) runtime->stop();
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
    if (router.joinable()) router.join();
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 45s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(TransportMeshReplication, KeyRowsConvergeOverTheMesh) {
  base::log::Capture quiet;
  bravindle::interfaces::InterfaceConfig server;
  server.name = "backbone";
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  Node a(71, server);
  bravindle::interfaces::InterfaceConfig client;
  client.name = "uplink";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = a.mesh->tcp_server_port(0).value_or(0);
  Node b(73, client);
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), transport::BindingTier::Rooted});
  ASSERT_FALSE(b.store->directory->lookup_public_key(a.node.key_id));
  ASSERT_FALSE(a.store->directory->lookup_public_key(b.node.key_id));

  a.start(b.node.key_id);
  b.start(a.node.key_id);
  std::this_thread::sleep_for(300ms);  // the client connects
  a.mesh->announce();
  b.mesh->announce();

  EXPECT_TRUE(eventually([&] { return b.store->directory->lookup_public_key(a.node.key_id).has_value(); }))
      << "B never learned A's key";
  EXPECT_TRUE(eventually([&] { return a.store->directory->lookup_public_key(b.node.key_id).has_value(); }))
      << "A never learned B's key";
  EXPECT_GE(a.mesh->live_link_count(), 1u);
  EXPECT_GE(b.runtime->registry()->counters().routed_to_responder.load() +
                b.runtime->registry()->counters().routed_to_initiator.load(),
            1u);
}

}  // namespace
}  // namespace fenra::edge
