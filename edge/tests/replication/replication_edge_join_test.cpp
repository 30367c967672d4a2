// Replication joined to the edge's run loop: two edges on 127.0.0.1 over the mesh transport,
// each with a replication runtime installed through the join. Frames reach replication only
// through the run loop's frame router, which hands them to the runtime's registry; the key row
// each node holds of itself converges into the other's directory.

#include <gtest/gtest.h>

#include <thread>

#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "fenra/edge/replication/edge_join.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using replication::testing::eventually;

// A mesh node with a replication runtime installed into its edge through the join.
struct ReplicatingNode {
  std::unique_ptr<testing::MeshNode> mesh_node;
  std::shared_ptr<replication::ReplicationRuntime> runtime;
  std::shared_ptr<replication::ReplicationMetrics> metrics =
      std::make_shared<replication::ReplicationMetrics>();

  testing::MeshNode* operator->() const { return mesh_node.get(); }
  void start_replication(const std::string& peer) {
    replication::ReplicationRuntimeConfig config;
    config.directory = mesh_node->store->directory;
    config.transport = mesh_node->mesh;
    config.local_key_id = mesh_node->node.key_id;
    config.cadence = 200ms;
    config.round_timeout = 2s;
    config.peers.emplace_back(peer, replication::EnvelopeKind::key);
    config.metrics = metrics;
    runtime = replication::ReplicationRuntime::start(std::move(config));
    mesh_node->edge->install_replication_registry(*replication::edge_join(runtime));
  }
  ~ReplicatingNode() {
    if (runtime) runtime->stop();
  }
};

TEST(ReplicationEdgeJoin, TheRunLoopRoutesFramesIntoTheRegistryAndKeysConverge) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(testing::Backend::Sqlite, 81, testing::Backend::Sqlite, 83);
  ReplicatingNode a{std::move(pair.a), nullptr};
  ReplicatingNode b{std::move(pair.b), nullptr};
  ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id));

  a.start_replication(b->node.key_id);
  b.start_replication(a->node.key_id);
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  {
    std::jthread run_a([&] { run_edge(*a->edge, shutdown.subscribe(), runtime); });
    std::jthread run_b([&] { run_edge(*b->edge, shutdown.subscribe(), runtime); });
    EXPECT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";

    EXPECT_TRUE(eventually(
        [&] { return b->store->directory->lookup_public_key(a->node.key_id).has_value(); }))
        << "B never learned A's key";
    EXPECT_TRUE(eventually(
        [&] { return a->store->directory->lookup_public_key(b->node.key_id).has_value(); }))
        << "A never learned B's key";
    const auto& counters = b.runtime->registry()->counters();
    EXPECT_GE(counters.routed_to_responder.load() + counters.routed_to_initiator.load(), 1u)
        << "frames reached B's registry through its run loop";
    // Every round an initiator finishes is tallied by how it ended.
    EXPECT_TRUE(eventually(
        [&] { return a.metrics->replication_round_outcomes_total.get("completed") >= 1; }));
    shutdown.send();
  }
}

}  // namespace
}  // namespace fenra::edge
