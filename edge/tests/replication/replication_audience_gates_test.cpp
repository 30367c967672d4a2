// The audiences the drains, fetch, deliver and pull paths share, over the scripted directory of
// the gate tests: who receives the identity rows of a node by its owner's announce state (with
// the half-minute memo and the fail-closed answers that are never memoized), the publish set
// widened by owners, the membership plane of a private group per sweep, the key-grant rows
// addressed to a peer, and the attestation doors (advertise) with the trace, quarantine and
// producer gates in their order.

#include <gtest/gtest.h>

#include "edge/tests/replication_gates_support.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::edge::replication {
namespace {

using federation::trust_root::testing::row;
using federation::trust_root::testing::Signer;
using testing::bridge_events;
using testing::field;
using testing::World;

constexpr std::string_view kOwnerBinding = R"({"dimension":"ownership:responsible_party:node:v1"})";

records::Attestation binding(const Signer& owner, std::string id, std::string node,
                             std::string scope) {
  records::Attestation r =
      row(owner, std::move(id), "delegates_to", std::move(node), std::string(kOwnerBinding));
  r.cohort_scope = std::move(scope);
  return r;
}

// An owner ("owner-key", a user) binds "bound-node" and "sibling-node" without announcing them
// and announces "announced-node"; "free-node" has no owner; the owner of "broken-node" cannot
// be read.
struct Owners : World {
  Signer owner{"owner-key", 6};
  Owners() {
    records::KeyRecord r = owner.record();
    r.identity_type = "user";
    dir->keys[r.key_id] = r;
    dir->add(binding(owner, "b-bound", "bound-node", "self"));
    dir->add(binding(owner, "b-sibling", "sibling-node", "self"));
    dir->add(binding(owner, "b-announced", "announced-node", "federation"));
    dir->failing["list_attestations_for"] = "broken-node";
  }
};

TEST(ReplicationAudienceGates, IdentityRowsGoByTheOwnersAnnounceState) {
  using K = IdentityAudience::Kind;
  Owners w;
  const auto bridge = w.bridge();
  EXPECT_EQ(bridge->identity_row_audience("free-node").kind, K::Everyone);
  EXPECT_EQ(bridge->identity_row_audience("announced-node").kind, K::Everyone);
  const IdentityAudience bound = bridge->identity_row_audience("bound-node");
  EXPECT_EQ(bound.kind, K::Nodes);
  // Every node the owner binds, announced or not.
  EXPECT_EQ(bound.nodes, (std::set<std::string>{"announced-node", "bound-node", "sibling-node"}));
  EXPECT_EQ(bridge->identity_row_audience("broken-node").kind, K::Unresolved);
  // The owner's nodes and the node itself receive an unannounced node's rows; nobody else, and
  // no request without a recipient.
  const auto not_announced = WithholdReason::identity_row_node_not_announced;
  EXPECT_EQ(identity_row_verdict(bound, "bound-node", "sibling-node"), std::nullopt);
  EXPECT_EQ(identity_row_verdict(bound, "bound-node", "bound-node"), std::nullopt);
  EXPECT_EQ(identity_row_verdict(bound, "bound-node", "free-node"), not_announced);
  EXPECT_EQ(identity_row_verdict(bound, "bound-node", std::nullopt), not_announced);

  // Answers are remembered for half a minute; an unresolved one is read again every time, and
  // its owner with it.
  const auto reads = bridge->identity_audience_reads();
  EXPECT_EQ(bridge->identity_row_audience("bound-node").nodes, bound.nodes);
  EXPECT_EQ(bridge->identity_row_audience("free-node").kind, K::Everyone);
  EXPECT_EQ(bridge->identity_audience_reads(), reads);
  const auto owner_reads = bridge->owner_reads();
  EXPECT_EQ(bridge->identity_row_audience("broken-node").kind, K::Unresolved);
  EXPECT_EQ(bridge->identity_audience_reads(), reads + 1);
  EXPECT_EQ(bridge->owner_reads(), owner_reads + 1);
  // A changed owner fact forgets every identity audience.
  bridge->invalidate_key_caches("owner-key");
  EXPECT_EQ(bridge->identity_row_audience("free-node").kind, K::Everyone);
  EXPECT_EQ(bridge->identity_audience_reads(), reads + 2);
}

TEST(ReplicationAudienceGates, ThePublishSetWidensByTheOwnersItCanRead) {
  Owners w;
  BridgeConfig config;
  config.directory = w.dir;
  config.edge_metrics = w.edge_metrics;
  config.publish_set = [] {
    return std::vector<std::string>{"bound-node", "free-node", "broken-node", "bound-node"};
  };
  const ReplicationBridge bridge(std::move(config));
  EXPECT_EQ(bridge.expand_with_owners(),
            (std::set<std::string>{"bound-node", "broken-node", "free-node", "owner-key"}));
  ASSERT_EQ(withhold_count(*w.edge_metrics, WithholdReason::send_set_unresolved), 1u);
  EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(),
            (RecentWithhold{"broken-node",
                         "owner_of unresolved — cohort advertise falls back to the direct-key test "
                         "(FenraEdge#523)", WithholdReason::send_set_unresolved}));
  // Without a configured set, this node's own key stands alone.
  EXPECT_EQ(w.bridge()->expand_with_owners(), (std::set<std::string>{"local-key"}));
}

