// Who may receive a row: real signed attestations of node A against peers, with the verdict and
// the withhold entry each gets, and a round that shows a withheld row never reaches that peer's
// frames, neither as a reference in a summary nor as a body in a deliver.

#include <gtest/gtest.h>

#include "edge/tests/replication_test_support.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;

records::Attestation stored(const testing::MeshNode& n, const std::string& id) {
  for (auto& a : n.directory().list_attestations_by(n.node.key_id))
    if (a.attestation_id == id) return a;
  throw std::runtime_error("no row " + id);
}

TEST(ReplicationAudience, RowsAgainstPeersWithVerdictAndWithholdEntry) {
  Mesh mesh;
  auto& a = mesh.add("a", 15);
  auto& b = mesh.add("b", 25);
  auto& c = mesh.add("c", 35);
  a.directory().apply_replicated_key_record(records::SignedKeyRecord{b.node.record.record});
  const std::string open_row = a.emit("scores", "trust:open:v1");
  const std::string about_b = a.emit("scores", "trust:about:v1", "self", b.node.key_id);
  const std::string own_devices = a.emit("scores", "trust:mine:v1", "self");
  const std::string trace =
      a.emit("scores", "trace:sample:v1", "federation", std::nullopt, {a.node.key_id});
  mesh.start("a", {}, {}, 1h);
  ReplicationBridge& bridge = *a.runtime->bridge();

  struct Case {
    std::string row;
    std::optional<std::string> peer;
    bool served;
    std::string detail;  // a fragment of the withhold entry
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {open_row, b.node.key_id, true, ""},
      {open_row, c.node.key_id, true, ""},
      {open_row, none, true, ""},  // the whole federation, attributed or not
      {about_b, none, false, "fetch: peer is outside the row's audience (`self`)"},
      {about_b, b.node.key_id, true, ""},  // the subject is a party of its row
      {about_b, c.node.key_id, false, "fetch: peer is outside the row's audience (`self`)"},
      {own_devices, b.node.key_id, false, "fetch: peer is outside the row's audience (`self`)"},
      {own_devices, a.node.key_id, true, ""},  // the author
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.row + " to " + c2.peer.value_or("<unattributed>"));
    const records::Attestation row = stored(a, c2.row);
    const auto hashed = content_hash_of(ReplicatedDocument(row));
    ASSERT_TRUE(hashed);
    const auto before = withhold_count(*a.edge_metrics, WithholdReason::recipient_not_in_send_set);
    const auto body = bridge.fetch(EnvelopeKind::attestation, hashed->content_hash, c2.peer);
    EXPECT_EQ(body.has_value(), c2.served);
    if (c2.served) {
      EXPECT_EQ(crypto::sha256(*body), hashed->content_hash);
      EXPECT_EQ(withhold_count(*a.edge_metrics, WithholdReason::recipient_not_in_send_set), before);
    } else {
      // Withheld under recipient_not_in_send_set, attributed to the peer.
      EXPECT_EQ(withhold_count(*a.edge_metrics, WithholdReason::recipient_not_in_send_set),
                before + 1);
      const auto recent = a.edge_metrics->recent_withholds.snapshot().back();
      EXPECT_EQ(recent.peer_key_id, c2.peer.value_or("<unattributed>"));
      EXPECT_NE(recent.detail.find(c2.detail), std::string::npos) << recent.detail;
    }
  }
  // A trace row goes to no peer without an accord-conferred `infra:serve`, its own author and
  // the peer it names included: withheld under serve_capability_missing, and from a request
  // that names no peer at all.
  const auto trace_hash = content_hash_of(ReplicatedDocument(stored(a, trace)))->content_hash;
  for (const std::optional<std::string>& peer :
       {std::optional<std::string>(b.node.key_id), std::optional<std::string>(a.node.key_id)}) {
    const auto before = withhold_count(*a.edge_metrics, WithholdReason::serve_capability_missing);
    EXPECT_FALSE(bridge.fetch(EnvelopeKind::attestation, trace_hash, peer));
    EXPECT_EQ(withhold_count(*a.edge_metrics, WithholdReason::serve_capability_missing),
              before + 1);
    EXPECT_EQ(a.edge_metrics->recent_withholds.snapshot().back(),
              (RecentWithhold{*peer, "legA-no-role", WithholdReason::serve_capability_missing}));
  }
  EXPECT_FALSE(bridge.fetch(EnvelopeKind::attestation, trace_hash, std::nullopt));
  EXPECT_NE(a.edge_metrics->recent_withholds.snapshot().back().detail.find(
                "withheld from an unattributed requester"),
            std::string::npos);
  // The advertise set to a peer is what fetch would serve it.
  const auto offered = bridge.advertise(EnvelopeKind::attestation, b.node.key_id);
  std::set<EnvelopeHash> offered_hashes;
  for (const auto& r : offered) offered_hashes.insert(r.envelope_hash);
  auto hash_of = [&](const std::string& id) {
    return content_hash_of(ReplicatedDocument(stored(a, id)))->content_hash;
  };
  EXPECT_EQ(offered_hashes, (std::set<EnvelopeHash>{hash_of(open_row), hash_of(about_b)}));
  EXPECT_EQ(bridge.holdings(EnvelopeKind::attestation).size(), 4u);
}

