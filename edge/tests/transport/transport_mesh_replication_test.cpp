// Replication rounds between two nodes over the mesh transport on 127.0.0.1 (a TCP server on
// one, a TCP client on the other): every frame of a round crosses a real link, larger ones as
// fragments, and is handed to the node's replication registry with the peer its link is
// attributed to. The key row each node holds of itself converges into the other's directory.

#include <gtest/gtest.h>

#include <thread>

#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using replication::testing::eventually;

// One node over the mesh with its replication runtime and the loop that hands each frame the
// transport receives to the runtime's registry (no edge: the registry is reached directly).
struct Node {
  std::unique_ptr<testing::MeshNode> mesh_node;
  std::shared_ptr<replication::ReplicationRuntime> runtime;
  std::shared_ptr<replication::ReplicationMetrics> metrics =
      std::make_shared<replication::ReplicationMetrics>();
  InboundChannel channel;
  std::jthread listener;
  std::thread router;

  explicit Node(std::unique_ptr<testing::MeshNode> n) : mesh_node(std::move(n)) {}
  testing::MeshNode* operator->() const { return mesh_node.get(); }
  void start(const std::string& peer) {
    replication::ReplicationRuntimeConfig config;
    config.directory = mesh_node->store->directory;
    config.transport = mesh_node->mesh;
    config.local_key_id = mesh_node->node.key_id;
    config.metrics = metrics;
    config.cadence = 200ms;
    config.round_timeout = 2s;
    config.peers.emplace_back(peer, replication::EnvelopeKind::key);
    runtime = replication::ReplicationRuntime::start(std::move(config));
    listener = std::jthread([this, sender = channel.sender()](std::stop_token stop) {
      mesh_node->mesh->listen(sender, stop);
    });
    router = std::thread([this] {
      while (auto frame = channel.receive())
        runtime->registry()->route_frame(frame->envelope_bytes, frame->source_key_id);
    });
  }
  // Torn down in the host's order at its exit: the transport first. A round of this node toward
  // a peer torn down before it may be waiting in a send for a path or a link to that peer, which
  // the runtime's stop cannot cut short: it waits out its bound (tens of seconds) unless the
  // transport's stop fails it at once.
  ~Node() {
    mesh_node->mesh->stop();
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
    if (runtime) runtime->stop();
    if (router.joinable()) router.join();
  }
};

TEST(TransportMeshReplication, KeyRowsConvergeOverTheMesh) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(testing::Backend::Sqlite, 71, testing::Backend::Sqlite, 73,
                                       /*with_edges=*/false);
  Node a(std::move(pair.a));
  Node b(std::move(pair.b));
  ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id));
  ASSERT_FALSE(a->store->directory->lookup_public_key(b->node.key_id));

  a.start(b->node.key_id);
  b.start(a->node.key_id);
  ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";

  EXPECT_TRUE(eventually([&] { return b->store->directory->lookup_public_key(a->node.key_id).has_value(); }))
      << "B never learned A's key";
  EXPECT_TRUE(eventually([&] { return a->store->directory->lookup_public_key(b->node.key_id).has_value(); }))
      << "A never learned B's key";
  EXPECT_GE(a->mesh->live_link_count(), 1u);
  EXPECT_GE(b.runtime->registry()->counters().routed_to_responder.load() +
                b.runtime->registry()->counters().routed_to_initiator.load(),
            1u);
}

}  // namespace
}  // namespace fenra::edge
