// Three nodes in one process, linked A-B and B-C only, keep their directories in step by rounds:
// what A signs reaches B, then C; a row that arrives before its signer is parked, then applied;
// a node killed mid-run loses nothing and applies nothing twice when it comes back, and the
// no-route backoff keeps the retries toward it bounded.

#include <gtest/gtest.h>

#include "edge/tests/replication_test_support.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;

const std::vector<EnvelopeKind> kPlanes = {EnvelopeKind::key, EnvelopeKind::attestation};

class ReplicationConvergence : public ::testing::TestWithParam<testing::MeshBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == testing::MeshBackend::Postgres) REQUIRE_SERVER();
  }
};

TEST_P(ReplicationConvergence, RowsSignedOnAReachCThroughBByRounds) {
  Mesh mesh(GetParam());
  auto& a = mesh.add("a", 11);
  auto& b = mesh.add("b", 21);
  auto& c = mesh.add("c", 31);
  mesh.link("a", "b");
  mesh.link("b", "c");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(a.emit("scores", "trust:x:v" + std::to_string(i)));

  mesh.start("a", {"b"}, kPlanes, 150ms);
  b.publishes = {a.node.key_id};  // b and c share no trust root: b relays a's rows as published
  mesh.start("b", {"a", "c"}, kPlanes, 150ms);
  mesh.start("c", {"b"}, kPlanes, 150ms);

  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& id : ids)
      if (!testing::holds_attestation(c.directory(), a.node.key_id, id)) return false;
    return true;
  })) << "C never caught up with A";
  EXPECT_TRUE(b.directory().lookup_public_key(a.node.key_id));
  EXPECT_TRUE(c.directory().lookup_public_key(a.node.key_id));
  // Keys travel both ways: A learns C's key through B too.
  EXPECT_TRUE(testing::eventually(
      [&] { return a.directory().lookup_public_key(c.node.key_id).has_value(); }));
  for (const auto& id : ids)
    EXPECT_TRUE(testing::holds_attestation(b.directory(), a.node.key_id, id));

  // Each row was applied once per node, however many rounds offered it. A row is visible in
  // the store before its apply returns and is counted, so the counts are awaited, then held.
  const auto applied = [](testing::MeshNode& n) {
    return n.metrics->replication_applied_total.get("attestation");
  };
  EXPECT_TRUE(testing::eventually([&] { return applied(b) >= 3u && applied(c) >= 3u; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(applied(b), 3u);
  EXPECT_EQ(applied(c), 3u);
  // C never links to A: it got A's rows only through B.
  EXPECT_EQ(c.transport->sends_to_dead.load(), 0u);

  // A row written later reaches C without waiting for C's own cadence to line up.
  const std::string late = a.emit("scores", "trust:late:v1");
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(c.directory(), a.node.key_id, late); }));
}

TEST_P(ReplicationConvergence, ARowBeforeItsSignerIsParkedThenApplied) {
  Mesh mesh(GetParam());
  auto& a = mesh.add("a", 12);
  auto& b = mesh.add("b", 22);
  mesh.link("a", "b");
  const std::string id = a.emit("scores", "trust:parked:v1");
  // B replicates attestations first and keys only after: the row lands before its signer.
  mesh.start("a", {}, {}, 1h);
  mesh.start("b", {"a"}, {EnvelopeKind::attestation}, 100ms);
  ASSERT_TRUE(testing::eventually([&] { return b.runtime->bridge()->signer_parks_total() > 0; }))
      << "the row was never parked on its missing signer";
  EXPECT_FALSE(testing::holds_attestation(b.directory(), a.node.key_id, id));
  EXPECT_EQ(b.runtime->bridge()->refusal_backoff().parked_count(), 1u);

  b.runtime->add_peer(a.node.key_id, EnvelopeKind::key);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(b.directory(), a.node.key_id, id); }));
  EXPECT_GE(b.runtime->bridge()->signer_releases_total(), 1u);
  EXPECT_EQ(b.runtime->bridge()->refusal_backoff().parked_count(), 0u);
}