// The gate's order over one bridge: the plane's reach toward the peer, the first-contact
// admission, the row's own audience, and for a row this node does not publish, a trust root in
// common with the peer. Each withheld row is recorded against the peer under its kind.
TEST(ReplicationAudience, TheGateJudgesReachAudienceAndRootsInOrder) {
  Mesh mesh;
  auto& a = mesh.add("a", 17);
  auto& b = mesh.add("b", 27);
  auto& c = mesh.add("c", 37);
  for (auto* n : {&b, &c})
    a.directory().apply_replicated_key_record(records::SignedKeyRecord{n->node.record.record});
  const std::string open_row = a.emit("scores", "trust:open:v1");
  const std::string self_delegation =
      a.emit("delegates_to", "trust:accepts:v1", "federation", a.node.key_id);
  const std::string own_devices = a.emit("scores", "trust:mine:v1", "self");
  // A row of c's that a holds by replication: a does not publish its author.
  const std::string relayed = c.emit("scores", "trust:relayed:v1");
  {
    ReplicationBridge carrier(BridgeConfig{.directory = c.store->directory});
    ReplicationBridge receiver(BridgeConfig{.directory = a.store->directory});
    const auto row = [&] {
      for (auto& r : c.directory().list_attestations_by(c.node.key_id))
        if (r.attestation_id == relayed) return r;
      throw std::runtime_error("no relayed row");
    }();
    const std::string bytes = wire_bytes(ReplicatedDocument(row));
    ASSERT_TRUE(std::holds_alternative<Applied>(receiver.apply_envelope_bytes(
        EnvelopeKind::attestation,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        c.node.key_id)));
  }
  auto relayed_row = [&] {
    for (auto& r : a.directory().list_attestations_by(c.node.key_id))
      if (r.attestation_id == relayed) return r;
    throw std::runtime_error("relayed row not held");
  }();

  std::map<std::string, std::optional<AttestationReach>> reach = {
      {b.node.key_id, AttestationReach::consent}};
  ReplicationBridge bridge(BridgeConfig{
      .directory = a.store->directory,
      .edge_metrics = a.edge_metrics,
      .local_key_id = a.node.key_id,
      .attestation_reach = [&](const std::string& peer) { return reach.at(peer); },
  });
  struct Case {
    std::string label;
    records::Attestation row;
    std::optional<AttestationReach> reach;
    bool served;
    std::uint8_t kind;   // of the recent error when withheld
    std::string detail;  // a fragment of it
  };
  const std::vector<Case> cases = {
      {"an open row by consent", stored(a, open_row), AttestationReach::consent, true, 0, ""},
      {"no reach at all", stored(a, open_row), std::nullopt, false, 3,
       "fetch: attestation: not consent-included"},
      {"a self row to a family-reached peer", stored(a, own_devices), AttestationReach::family,
       false, 3, "fetch: peer reached by the `family` axis, which carries no `self` rows"},
      {"a self row to a first contact", stored(a, own_devices), AttestationReach::first_contact,
       false, 3, "peer reached by the `first_contact` axis, which carries no `self` rows"},
      {"a federation row to a family-reached peer", stored(a, open_row), AttestationReach::family,
       false, 3, "peer reached by the `family` axis, which carries no `federation` rows"},
      {"a first contact gets no mere federation row", stored(a, open_row),
       AttestationReach::first_contact, false, 3,
       "fetch: attestation: not consent-included — first-contact reach carries only this "
       "node's allegiance facts"},
      {"a first contact gets the node's self-delegation", stored(a, self_delegation),
       AttestationReach::first_contact, true, 0, ""},
      {"a self-collective peer is still outside the owner's own devices", stored(a, own_devices),
       AttestationReach::self_collective, false, 3,
       "fetch: peer is outside the row's audience (`self`)"},
      {"a relayed row to a peer with no root in common", relayed_row, AttestationReach::consent,
       false, 8, "fetch: no valid trust root in common with this peer (FenraEdge#659)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    reach[b.node.key_id] = k.reach;
    const auto hashed = content_hash_of(ReplicatedDocument(k.row));
    ASSERT_TRUE(hashed);
    const auto before = withhold_count(*a.edge_metrics, WithholdReason{k.kind});
    const auto body = bridge.fetch(EnvelopeKind::attestation, hashed->content_hash, b.node.key_id);
    EXPECT_EQ(body.has_value(), k.served);
    if (!k.served) {
      EXPECT_EQ(withhold_count(*a.edge_metrics, WithholdReason{k.kind}), before + 1);
      const auto recent = a.edge_metrics->recent_withholds.snapshot().back();
      EXPECT_EQ(recent.peer_key_id, b.node.key_id);
      EXPECT_NE(recent.detail.find(k.detail), std::string::npos) << recent.detail;
    }
  }
  // Within one sweep the Rooted verdict of a peer is asked once: a second withheld row of
  // another author reuses it, and the owner of a node is read once per half minute.
  ReplicationBridge::GateCaches caches;
  const auto reads = bridge.owner_reads();
  EXPECT_FALSE(bridge.rooted_with(b.node.key_id, caches));
  const auto after_first = bridge.owner_reads();
  EXPECT_FALSE(bridge.rooted_with(b.node.key_id, caches));
  EXPECT_EQ(bridge.owner_reads(), after_first);
  EXPECT_LE(after_first - reads, 2u);
  EXPECT_EQ(bridge.owner_of_cached(a.node.key_id).kind, OwnerLookup::Kind::NoOwner);
}

// Who may receive one row by its own fields, with the basis of each verdict.
TEST(ReplicationAudience, RowVerdictsNameTheirBasis) {
  Mesh mesh;
  auto& a = mesh.add("a", 18);
  auto& b = mesh.add("b", 28);
  auto& c = mesh.add("c", 38);
  for (auto* n : {&b, &c})
    a.directory().apply_replicated_key_record(records::SignedKeyRecord{n->node.record.record});
  ReplicationBridge bridge(BridgeConfig{.directory = a.store->directory});
  const auto open_row = stored(a, a.emit("scores", "trust:open:v1"));
  const auto about_b = stored(a, a.emit("scores", "trust:about:v1", "self", b.node.key_id));
  const auto naming_c =
      stored(a, a.emit("scores", "trust:names:v1", "self", std::nullopt, {c.node.key_id}));
  struct Case {
    const records::Attestation* row;
    std::string peer;
    AudienceVerdict verdict;
  };
  const std::vector<Case> cases = {
      {&open_row, a.node.key_id, {false, 0}},  // the author
      {&open_row, b.node.key_id, {false, 2}},  // everyone
      {&about_b, b.node.key_id, {false, 1}},   // the attested key
      {&about_b, c.node.key_id, {true, 4}},    // the owner's own devices only
      {&naming_c, c.node.key_id, {false, 1}},  // a subject
      {&naming_c, b.node.key_id, {true, 4}},   // no grant of the author's names b
  };
  ReplicationBridge::RowMemo memo;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.row->attestation_id + " to " + k.peer);
    EXPECT_EQ(bridge.row_may_receive(k.peer, *k.row, memo), k.verdict);
    // A second ask is answered from the memo with the same verdict.
    EXPECT_EQ(bridge.row_may_receive(k.peer, *k.row, memo), k.verdict);
  }
}

