// The runtime operations a host steers: the registry count over both roles, and a subject pull
// toward a rooted peer over the mesh, which dispatches on every subject-pullable plane and
// brings the subject's key row across; toward an unrooted peer every plane's failure is named.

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

std::shared_ptr<replication::ReplicationRuntime> start_on(testing::MeshNode& node) {
  replication::ReplicationRuntimeConfig config;
  config.directory = node.store->directory;
  config.transport = node.mesh;
  config.local_key_id = node.node.key_id;
  config.cadence = std::chrono::hours(1);
  config.round_timeout = 2s;
  auto runtime = replication::ReplicationRuntime::start(std::move(config));
  node.edge->install_replication_registry(*replication::edge_join(runtime));
  return runtime;
}

TEST(ReplicationSubjectPull, APullToARootedPeerIsDispatchedAndBringsTheSubjectsKey) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(testing::Backend::Sqlite, 91, testing::Backend::Sqlite, 93);
  auto& a = *pair.a;
  auto& b = *pair.b;
  ASSERT_FALSE(a.store->directory->lookup_public_key(b.node.key_id));
  auto runtime_a = start_on(a);
  auto runtime_b = start_on(b);
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  {
    std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
    std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });
    EXPECT_TRUE(testing::announce_until_paths(*a.mesh, *b.mesh)) << "no path between A and B";

    EXPECT_EQ(runtime_a->registered_count(), 0u);
    std::vector<std::string> failures;
    ASSERT_TRUE(eventually([&] {
      failures = runtime_a->pull_subject_testimony(b.node.key_id, b.node.key_id);
      return failures.empty();
    })) << (failures.empty() ? "" : failures.front());
    // One initiator per subject-pullable plane, and the subject's key row arrives.
    EXPECT_GE(runtime_a->registered_count(), replication::subject_pullable_kinds().size());
    EXPECT_EQ(runtime_a->active_peers().size(), replication::subject_pullable_kinds().size());
    EXPECT_TRUE(eventually(
        [&] { return a.store->directory->lookup_public_key(b.node.key_id).has_value(); }))
        << "A never received B's key row";
    // B served the pull: its responders count in its registry.
    EXPECT_GE(runtime_b->registered_count(), 1u);
    shutdown.send();
  }
  runtime_a->stop();
  runtime_b->stop();
  EXPECT_THROW(runtime_a->pull_subject_testimony(b.node.key_id, "s"),
               replication::RuntimeStopped);
}

TEST(ReplicationSubjectPull, EveryUnsentPlaneIsNamedInPullOrder) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(testing::Backend::Sqlite, 95, testing::Backend::Sqlite, 97);
  auto runtime = start_on(*pair.a);
  const auto failures = runtime->pull_subject_testimony("nobody-roots-this", "subject");
  ASSERT_EQ(failures.size(), 5u);
  const char* kinds[] = {"Key: ", "Attestation: ", "IdentityOccurrence: ",
                         "IdentityOccurrenceRevocation: ", "TransportDestination: "};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].rfind(kinds[i], 0), 0u) << failures[i];
  }
  EXPECT_EQ(runtime->registered_count(), 5u);
  runtime->remove_peer("nobody-roots-this", replication::EnvelopeKind::key);
  EXPECT_EQ(runtime->registered_count(), 4u);
  runtime->stop();
}

}  // namespace
}  // namespace fenra::edge
