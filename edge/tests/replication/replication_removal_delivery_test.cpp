// The removal-delivery ledger as replication fills it: the summary drain of a removal plane
// tracks each row it offers, fetch records the requester it serves, and a peer's summary of the
// plane marks the rows it lists as held. A real self-revocation in a real directory.

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"
#include "fenra/edge/replication/coordinator.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::edge::replication {
namespace {

using federation::crossing::testing::Signer;
using PeerState = RemovalDeliveryLedger::PeerState;

class Silent final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "silent"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
};

// A key that revokes itself, stored: the row of the revocation plane this node holds.
records::Revocation self_revocation(const federation::FederationDirectory& dir, const Signer& key) {
  dir.put_public_key(records::SignedKeyRecord{key.record()});
  const std::string digest =
      base::hex_encode(records::ed25519_pubkey_sha256(key.record().pubkey_ed25519_base64));
  records::Revocation r;
  r.revocation_id = "rev-1";
  r.revoked_key_id = key.key_id();
  r.revoked_key_sha256_ed25519_raw = digest;
  r.revoking_key_id = key.key_id();
  r.reason = "key compromised";
  r.revoked_at = base::parse_rfc3339("2026-04-30T00:00:00Z");
  r.effective_at = base::parse_rfc3339("2026-04-30T12:00:00Z");
  r.scrub_key_id = key.key_id();
  r.scrub_timestamp = base::parse_rfc3339("2026-05-01T00:00:00Z");
  r.revocation_envelope = base::json::parse(
      R"({"revocation_id":"rev-1","revoked_key_id":")" + key.key_id() +
      R"(","revoked_key_sha256_ed25519_raw":")" + digest + R"(","revoking_key_id":")" +
      key.key_id() +
      R"(","reason":"key compromised","revoked_at":"2026-04-30T00:00:00+00:00",)"
      R"("effective_at":"2026-04-30T12:00:00+00:00","scrub_timestamp":"2026-05-01T00:00:00+00:00"})");
  r.original_content_hash = records::envelope_content_hash(r.revocation_envelope);
  const auto signature = key.sign(r.revocation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
  dir.put_revocation(records::SignedRevocation{r});
  return dir.revocations_for(key.key_id()).at(0);
}

