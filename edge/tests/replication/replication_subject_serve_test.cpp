// What a node answers to a pull about one subject: who may ask about whom on which plane, the
// rows of each axis that go, the limits on answers given by name, and the cached facts a stored
// row clears. Real signed rows in a real store, asked of the bridge of a running runtime.

#include <gtest/gtest.h>

#include "edge/src/replication/wire_write.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/edge/replication/mesh_config.hpp"

namespace fenra::edge::replication {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::MeshNode;

records::Attestation stored_by(const MeshNode& n, const std::string& id) {
  for (auto& a : n.directory().list_attestations_by(n.node.key_id))
    if (a.attestation_id == id) return a;
  throw std::runtime_error("no row " + id);
}

EnvelopeHash hash_of(const ReplicatedDocument& doc) { return content_hash_of(doc)->content_hash; }

std::size_t count_messages(const base::log::Capture& log, base::log::Level level,
                           std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& e : log.events())
    if (e.level == level && e.message.find(fragment) != std::string::npos) ++n;
  return n;
}

std::string field(const base::log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value.value_or("");
  return "";
}

// Node a, rooted at r, holds the key records of b (rooted at r too) and c (rooted nowhere), b's
// delegation to r, and rows of its own about b and about itself.
struct Fixture {
  Mesh mesh;
  MeshNode& a = mesh.add("a", 61);
  MeshNode& b = mesh.add("b", 62);
  MeshNode& c = mesh.add("c", 63);
  MeshNode& r = mesh.add("r", 64);
  std::string a_root, b_root, private_about_b, public_about_b, public_about_a;

  Fixture() {
    auto& dir = *a.store->directory;
    for (auto* n : {&b, &c, &r})
      dir.apply_replicated_key_record(records::SignedKeyRecord{n->node.record.record});
    b.directory().apply_replicated_key_record(records::SignedKeyRecord{r.node.record.record});
    a_root = a.emit("delegates_to", "trust:accepts:v1", "federation", r.node.key_id);
    b_root = b.emit("delegates_to", "trust:accepts:v1", "federation", r.node.key_id);
    dir.apply_replicated_attestation(records::SignedAttestation{stored_by(b, b_root)});
    private_about_b = a.emit("scores", "trust:about:v1", "federation", b.node.key_id);
    public_about_b = a.emit("scores", "transport:tcp:v1", "federation", b.node.key_id);
    public_about_a = a.emit("scores", "transport:tcp:v1", "federation", a.node.key_id);
    mesh.start("a", {}, {}, 1h);
  }
  ReplicationBridge& bridge() { return *a.runtime->bridge(); }
  EnvelopeHash key_hash(const MeshNode& n) {
    return hash_of(records::SignedKeyRecord{n.node.record.record});
  }
  EnvelopeHash row_hash(const MeshNode& author, const std::string& id) {
    return hash_of(stored_by(author, id));
  }
};