ReplicatedDocument family(std::string key, std::vector<std::string> members) {
  records::SignedFamily f;
  f.family.family_key_id = std::move(key);
  for (auto& m : members) f.family.members.push_back({std::move(m), {}, {}});
  return f;
}

ReplicatedDocument widening(std::string group, std::string member) {
  records::SignedFamilyMembershipWidening w;
  w.family_membership_widening.family_key_id = std::move(group);
  w.family_membership_widening.member_key_id = std::move(member);
  return w;
}

// "fam-1" has the member node "member-key"; "device-key" is a live occurrence of "named-key".
struct Groups : World {
  Signer member{"member-key", 8};
  Groups() {
    dir->keys["member-key"] = member.record();
    dir->family_rosters["fam-1"] = {"member-key"};
    dir->principals["device-key"] = {"named-key"};
    dir->failing["active_family_members"] = "fam-broken";
  }
};

TEST(ReplicationAudienceGates, TheMembershipPlaneOfAPrivateGroupPerPeer) {
  Groups w;
  const auto bridge = w.bridge();
  const std::string refusal =
      "advertise: family_membership_widening: the peer is not in the group's membership-plane "
      "audience (persist may_receive_group_plane; FenraEdge#758/#761, VR 5.4.6)";
  struct Case {
    std::string name;
    std::optional<std::string> peer;
    GroupPlaneRef ref;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a member's node", "member-key", {"family", "fam-1", "someone"}, true},
      {"the named member's occurrence, neither member nor invitee",
       "device-key",
       {"family", "fam-1", "named-key"},
       true},
      {"a stranger", "stranger-key", {"family", "fam-1", "someone"}, false},
      {"a group the directory does not know", "stranger-key", {"family", "fam-9", {}}, false},
      {"a public group to any peer", "stranger-key", {"community", "duduzavo-dizivo", {}}, true},
      {"a public group, unattributed", std::nullopt, {"community", "duduzavo-dizivo", {}}, true},
      {"a private group, unattributed", std::nullopt, {"family", "fam-1", "someone"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MembershipPlaneContext context{
        "advertise", c.peer, EnvelopeKind::family_membership_widening, {}};
    const auto before = withhold_count(*w.edge_metrics, WithholdReason::group_record_not_member_or_invitee);
    EXPECT_EQ(bridge->membership_plane_may_receive(context, c.ref), c.allowed);
    EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::group_record_not_member_or_invitee), before + (c.allowed ? 0 : 1));
    if (!c.allowed)
      EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(),
                (RecentWithhold{c.peer.value_or("<unattributed>"), refusal, WithholdReason::group_record_not_member_or_invitee}));
  }

  // A group whose roster cannot be read is withheld and remembered for the sweep: one read,
  // and the withhold recorded every time the row is asked.
  MembershipPlaneContext sweep{"fetch", "member-key", EnvelopeKind::family_membership_widening, {}};
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture log;
  const auto before = withhold_count(*w.edge_metrics, WithholdReason::group_record_not_member_or_invitee);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(bridge->membership_plane_may_receive(sweep, {"family", "fam-broken", "x"}));
  EXPECT_EQ(w.dir->reads["active_family_members:fam-broken"], 1);
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::group_record_not_member_or_invitee), before + 3);
  const auto debug = bridge_events(log, base::log::Level::kDebug);
  ASSERT_EQ(debug.size(), 4u);  // the read error once, the withhold three times
  EXPECT_EQ(debug[0].message,
            "membership-plane audience unresolved — withheld (fail-closed, FenraEdge#761)");
  EXPECT_EQ(field(debug[0], "group"), "fam-broken");
  EXPECT_EQ(debug[1].message,
            "membership-plane row withheld — the recipient is neither a member's node, a live "
            "invitee's node nor the named member's node of this private group "
            "(FenraEdge#758/#761, VR 5.4.6)");
  EXPECT_EQ(field(debug[1], "site"), "fetch");
  EXPECT_EQ(field(debug[1], "kind"), "family_membership_widening");
}