// A row placed into a wider audience by its own author (a `supersedes` naming it) reaches that
// audience too, or the placement could never be admitted where it is sent.
TEST(ReplicationAudience, ARowItsAuthorWidenedReachesTheWiderAudience) {
  Mesh mesh;
  auto& a = mesh.add("a", 19);
  auto& b = mesh.add("b", 29);
  a.directory().apply_replicated_key_record(records::SignedKeyRecord{b.node.record.record});
  ReplicationBridge bridge(BridgeConfig{.directory = a.store->directory});
  const std::string own = a.emit("scores", "trust:mine:v1", "self");
  const std::string twin = a.emit("scores", "trust:mine:v1", "self");  // the same fields, unwidened
  ReplicationBridge::RowMemo before;
  EXPECT_EQ(bridge.row_may_receive(b.node.key_id, stored(a, own), before),
            (AudienceVerdict{true, 4}));

  engine::EngineServices services;
  services.directory = a.store->directory;
  services.local_signer = a.minting.local;
  services.classical_signer = a.minting.classical;
  engine::emit_attestation(
      services, *a.minting.local,
      engine::emit_input(
          "supersedes",
          engine::parse_envelope_core(base::json::parse(
              R"({"dimension":"trust:mine:v1","references_attestation_id":")" + own + R"("})")),
          "federation"),
      {});
  ReplicationBridge::RowMemo after;
  EXPECT_EQ(bridge.row_may_receive(b.node.key_id, stored(a, own), after),
            (AudienceVerdict{false, 2}));
  // The answer for the author's own node is unchanged, and the memo keeps the new verdict.
  EXPECT_EQ(bridge.row_may_receive(a.node.key_id, stored(a, own), after),
            (AudienceVerdict{false, 0}));
  EXPECT_EQ(bridge.row_may_receive(b.node.key_id, stored(a, own), after),
            (AudienceVerdict{false, 2}));
  // Its twin shares the memo entry of its fields but was not widened.
  EXPECT_EQ(bridge.row_may_receive(b.node.key_id, stored(a, twin), after),
            (AudienceVerdict{true, 4}));
}