TEST(ReplicationSubjectServe, WhoMayPullWhatAboutWhom) {
  Fixture f;
  base::log::set_level(base::log::Level::kDebug);
  const std::string& a = f.a.node.key_id;
  const std::string& b = f.b.node.key_id;
  const std::string& c = f.c.node.key_id;
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    EnvelopeKind kind;
    std::string subject;
    std::optional<std::string> requester;
    std::vector<EnvelopeHash> served;  // in order
    std::size_t refusals;              // refusal WARN lines
    std::size_t unrooted;              // "no mutual trust root" DEBUG lines
  };
  const std::vector<Case> cases = {
      {"an unattributed link", EnvelopeKind::key, a, none, {}, 1, 0},
      {"anyone asks this node's own key", EnvelopeKind::key, a, c, {f.key_hash(f.a)}, 0, 0},
      {"the subject asks its own key", EnvelopeKind::key, b, b, {f.key_hash(f.b)}, 0, 0},
      {"a rooted peer asks by name", EnvelopeKind::key, c, b, {f.key_hash(f.c)}, 0, 0},
      {"an unrooted peer asks by name", EnvelopeKind::key, b, c, {}, 0, 1},
      {"attestations go to the subject alone, even about this node",
       EnvelopeKind::attestation,
       a,
       b,
       {},
       1,
       0},
      {"attestations of another subject", EnvelopeKind::attestation, b, c, {}, 1, 0},
      // The rows about b on public dimensions only, then b's own rows.
      {"the subject's own attestations",
       EnvelopeKind::attestation,
       b,
       b,
       {f.row_hash(f.a, f.public_about_b), f.row_hash(f.b, f.b_root)},
       0,
       0},
      // A row about a and by a is listed once, on the first axis that reaches it.
      {"a row on both axes",
       EnvelopeKind::attestation,
       a,
       a,
       {f.row_hash(f.a, f.public_about_a), f.row_hash(f.a, f.a_root),
        f.row_hash(f.a, f.private_about_b), f.row_hash(f.a, f.public_about_b)},
       0,
       0},
      {"a plane with no subject axis", EnvelopeKind::family, b, b, {}, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::log::Capture log;
    const auto refs = f.bridge().subject_holdings(k.kind, k.subject, k.requester);
    std::vector<EnvelopeHash> got;
    for (const auto& ref : refs) got.push_back(ref.envelope_hash);
    if (k.kind == EnvelopeKind::attestation) {
      // The directory's order within an axis is its own: compare the axes as sets.
      EXPECT_EQ(std::set<EnvelopeHash>(got.begin(), got.end()),
                std::set<EnvelopeHash>(k.served.begin(), k.served.end()));
      EXPECT_EQ(got.size(), k.served.size());
    } else {
      EXPECT_EQ(got, k.served);
    }
    EXPECT_EQ(count_messages(log, base::log::Level::kWarn, "subject Pull refused"), k.refusals);
    EXPECT_EQ(count_messages(log, base::log::Level::kDebug, "no mutual trust root"), k.unrooted);
    EXPECT_EQ(count_messages(log, base::log::Level::kWarn, "RATE LIMITED"), 0u);
  }
  base::log::set_level(base::log::Level::kInfo);
  // seq is the row's own time: the attestations' asserted_at.
  const auto own = f.bridge().subject_holdings(EnvelopeKind::attestation, b, b);
  const auto row = stored_by(f.b, f.b_root);
  bool found = false;
  for (const auto& ref : own)
    if (ref.envelope_hash == f.row_hash(f.b, f.b_root)) {
      found = true;
      EXPECT_EQ(ref.seq, unix_millis(row.asserted_at));
    }
  EXPECT_TRUE(found);
}

// Over the mesh the pull reaches b attributed to a: a's pull of its own attestations is served,
// its pull of another subject's attestations is refused at b under a's name.
TEST(ReplicationSubjectServe, APullReachesTheServingBridgeUnderItsRequestersName) {
  Mesh mesh;
  auto& a = mesh.add("a", 81);
  auto& b = mesh.add("b", 82);
  auto& c = mesh.add("c", 83);
  a.store->directory->apply_replicated_key_record(records::SignedKeyRecord{b.node.record.record});
  for (auto* n : {&a, &c})
    b.store->directory->apply_replicated_key_record(
        records::SignedKeyRecord{n->node.record.record});
  const std::string public_about_a =
      b.emit("scores", "transport:tcp:v1", "federation", a.node.key_id);
  b.emit("scores", "transport:tcp:v1", "federation", c.node.key_id);
  mesh.link("a", "b");
  mesh.start("a", {}, {}, 1h);
  mesh.start("b", {}, {}, 1h);
  base::log::Capture log;
  auto refused_at_b = [&] {
    for (const auto& e : log.events())
      if (e.message.starts_with("subject Pull refused") && field(e, "subject") == c.node.key_id &&
          field(e, "requester") == a.node.key_id && field(e, "kind") == "Attestation")
        return true;
    return false;
  };
  EXPECT_TRUE(a.runtime->pull_subject_testimony(b.node.key_id, c.node.key_id).empty());
  EXPECT_TRUE(testing::eventually(refused_at_b));
  EXPECT_TRUE(a.runtime->pull_subject_testimony(b.node.key_id, a.node.key_id).empty());
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::holds_attestation(a.directory(), b.node.key_id, public_about_a); }));
}

// A rooted peer asking by name is held to its quota: once spent, every pull answers nothing
// until the quiet period, and the warning of it is itself limited per requester.
TEST(ReplicationSubjectServe, AnswersByNameAreRateLimitedPerRequester) {
  Fixture f;
  const std::string& b = f.b.node.key_id;
  const std::string& c = f.c.node.key_id;
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(f.bridge().subject_holdings(EnvelopeKind::key, c, b).size(), 1u) << "pull " << i;
  base::log::Capture log;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(f.bridge().subject_holdings(EnvelopeKind::key, c, b).empty()) << "pull " << i;
  std::vector<base::log::Event> limited;
  for (const auto& e : log.events())
    if (e.message.find("identifier lookup RATE LIMITED") != std::string::npos) limited.push_back(e);
  ASSERT_EQ(limited.size(), 3u);
  EXPECT_EQ(limited[0].level, base::log::Level::kWarn);
  EXPECT_EQ(field(limited[0], "reason"), "quota_spent");
  EXPECT_EQ(field(limited[0], "requester"), b);
  EXPECT_EQ(field(limited[0], "subject"), c);
  // The limit is by name only: the subject itself and this node's own key are still answered.
  EXPECT_EQ(f.bridge().subject_holdings(EnvelopeKind::key, b, b).size(), 1u);
  EXPECT_EQ(f.bridge().subject_holdings(EnvelopeKind::key, f.a.node.key_id, b).size(), 1u);
}