TEST(ReplicationAudienceGates, TheMembershipPlaneFilterMasksAPage) {
  Groups w;
  const auto bridge = w.bridge();
  MembershipPlaneContext context{"advertise", "member-key", EnvelopeKind::family, {}};
  const std::set<std::string> keys = {"mine"};
  // A family none of whose members is in the key set is refused without asking the gate.
  const std::vector<ReplicatedDocument> families = {family("fam-1", {"mine", "member-key"}),
                                                    family("fam-2", {"theirs"}),
                                                    family("fam-1", {"mine"})};
  EXPECT_EQ(bridge->membership_plane_filter(EnvelopeKind::family, families, &context, &keys),
            (std::vector<bool>{true, false, true}));
  EXPECT_EQ(w.dir->reads.count("active_family_members:fam-2"), 0u);
  EXPECT_EQ(w.dir->reads["active_family_members:fam-1"], 1);  // the page's memo
  // Membership rows have no pre-filter; each is asked by its group and named member.
  MembershipPlaneContext stranger{
      "advertise", "device-key", EnvelopeKind::family_membership_widening, {}};
  const std::vector<ReplicatedDocument> widenings = {widening("fam-1", "named-key"),
                                                     widening("fam-1", "someone")};
  EXPECT_EQ(bridge->membership_plane_filter(EnvelopeKind::family_membership_widening, widenings,
                                            &stranger, &keys),
            (std::vector<bool>{true, false}));
  // No context, or a kind without a membership plane: no mask, the caller's own rule decides.
  EXPECT_EQ(bridge->membership_plane_filter(EnvelopeKind::family, families, nullptr, &keys),
            std::nullopt);
  EXPECT_EQ(bridge->membership_plane_filter(EnvelopeKind::key, {}, &context, nullptr),
            std::nullopt);
}

records::Attestation key_grant_set(const Signer& by, std::string id,
                                   std::vector<std::string> subjects) {
  records::Attestation r = row(by, std::move(id), "key_grant:epoch:v1", "",
                               R"({"kind":"key_grant","axis":"epoch","family_key_id":"fam-1"})");
  r.cohort_scope = "family";
  r.subject_key_ids = std::move(subjects);
  return r;
}

base::json::Value view_of(const records::Attestation& r) {
  return base::json::parse(wire_bytes(ReplicatedDocument(r)));
}