TEST(ReplicationAudience, AWithheldRowNeverReachesThePeersFrames) {
  Mesh mesh;
  auto& a = mesh.add("a", 16);
  auto& b = mesh.add("b", 26);
  mesh.link("a", "b");
  const std::string open_row = a.emit("scores", "trust:open:v1");
  const std::string private_row = a.emit("scores", "trust:mine:v1", "self");
  const auto private_hash =
      content_hash_of(ReplicatedDocument(stored(a, private_row)))->content_hash;
  const std::string private_bytes = wire_bytes(ReplicatedDocument(stored(a, private_row)));

  std::mutex mutex;
  std::size_t frames_to_b = 0;
  bool leaked = false;
  a.transport->tap = [&](const std::string& to, std::span<const std::uint8_t> bytes) {
    if (to != b.node.key_id) return;
    const auto frame = decode_frame(bytes);
    std::lock_guard lock(mutex);
    ++frames_to_b;
    if (const auto* s = std::get_if<SummaryMessage>(&frame->message))
      for (const auto& r : s->refs) leaked = leaked || r.envelope_hash == private_hash;
    if (const auto* d = std::get_if<DeliverMessage>(&frame->message))
      for (const auto& e : d->envelopes)
        leaked = leaked || std::string(e.begin(), e.end()) == private_bytes;
  };
  const std::vector<EnvelopeKind> planes = {EnvelopeKind::key, EnvelopeKind::attestation};
  mesh.start("a", {"b"}, planes, 100ms);
  mesh.start("b", {"a"}, planes, 100ms);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(b.directory(), a.node.key_id, open_row); }));
  // Several more rounds' frames toward B.
  const auto frames = [&] {
    std::lock_guard lock(mutex);
    return frames_to_b;
  };
  const std::size_t by_then = frames();
  EXPECT_TRUE(testing::eventually([&] { return frames() >= by_then + 8; }));
  mesh.kill("a");
  mesh.kill("b");
  std::lock_guard lock(mutex);
  EXPECT_GT(frames_to_b, 4u);
  EXPECT_FALSE(leaked);
  EXPECT_FALSE(testing::holds_attestation(b.directory(), a.node.key_id, private_row));
  // Counted each time it was kept back.
  EXPECT_GE(withhold_count(*a.edge_metrics, WithholdReason::recipient_not_in_send_set), 1u);
}