TEST_P(ReplicationConvergence, AKilledNodeLosesNothingAndItsPeersBackOff) {
  Mesh mesh(GetParam());
  auto& a = mesh.add("a", 13);
  auto& b = mesh.add("b", 23);
  auto& c = mesh.add("c", 33);
  mesh.link("a", "b");
  mesh.link("b", "c");
  const std::string first = a.emit("scores", "trust:first:v1");
  mesh.start("a", {"b"}, kPlanes, 100ms);
  b.publishes = {a.node.key_id};  // b and c share no trust root: b relays a's rows as published
  mesh.start("b", {"a", "c"}, kPlanes, 100ms);
  mesh.start("c", {"b"}, kPlanes, 100ms);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(c.directory(), a.node.key_id, first); }));

  // B goes down; its store stays. A keeps signing.
  mesh.kill("b");
  const std::string second = a.emit("scores", "trust:second:v1");
  // C's first round toward the dead B meets no route and backs B off; how soon that round comes
  // depends on the machine's load, so it is awaited.
  ASSERT_TRUE(testing::eventually([&] {
    return c.transport->sends_to_dead.load() >= 1u &&
           c.runtime->no_route_backoff().backoff_snapshot().size() == 1u;
  }));
  std::this_thread::sleep_for(1500ms);
  // Both of C's planes toward B share one backoff entry: over 1.5 s, a handful of probes, not a
  // round per 100 ms tick per plane (which would be about 30).
  EXPECT_LE(c.transport->sends_to_dead.load(), 8u);
  const auto parked = c.runtime->no_route_backoff().backoff_snapshot();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].peer_key_id, b.node.key_id);
  EXPECT_GE(parked[0].backed_off_secs, 1.5);

  // A path to B learned by the transport releases B at once (no frame needed). The release
  // kicks C's planes toward B, whose round may already have met no route again and backed B
  // off anew: any entry now is one younger than the release.
  const auto released_at = std::chrono::steady_clock::now();
  c.runtime->peer_reachable(b.node.key_id, NoRouteExit::path_learned);
  const auto after = c.runtime->no_route_backoff().backoff_snapshot();
  const double since_release =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released_at).count();
  for (const auto& row : after) EXPECT_LE(row.backed_off_secs, since_release);

  const auto b_applied_before = b.metrics->replication_applied_total.get("attestation");
  b.publishes = {a.node.key_id};  // b and c share no trust root: b relays a's rows as published
  mesh.start("b", {"a", "c"}, kPlanes, 100ms);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(c.directory(), a.node.key_id, second); }));
  EXPECT_TRUE(testing::holds_attestation(b.directory(), a.node.key_id, first));
  // B applied only the row it missed; the one it held before the kill came back as held. A
  // row shows in a store before its apply returns and counts it: await the counts, then hold them.
  EXPECT_TRUE(testing::eventually([&] {
    return b.metrics->replication_applied_total.get("attestation") - b_applied_before >= 1u &&
           c.metrics->replication_applied_total.get("attestation") >= 2u;
  }));
  EXPECT_EQ(b.metrics->replication_applied_total.get("attestation") - b_applied_before, 1u);
  EXPECT_EQ(c.metrics->replication_applied_total.get("attestation"), 2u);
  // Frames from the restarted B keep it out of C's backoff.
  EXPECT_TRUE(testing::eventually(
      [&] { return c.runtime->no_route_backoff().backoff_snapshot().empty(); }));
}

// What a node advertises it can serve: every hash of its holdings finds a body whose own
// digest is that hash, on every plane the test can fill with real signed rows.
TEST_P(ReplicationConvergence, EveryAdvertisedHashIsServedByItsBody) {
  Mesh mesh(GetParam());
  auto& a = mesh.add("a", 14);
  auto& b = mesh.add("b", 24);
  mesh.link("a", "b");
  a.emit("scores", "trust:x:v1");
  a.emit("scores", "trust:y:v1");
  mesh.start("a", {}, {}, 1h);
  mesh.start("b", {"a"}, kPlanes, 100ms);
  // B holds its own key, A's key and A's attestations (replicated); A holds its own key and
  // B's (replicated by B's key round, whose Deliver A applies on its responder thread). Each
  // apply is awaited until it has returned, not until its row shows: a key row shows before
  // the store has indexed it by its hash, and A's rows reach B's attestation plane as soon as
  // A's key row shows there, while the key plane's apply is still writing that index entry.
  const auto applied = [](testing::MeshNode& n, std::string_view kind) {
    return n.metrics->replication_applied_total.get(kind);
  };
  ASSERT_TRUE(testing::eventually([&] {
    return applied(b, "attestation") == 2 && applied(b, "key") == 1 && applied(a, "key") == 1;
  }));
  for (auto* node : {&a, &b}) {
    for (EnvelopeKind kind : kPlanes) {
      const auto refs = node->runtime->bridge()->holdings(kind);
      EXPECT_EQ(refs.size(), 2u) << (node == &a ? "A " : "B ") << envelope_kind_name(kind);
      for (const auto& ref : refs) {
        const auto body = node->runtime->bridge()->envelope_bytes_by_hash(kind, ref.envelope_hash);
        ASSERT_TRUE(body) << (node == &a ? "A " : "B ") << envelope_kind_name(kind) << " "
                          << hash_hex(ref.envelope_hash);
        EXPECT_EQ(crypto::sha256(*body), ref.envelope_hash);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplicationConvergence,
                         ::testing::Values(testing::MeshBackend::Sqlite,
                                           testing::MeshBackend::Postgres),
                         [](const auto& info) {
                           return info.param == testing::MeshBackend::Sqlite ? "sqlite"
                                                                             : "postgres";
                         });

}  // namespace
}  // namespace fenra::edge::replication