TEST(ReplicationAudienceGates, AKeyGrantRowGoesOnlyToAPeerItNamesAndReaches) {
  Groups w;
  const auto bridge = w.bridge();
  base::log::set_level(base::log::Level::kDebug);
  const auto plain = row(w.other, "plain", "scores", "peer-key", R"({"dimension":"chat:x:v1"})");
  struct Case {
    std::string name;
    base::json::Value row;
    std::string peer;
    bool receives;
  };
  const std::vector<Case> cases = {
      {"a row that does not name the peer", view_of(plain), "stranger-key", false},
      {"a plain row naming the peer", view_of(plain), "peer-key", true},
      {"a set its author receives", view_of(key_grant_set(w.other, "g1", {"member-key"})),
       "other-key", true},
      {"a set naming a member of its family", view_of(key_grant_set(w.other, "g2", {"member-key"})),
       "member-key", true},
      // Subject tests do not apply to key-grant sets: the family audience decides.
      {"a set naming a peer outside its family",
       view_of(key_grant_set(w.other, "g3", {"stranger-key"})), "stranger-key", false},
      {"a set that does not decode",
       base::json::parse(R"({"attesting_key_id":"peer-key","attestation_type":"key_grant:x"})"),
       "peer-key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge->key_grant_row_may_receive(c.row, c.peer), c.receives);
  }
}

// The delivery audience of single rows whose verdict the envelope and the scope word decide.
TEST(ReplicationAudienceGates, AConsentGrantGoesToItsKeyAndAuthorAndAnUnknownScopeToNoOne) {
  Groups w;
  const auto bridge = w.bridge();
  records::Attestation grant = row(w.other, "grant-x", "scores", "",
                                   R"({"dimension":"consent:replication:v1",)"
                                   R"("for_key_id":"x-key"})");
  grant.cohort_scope = "federation";
  records::Attestation odd =
      row(w.other, "odd", "scores", "", R"({"dimension":"capacity:disk:v1"})");
  odd.cohort_scope = "galaxy";  // none of the seven words: the cohort-target path, not self's
  struct Case {
    const records::Attestation* row;
    std::string peer;
    AudienceVerdict verdict;
  };
  const std::vector<Case> cases = {
      {&grant, "x-key", {false, 1}},     {&grant, "other-key", {false, 0}},
      {&grant, "member-key", {true, 4}}, {&odd, "member-key", {true, 4}},
      {&odd, "other-key", {false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row->attestation_id + " to " + c.peer);
    ReplicationBridge::RowMemo memo;
    EXPECT_EQ(bridge->row_may_receive(c.peer, *c.row, memo), c.verdict);
  }
  // The unknown scope never asked the self path's grant reads.
  EXPECT_EQ(w.dir->reads.count("list_live_consent_grants_by:other-key"), 0u);
}

// The advertise door over the scripted store: each peer is offered what the gates let through,
// in their order; the trace serve gate is asked once per sweep however many trace rows it meets.
TEST(ReplicationAudienceGates, TheAdvertiseDoorAppliesTheOfferGatesInOrder) {
  World w;
  const auto early = federation::trust_root::testing::at("2026-04-01T00:00:00Z");
  auto authored = [&](const Signer& by, std::string id, std::string dimension) {
    records::Attestation r =
        row(by, std::move(id), "scores", "", R"({"dimension":")" + dimension + R"("})");
    r.cohort_scope = "federation";
    return r;
  };
  Signer quarantined{"quarantined-key", 7};
  w.dir->add(authored(w.local, "trace-1", "trace:sample:v1"));
  w.dir->add(authored(w.local, "trace-2", "trace:sample:v1"));
  w.dir->add(authored(w.local, "plain", "capacity:disk:v1"));
  w.dir->add(authored(quarantined, "held-back", "capacity:disk:v1"));
  records::Attestation q = row(w.root, "q", "scores", "quarantined-key",
                               R"({"dimension":"quarantine:withheld:v1",)"
                               R"("quarantines_key_id":"quarantined-key"})",
                               early);
  q.cohort_scope = "federation";
  w.dir->add(q);
  BridgeConfig config;
  config.directory = w.dir;
  config.edge_metrics = w.edge_metrics;
  config.local_key_id = "local-key";
  // Rows of these authors are this node's own publishing: no trust root in common is asked.
  config.publish_set = [] {
    return std::vector<std::string>{"local-key", "quarantined-key", "root-key"};
  };
  const ReplicationBridge bridge(std::move(config));
  auto offered = [&](const std::string& peer) {
    // The rows of this case (the world's trust rows are offered too).
    const std::set<std::string> mine = {"trace-1", "trace-2", "plain", "held-back", "q"};
    std::set<std::string> ids;
    for (const auto& ref : bridge.advertise(EnvelopeKind::attestation, peer))
      for (const auto& [id, r] : w.dir->rows)
        if (mine.contains(id) &&
            content_hash_of(ReplicatedDocument(r))->content_hash == ref.envelope_hash)
          ids.insert(id);
    return ids;
  };
  EXPECT_EQ(offered("peer-key"), (std::set<std::string>{"trace-1", "trace-2", "plain", "q"}));
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::quarantined_author), 1u);  // the quarantined author's row
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::serve_capability_missing), 0u);
  // A peer without the serve role: both trace rows withheld after one gate call.
  EXPECT_EQ(offered("other-key"), (std::set<std::string>{"plain", "q"}));
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::serve_capability_missing), 1u);
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::quarantined_author), 2u);
}