// While a root's mesh configuration pauses the trace plane, trace rows are withheld at every door
// (a subject's pull, the advertise set, fetch), each withhold recorded and its warning limited per
// peer and door; other rows go as before.
TEST(ReplicationSubjectServe, APausedTracePlaneWithholdsTraceRowsAtEveryDoor) {
  Fixture f;
  // A trace is its producer's own: a asks about itself.
  const std::string& a = f.a.node.key_id;
  const std::string trace = f.a.emit("scores", "trace:sample:v1", "federation", std::nullopt, {a});
  auto bridge_with = [&](bool paused) {
    MeshConfigPlaneRules rules{
        .is_registered_key = [](std::string_view) { return true; },
        .fold =
            [paused](const std::string&, const auto&, const auto&, const auto&, base::Instant) {
              return std::vector<MeshConfigFoldSetting>{
                  {"feature.trace_replication", 1, paused ? 0 : 1, paused}};
            }};
    return std::make_unique<ReplicationBridge>(
        BridgeConfig{.directory = f.a.store->directory,
                     .edge_metrics = f.a.edge_metrics,
                     .local_key_id = f.a.node.key_id,
                     .mesh_config = std::make_shared<const ReplicationMeshConfig>(
                         f.a.node.key_id, f.a.store->directory, rules, 30s, 512)});
  };
  const EnvelopeHash trace_hash = f.row_hash(f.a, trace);
  const EnvelopeHash public_hash = f.row_hash(f.a, f.public_about_a);
  auto pulled = [&](ReplicationBridge& bridge) {
    std::set<EnvelopeHash> got;
    for (const auto& ref : bridge.subject_holdings(EnvelopeKind::attestation, a, a))
      got.insert(ref.envelope_hash);
    return got;
  };
  // Unpaused, the row still goes only to a peer holding the serve role, which a lacks.
  const auto open = bridge_with(false);
  const auto unserved_before = withhold_count(*f.a.edge_metrics, WithholdReason::serve_capability_missing);
  EXPECT_FALSE(pulled(*open).contains(trace_hash));
  EXPECT_EQ(withhold_count(*f.a.edge_metrics, WithholdReason::serve_capability_missing), unserved_before + 2);  // both axes meet it
  EXPECT_EQ(f.a.edge_metrics->recent_withholds.snapshot().back(), (RecentWithhold{a, "legA-no-role", WithholdReason::serve_capability_missing}));

  const auto paused = bridge_with(true);
  base::log::Capture log;
  const auto paused_before = withhold_count(*f.a.edge_metrics, WithholdReason::config_paused);
  for (int i = 0; i < 4; ++i) {
    const auto got = pulled(*paused);
    EXPECT_FALSE(got.contains(trace_hash));
    EXPECT_TRUE(got.contains(public_hash));
  }
  EXPECT_FALSE(paused->fetch(EnvelopeKind::attestation, trace_hash, a));
  std::set<EnvelopeHash> offered;
  for (const auto& ref : paused->advertise(EnvelopeKind::attestation, a))
    offered.insert(ref.envelope_hash);
  EXPECT_FALSE(offered.contains(trace_hash));
  // Each pull meets the row on both axes (it is by a and names a): eight, then fetch and advertise.
  EXPECT_EQ(withhold_count(*f.a.edge_metrics, WithholdReason::config_paused), paused_before + 10);
  EXPECT_EQ(f.a.edge_metrics->recent_withholds.snapshot().back().detail, "feature.trace_replication=0");
  std::map<std::string, int> warned;  // by site
  for (const auto& e : log.events())
    if (e.message.starts_with("trace plane PAUSED by mesh config")) {
      EXPECT_EQ(field(e, "peer"), a);
      ++warned[field(e, "site")];
    }
  EXPECT_EQ(warned, (std::map<std::string, int>{{"config-paused-subject-pull", 3},
                                                {"config-paused-fetch", 1},
                                                {"config-paused-advertise", 1}}));
}

