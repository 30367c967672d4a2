// The runtime's peer set converged as a whole: a peer set in place of the planes replicates its
// rows, a list without it removes its planes, an empty list removes every plane, and a stopped
// runtime refuses the change; the scheduler's published command channel reaches it until the
// stop.

#include <gtest/gtest.h>

#include "edge/tests/replication_test_support.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;

TEST(ReplicationSetPeers, ConvergesThePlanesToExactlyTheList) {
  Mesh mesh(testing::MeshBackend::Sqlite);
  auto& a = mesh.add("a", 14);
  auto& b = mesh.add("b", 24);
  mesh.link("a", "b");
  const std::string id = a.emit("scores", "trust:set:v1");
  mesh.start("a", {}, {}, 1h);
  mesh.start("b", {}, {}, 100ms);
  b.runtime->add_peer("stale-peer", EnvelopeKind::key);

  const auto entries = replication_peer_entries(a.node.key_id);
  ASSERT_EQ(entries.size(), 14u);
  EXPECT_EQ(entries.front().second, EnvelopeKind::attestation);
  EXPECT_EQ(entries.back().second, EnvelopeKind::community_membership_listing);
  b.runtime->set_peers(entries);
  const auto active = b.runtime->active_peers();
  EXPECT_EQ(active.size(), 14u);
  for (const auto& [peer, kind] : active) EXPECT_EQ(peer, a.node.key_id);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(b.directory(), a.node.key_id, id); }));

  // Setting the same list again changes nothing; an empty one removes every plane.
  b.runtime->set_peers(entries);
  EXPECT_EQ(b.runtime->active_peers(), active);
  // The scheduler's command channel, opened and published at start: what it carries reaches the
  // scheduler's run loop.
  const std::optional<SchedulerHandle> handle = b.runtime->published_scheduler_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->permits.get(), &b.runtime->scheduler().gate());
  ASSERT_EQ(handle->commands.try_send(RemoveInitiator{a.node.key_id, EnvelopeKind::attestation}),
            SchedulerCommandSender::Sent::Queued);
  EXPECT_TRUE(testing::eventually([&] { return b.runtime->scheduler().active_planes() == 13; }));
  b.runtime->set_peers({});
  EXPECT_TRUE(b.runtime->active_peers().empty());

  b.runtime->stop();
  EXPECT_THROW(b.runtime->set_peers(entries), RuntimeStopped);
  EXPECT_EQ(handle->commands.try_send(RoundNow{}), SchedulerCommandSender::Sent::Closed);
}

}  // namespace
}  // namespace fenra::edge::replication
