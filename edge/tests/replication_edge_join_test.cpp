// Replication joined to the edge's run loop: two edges on 127.0.0.1 over the mesh transport,
// each with a replication runtime installed through the join. Frames reach replication only
// through the run loop's frame router, which hands them to the runtime's registry; the key row
// each node holds of itself converges into the other's directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "bravindle/std/interface_config.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/edge/replication/edge_join.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;

// The name joins two random draws so that runs at the same time get separate paths; the directory
// itself is not created here. Removal goes through an error_code because an exception leaving a
// destructor would end the test program.
struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("fenra_edge_join_" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Members are destroyed in reverse order, so dir goes last, after this node's own handles on the
// mesh and the edge. The edge and the replication runtime are given the same mesh and the same
// store directory, which is why the test can look in store->directory for a key row that
// replication brought in.
struct Node {
  TempDir dir;
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::optional<Edge> edge;
  std::shared_ptr<replication::ReplicationRuntime> runtime;

  Node(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section) {
    store = testing::open_store(testing::Backend::Sqlite);
    node = testing::make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.announce_app_data = {seed};
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
    edge.emplace(EdgeBuilder()
                     .transport(mesh)
                     .directory(store->directory)
                     .outbound_queue(store->queue)
                     .local_signer(node.signer)
                     .own_key_record(node.record)
                     .build());
  }
  // Call this before run_edge, since it installs the registry into the edge that the run loop
  // drives. The one configured pair is key rows with this peer, so no other kind of row is set up
  // for exchange.
  void start_replication(const std::string& peer) {
    replication::ReplicationRuntimeConfig config;
    config.directory = store->directory;
    config.transport = mesh;
    config.local_key_id = node.key_id;
    config.cadence = 200ms;
    config.round_timeout = 2s;
    config.peers.emplace_back(peer, replication::EnvelopeKind::key);
    runtime = replication::ReplicationRuntime::start(std::move(config));
    edge->install_replication_registry(*replication::edge_join(runtime));
  }
  // Stops replication while the mesh and the store are still alive; if start_replication was never
  // called, runtime is null and there is nothing to stop.
  ~Node() {
    if (runtime) runtime->stop();
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 45s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last check after the deadline counts a condition that came true during the final 20 ms
  // sleep.
  return done();
}

TEST(ReplicationEdgeJoin, TheRunLoopRoutesFramesIntoTheRegistryAndKeysConverge) {
  base::log::Capture quiet;
  bravindle::interfaces::InterfaceConfig server;
  server.name = "backbone";
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  // Port 0 lets the system pick a free port, so a has to be built first: the client below asks a's
  // mesh which port it got.
  server.listen_port = 0;
  Node a(81, server);
  bravindle::interfaces::InterfaceConfig client;
  client.name = "uplink";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = a.mesh->tcp_server_port(0).value_or(0);
  Node b(83, client);
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), transport::BindingTier::Rooted});
  // If B already held A's key, the wait below would pass with nothing replicated.
  ASSERT_FALSE(b.store->directory->lookup_public_key(a.node.key_id));

  a.start_replication(b.node.key_id);
  b.start_replication(a.node.key_id);
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  {
    // Both threads are joined at the closing brace and their lambdas take no stop token, so the
    // run loops have to end through the shutdown signal. The checks in this block are therefore
    // EXPECT: a failed ASSERT would return before shutdown.send() and leave the join waiting.
    std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
    std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });
    std::this_thread::sleep_for(300ms);  // the client connects
    a.mesh->announce();
    b.mesh->announce();

    EXPECT_TRUE(eventually(
        [&] { return b.store->directory->lookup_public_key(a.node.key_id).has_value(); }))
        << "B never learned A's key";
    EXPECT_TRUE(eventually(
        [&] { return a.store->directory->lookup_public_key(b.node.key_id).has_value(); }))
        << "A never learned B's key";
    // One routed frame in either role is enough, so the two counters are summed.
    const auto& counters = b.runtime->registry()->counters();
    EXPECT_GE(counters.routed_to_responder.load() + counters.routed_to_initiator.load(), 1u)
        << "frames reached B's registry through its run loop";
    shutdown.send();
  }
}

}  // namespace
}  // namespace fenra::edge