// The fetches of a round keep what the round's summary learnt toward its peer: the plane's reach
// read for the summary still holds for them, and a plain fetch reads it again. A requester the
// summary was not made for gates with a memory of its own, and so does a reset round.
TEST(ReplicationAudience, ARoundsFetchesKeepItsSummaryMemoryOnlyForItsOwnPeer) {
  Mesh mesh;
  auto& a = mesh.add("a", 17);
  auto& b = mesh.add("b", 27);
  auto& c = mesh.add("c", 37);
  for (auto* n : {&b, &c})
    a.directory().apply_replicated_key_record(records::SignedKeyRecord{n->node.record.record});
  const EnvelopeHash open =
      content_hash_of(ReplicatedDocument(stored(a, a.emit("scores", "trust:open:v1"))))
          ->content_hash;
  std::map<std::string, std::optional<AttestationReach>> reach = {
      {b.node.key_id, AttestationReach::consent}, {c.node.key_id, std::nullopt}};
  ReplicationBridge bridge(BridgeConfig{
      .directory = a.store->directory,
      .edge_metrics = a.edge_metrics,
      .local_key_id = a.node.key_id,
      .attestation_reach = [&](const std::string& peer) { return reach.at(peer); },
  });
  const std::vector<EnvelopeHash> want = {open};
  auto served = [&](const std::string& requester, ReplicationBridge::RoundGateMemo& round) {
    bool got = false;
    bridge.fetch_each(
        EnvelopeKind::attestation, want, requester,
        [&](const EnvelopeHash&, std::optional<std::vector<std::uint8_t>> body) {
          got = body.has_value();
          return true;
        },
        round);
    return got;
  };

  ReplicationBridge::RoundGateMemo round;
  const std::vector<EnvelopeRef> offered =
      bridge.advertise(EnvelopeKind::attestation, b.node.key_id, round);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].envelope_hash, open);
  // b loses its reach after the summary: the round's fetches keep the summary's answer, a plain
  // fetch asks again.
  reach[b.node.key_id] = std::nullopt;
  EXPECT_TRUE(served(b.node.key_id, round));
  EXPECT_FALSE(bridge.fetch(EnvelopeKind::attestation, open, b.node.key_id).has_value());
  // c has never had reach: b's round does not lend it b's answer.
  EXPECT_FALSE(served(c.node.key_id, round));
  round.reset();
  EXPECT_FALSE(served(b.node.key_id, round));
}

}  // namespace
}  // namespace fenra::edge::replication