TEST(ReplicationSubjectServe, IdentityRowVerdicts) {
  using K = IdentityAudience::Kind;
  const IdentityAudience everyone{K::Everyone, {}};
  const IdentityAudience owners{K::Nodes, {"sibling"}};
  const IdentityAudience no_one{K::Nodes, {}};
  const IdentityAudience unknown{K::Unresolved, {}};
  const auto not_announced = WithholdReason::identity_row_node_not_announced;
  const auto unresolved = WithholdReason::identity_row_announce_unresolved;
  struct Case {
    const IdentityAudience* audience;
    std::optional<std::string> recipient;
    std::optional<WithholdReason> verdict;
  };
  const std::vector<Case> cases = {
      {&everyone, std::nullopt, std::nullopt}, {&owners, std::nullopt, not_announced},
      {&unknown, std::nullopt, unresolved},    {&unknown, "node", std::nullopt},
      {&no_one, "node", std::nullopt},         {&everyone, "other", std::nullopt},
      {&unknown, "other", unresolved},         {&owners, "sibling", std::nullopt},
      {&owners, "other", not_announced},       {&no_one, "other", not_announced},
  };
  for (const auto& k : cases)
    EXPECT_EQ(identity_row_verdict(*k.audience, "node", k.recipient), k.verdict)
        << static_cast<int>(k.audience->kind) << " to " << k.recipient.value_or("<none>");
}

// A stored row clears what the bridge remembers about the key it names, and only that: the
// owner cache entry of the key and the relay gate's facts (the gate's generation moves).
TEST(ReplicationSubjectServe, AStoredRowClearsTheCachedFactsOfItsKey) {
  Mesh mesh;
  auto& a = mesh.add("a", 71);
  auto& b = mesh.add("b", 72);
  auto& d = mesh.add("d", 73);
  a.store->directory->apply_replicated_key_record(records::SignedKeyRecord{b.node.record.record});
  auto gate = std::make_shared<AccordRelayGate>(a.node.key_id, a.store->directory);
  ReplicationBridge bridge(
      BridgeConfig{.directory = a.store->directory, .accord_relay_gate = gate});
  auto reads_for = [&](const std::string& key) {
    const auto before = bridge.owner_reads();
    bridge.owner_of_cached(key);
    return bridge.owner_reads() - before;
  };
  EXPECT_EQ(reads_for(b.node.key_id), 1u);
  EXPECT_EQ(reads_for(d.node.key_id), 1u);
  EXPECT_EQ(reads_for(d.node.key_id), 0u);  // remembered
  const std::uint64_t generation = gate->generation();
  const std::string body = wire_bytes(records::SignedKeyRecord{d.node.record.record});
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  ASSERT_TRUE(std::holds_alternative<Applied>(
      bridge.apply_envelope_bytes(EnvelopeKind::key, bytes, b.node.key_id)));
  EXPECT_GT(gate->generation(), generation);
  EXPECT_EQ(reads_for(d.node.key_id), 1u);  // forgotten with its key's arrival
  EXPECT_EQ(reads_for(b.node.key_id), 0u);  // another key's entry stays
  // The same body again is a duplicate: nothing changed, nothing is cleared.
  const std::uint64_t settled = gate->generation();
  bridge.apply_envelope_bytes(EnvelopeKind::key, bytes, b.node.key_id);
  EXPECT_EQ(gate->generation(), settled);
  EXPECT_EQ(reads_for(d.node.key_id), 0u);
}

TEST(ReplicationSubjectServe, TheKeyAnAttestationClears) {
  auto row = [](std::string type, std::string envelope) {
    records::Attestation a;
    a.attestation_type = std::move(type);
    a.attested_key_id = "k";
    a.attestation_envelope = base::json::parse(envelope);
    return a;
  };
  const std::string binding = R"({"dimension":"ownership:responsible_party:node:v1"})";
  const std::string plain = R"({"dimension":"trust:accepts:v1"})";
  const std::optional<std::string> k = "k";
  struct Case {
    std::string type, envelope;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"recants", plain, k},        {"withdraws", plain, k},   {"supersedes", binding, k},
      {"delegates_to", binding, k}, {"supersedes", plain, {}}, {"delegates_to", plain, {}},
      {"scores", binding, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache_key_of_attestation(row(c.type, c.envelope)), c.key) << c.type << c.envelope;
}

}  // namespace
}  // namespace fenra::edge::replication