// A sweep remembers each audience verdict under every field it read: two consent grants that
// differ only in the key their payload names are judged each on its own.
TEST(ReplicationAudienceGates, TheAudienceMemoKeyHoldsEveryFieldAVerdictReads) {
  World w;
  const auto bridge = w.bridge();
  const auto grant = [&](std::string id, const std::string& for_key) {
    records::Attestation r = row(
        w.local, std::move(id), "scores", "",
        R"({"dimension":"consent:replication:v1","payload":{"for_key_id":")" + for_key + R"("}})");
    r.cohort_scope = "federation";
    return r;
  };
  ReplicationBridge::RowMemo memo;
  EXPECT_EQ(bridge->row_may_receive("peer-key", grant("g-other", "other-key"), memo),
            (AudienceVerdict{true, 4}));
  EXPECT_EQ(bridge->row_may_receive("peer-key", grant("g-peer", "peer-key"), memo),
            (AudienceVerdict{false, 1}));
  EXPECT_EQ(memo.size(), 2u);

  // The key itself: rows that differ in what a verdict reads get different keys; an id, an
  // instant or an envelope member no verdict reads do not part them.
  records::Attestation base;
  base.attestation_id = "a";
  base.attesting_key_id = "author";
  base.attested_key_id = "about";
  base.subject_key_ids = {"s1", "s2"};
  base.attestation_type = "scores";
  base.cohort_scope = "community";
  base.attestation_envelope =
      base::json::parse(R"({"dimension":"trust:x:v1","community_id":"c1","note":"n"})");
  const AttestationAudienceKey key = audience_key(base, "peer");
  EXPECT_EQ(key.dimension, "trust:x:v1");
  EXPECT_EQ(key.cohort_target_state, AttestationAudienceKey::Target::id);
  EXPECT_EQ(key.cohort_target, "c1");
  EXPECT_EQ(key.for_key_id, std::nullopt);
  struct Variant {
    std::string name;
    std::function<void(records::Attestation&)> change;
    bool same;
  };
  const auto envelope = [](const char* json) {
    return [json](records::Attestation& r) { r.attestation_envelope = base::json::parse(json); };
  };
  const std::vector<Variant> variants = {
      {"another id and instant",
       [](records::Attestation& r) {
         r.attestation_id = "b";
         r.asserted_at = base::Instant{1, 0};
       },
       true},
      {"an envelope member no verdict reads",
       envelope(R"({"dimension":"trust:x:v1","community_id":"c1","note":"other"})"), true},
      {"subjects joined differently",
       [](records::Attestation& r) { r.subject_key_ids = {"s1,s2"}; }, false},
      {"subjects reordered",
       [](records::Attestation& r) {
         r.subject_key_ids = {"s2", "s1"};
       },
       false},
      {"no dimension", envelope(R"({"community_id":"c1"})"), false},
      {"an empty dimension", envelope(R"({"dimension":"","community_id":"c1"})"), false},
      {"a payload's grant key",
       envelope(R"({"dimension":"trust:x:v1","community_id":"c1","payload":{"for_key_id":"k"}})"),
       false},
      {"a reference",
       envelope(
           R"({"dimension":"trust:x:v1","community_id":"c1","references_attestation_id":"r"})"),
       false},
      {"no cohort target", envelope(R"({"dimension":"trust:x:v1"})"), false},
      {"disagreeing target aliases",
       envelope(R"({"dimension":"trust:x:v1","community_id":"c1","family_key_id":"f1"})"), false},
      {"the scope column", [](records::Attestation& r) { r.cohort_scope = "family"; }, false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    records::Attestation changed = base;
    v.change(changed);
    EXPECT_EQ(audience_key(changed, "peer") == key, v.same);
  }
  EXPECT_NE(audience_key(base, "other-peer"), key);
  records::Attestation malformed = base;
  envelope(R"({"community_id":"c1","cohort_key_id":"c2"})")(malformed);
  const AttestationAudienceKey unreadable = audience_key(malformed, "peer");
  EXPECT_EQ(unreadable.cohort_target_state, AttestationAudienceKey::Target::malformed);
  EXPECT_EQ(unreadable.cohort_target, "");
}

}  // namespace
}  // namespace fenra::edge::replication