TEST(RemovalDelivery, OfferedServedAndHeldAcrossTheRoundPaths) {
  const auto store = edge::testing::open_store(edge::testing::Backend::Sqlite);
  const Signer key("rev-self", 61);
  self_revocation(*store->directory, key);
  const auto metrics = std::make_shared<EdgeMetrics>();
  const auto bridge = std::make_shared<ReplicationBridge>(BridgeConfig{
      .directory = store->directory,
      .edge_metrics = metrics,
      .local_key_id = key.key_id(),
  });
  const RemovalDeliveryLedger& ledger = metrics->removal_delivery;

  // A round's summary offers the revocation and tracks it; the holdings drain offers the same.
  const std::vector<EnvelopeRef> offered =
      bridge->advertise(EnvelopeKind::revocation, std::string("peer-b"));
  ASSERT_EQ(offered.size(), 1u);
  const EnvelopeHash hash = offered[0].envelope_hash;
  EXPECT_TRUE(ledger.tracked("revocation", hash));
  const std::vector<HoldingEntry> drained =
      bridge->holdings_view(std::string("peer-b"), EnvelopeKind::revocation);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].content_hash, hash);

  // Fetch serves the body the advertised hash names; only a known requester is recorded.
  const std::uint64_t before = unix_millis(base::Instant::now());
  const auto body = bridge->fetch(EnvelopeKind::revocation, hash, std::nullopt);
  ASSERT_TRUE(body);
  // A revocation is advertised under its stored row hash; the body is that row's wire form.
  const ReplicatedDocument doc = read_wire_document(
      EnvelopeKind::revocation,
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  EXPECT_EQ(std::get<records::SignedRevocation>(doc).revocation.persist_row_hash,
            base::hex_encode(hash));
  EXPECT_EQ(ledger.snapshot().at(0).offered, 0u);
  ASSERT_TRUE(bridge->fetch(EnvelopeKind::revocation, hash, std::string("peer-b")));
  ASSERT_TRUE(bridge->fetch(EnvelopeKind::revocation, hash, std::string("peer-c")));
  const auto served = ledger.peer("revocation", hash, "peer-b");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->state, PeerState::served);
  EXPECT_GE(served->at_ms, before);

  // peer-b's summary of the plane lists the row (and one this node never offered): the row is
  // held by peer-b now, the other is not tracked. The responder marks it before it answers.
  auto silent = std::make_shared<Silent>();
  RoundCoordinator responder("peer-b", EnvelopeKind::revocation, SessionRole::Responder, silent,
                             bridge);
  EnvelopeHash unknown{};
  unknown.fill(0x5e);
  const ReplicationMessage summary =
      SummaryMessage{EnvelopeKind::revocation, {{hash, 1}, {unknown, 2}}};
  (void)responder.drive_round_step(InboundRequest{summary, 7, false});
  EXPECT_EQ(ledger.peer("revocation", hash, "peer-b")->state, PeerState::held);
  EXPECT_FALSE(ledger.tracked("revocation", unknown));
  // A held row served again stays held.
  ASSERT_TRUE(bridge->fetch(EnvelopeKind::revocation, hash, std::string("peer-b")));
  EXPECT_EQ(ledger.peer("revocation", hash, "peer-b")->state, PeerState::held);

  // The initiator side marks from the summaries it receives as well; a summary of another plane
  // marks nothing.
  RoundCoordinator initiator("peer-d", EnvelopeKind::revocation, SessionRole::Initiator, silent,
                             bridge);
  (void)initiator.drive_round_step(
      InboundRequest{SummaryMessage{EnvelopeKind::key, {{hash, 1}}}, 0, true});
  EXPECT_EQ(ledger.peer("revocation", hash, "peer-d"), std::nullopt);
  (void)initiator.drive_round_step(InboundRequest{summary, 0, true});
  EXPECT_EQ(ledger.peer("revocation", hash, "peer-d")->state, PeerState::held);

  const RemovalDeliveryLedger::Row row = ledger.snapshot().at(0);
  EXPECT_EQ(row.offered, 3u);
  EXPECT_EQ(row.acked, 2u);
  EXPECT_EQ(row.unacked_peers, (std::vector<std::string>{"peer-c"}));

  // Without the edge's metrics the same paths record nothing and fail nothing.
  const auto bare = std::make_shared<ReplicationBridge>(
      BridgeConfig{.directory = store->directory, .local_key_id = key.key_id()});
  EXPECT_EQ(bare->holdings_view(std::string("peer-b"), EnvelopeKind::revocation).size(), 1u);
  EXPECT_TRUE(bare->fetch(EnvelopeKind::revocation, hash, std::string("peer-b")));
  RoundCoordinator plain("peer-b", EnvelopeKind::revocation, SessionRole::Responder, silent, bare);
  (void)plain.drive_round_step(InboundRequest{summary, 8, false});
}

// The revocation travels by rounds: B, which holds the revoked key's record, pulls the plane
// from A, applies the revocation A publishes, and A's ledger shows B served.
TEST(RemovalDelivery, ARevocationReachesAPeerByRoundsAndTheServeIsRecorded) {
  using namespace std::chrono_literals;
  testing::Mesh mesh;
  auto& a = mesh.add("a", 15);
  auto& b = mesh.add("b", 25);
  mesh.link("a", "b");
  const Signer key("rev-self", 62);
  const records::Revocation revocation = self_revocation(a.directory(), key);
  b.directory().put_public_key(records::SignedKeyRecord{key.record()});
  a.publishes = {key.key_id()};
  mesh.start("a", {}, {}, 1h);
  mesh.start("b", {"a"}, {EnvelopeKind::revocation}, 100ms);
  ASSERT_TRUE(
      testing::eventually([&] { return !b.directory().revocations_for(key.key_id()).empty(); }));
  EXPECT_EQ(b.directory().revocations_for(key.key_id()).at(0).revocation_id,
            revocation.revocation_id);
  EnvelopeHash hash{};
  ASSERT_EQ(base::hex_decode(revocation.persist_row_hash).size(), hash.size());
  const auto bytes = base::hex_decode(revocation.persist_row_hash);
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  const auto served = a.edge_metrics->removal_delivery.peer("revocation", hash, b.node.key_id);
  ASSERT_TRUE(served);
  EXPECT_NE(served->state, PeerState::known);
}

}  // namespace
}  // namespace fenra::edge::replication
