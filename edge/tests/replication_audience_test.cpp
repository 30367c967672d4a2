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
      {about_b, none, false, "outside the recipient's audience (self)"},
      {about_b, b.node.key_id, true, ""},  // the subject is a party of its row
      {about_b, c.node.key_id, false, "outside the recipient's audience (self)"},
      {own_devices, b.node.key_id, false, "outside the recipient's audience (self)"},
      {own_devices, a.node.key_id, true, ""},  // the author
      {trace, b.node.key_id, false, "for first parties only"},
      {trace, a.node.key_id, true, ""},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.row + " to " + c2.peer.value_or("<unattributed>"));
    const records::Attestation row = stored(a, c2.row);
    const auto hashed = content_hash_of(ReplicatedDocument(row));
    ASSERT_TRUE(hashed);
    const auto before = a.diagnostics->error_count(3);
    const auto body = bridge.fetch(EnvelopeKind::attestation, hashed->content_hash, c2.peer);
    EXPECT_EQ(body.has_value(), c2.served);
    if (c2.served) {
      EXPECT_EQ(crypto::sha256(*body), hashed->content_hash);
      EXPECT_EQ(a.diagnostics->error_count(3), before);
    } else {
      // Withheld under recipient_not_in_send_set, attributed to the peer.
      EXPECT_EQ(a.diagnostics->error_count(3), before + 1);
      const auto recent = a.diagnostics->recent_errors().back();
      EXPECT_EQ(recent.attribution, c2.peer.value_or("<unattributed>"));
      EXPECT_NE(recent.message.find(c2.detail), std::string::npos) << recent.message;
    }
  }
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
  std::this_thread::sleep_for(500ms);  // several more rounds both ways
  mesh.kill("a");
  mesh.kill("b");
  std::lock_guard lock(mutex);
  EXPECT_GT(frames_to_b, 4u);
  EXPECT_FALSE(leaked);
  EXPECT_FALSE(testing::holds_attestation(b.directory(), a.node.key_id, private_row));
  EXPECT_GE(a.diagnostics->error_count(3), 1u);  // counted each time it was kept back
}

}  // namespace
}  // namespace fenra::edge::replication
