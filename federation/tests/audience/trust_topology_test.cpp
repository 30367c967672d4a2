// The trust topology and the delegation graph over a scripted directory of attestations: score
// aggregation, withdrawals, delegated and direct relations, node resolution, the depth cap and
// its probe, cycles, withdrawal annotations, scopes, orders and the two refusals.

#include "fenra/federation/audience/trust_topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::audience {
namespace {

using records::Attestation;
using records::DelegationEdge;
using records::DepthOutcome;
using records::FederationDirectoryFilter;
using records::TopologyEdgeType;
using records::WithdrawalEntry;

base::Instant at(std::int64_t seconds) {
  return base::Instant::from_unix_nanos(seconds * 1'000'000'000);
}

// The id joins the arguments, so A, B, scores and 30 give A>B:scores@30. The default envelope {}
// names no dimension and no scope. A weight left out stays nullopt, which is not the same as 0:
// the topology counts it as 1.0.
Attestation row(std::string by, std::string about, std::string type, std::int64_t when,
                const char* envelope = "{}", std::optional<double> weight = std::nullopt) {
  Attestation a;
  // Built before the moves below, because by, about and type hold unspecified text once they are
  // moved from.
  a.attestation_id = by + ">" + about + ":" + type + "@" + std::to_string(when);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.attestation_type = std::move(type);
  a.weight = weight;
  a.asserted_at = at(when);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Lists as the stores do, newest first; counts the listings; fails a named read on demand.
class Directory : public fenra::testing::NullAccessorsDirectory {
 public:
  std::vector<Attestation> rows;
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::optional<std::string> failing_key;     // a listing of this key fails
  std::optional<std::string> failing_lookup;  // the key record lookup of this key fails
  // Counts calls per attesting key, so a test can prove that a walk lists a key once. Mutable
  // because the listing method is const.
  mutable std::map<std::string, int, std::less<>> listed_by;

  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    ++listed_by[std::string(key)];
    return select(key, &Attestation::attesting_key_id);
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    return select(key, &Attestation::attested_key_id);
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (failing_lookup == key) throw records::FederationError::backend("lookup: disk gone");
    // An unknown key answers nullopt, an ordinary answer and not a failure; the topology then
    // gives a node with an empty identity type.
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }

  void add_key(const std::string& key_id, std::string type, std::string ref) {
    records::KeyRecord record;
    record.key_id = key_id;
    record.identity_type = std::move(type);
    record.identity_ref = std::move(ref);
    keys.emplace(key_id, std::move(record));
  }

 private:
  // Serves both directions: side points at the member to match, the attesting or the attested key.
  // It sorts a copy, so the order in which a test writes its rows matters only for equal times.
  std::vector<Attestation> select(std::string_view key, std::string Attestation::*side) const {
    if (failing_key == key) throw records::FederationError::backend("listing: disk gone");
    std::vector<Attestation> out;
    for (const Attestation& a : rows) {
      if (a.*side == key) out.push_back(a);
    }
    // Stable, so rows asserted at the same time keep their order in rows; the strict > gives
    // newest first and is the strict ordering the sort requires.
    std::stable_sort(out.begin(), out.end(), [](const Attestation& x, const Attestation& y) {
      return x.asserted_at > y.asserted_at;
    });
    return out;
  }
};

// An edge as (from, to, purpose, weight, type, granted, revoked) for compact expectations.
struct Edge {
  std::string from, to, purpose;
  double weight;
  TopologyEdgeType type;
  std::int64_t granted;
  std::optional<std::int64_t> revoked;
  bool operator==(const Edge&) const = default;
};

// Keeps the order of the topology's edges, so comparing the result also checks how they are
// sorted.
std::vector<Edge> edges_of(const records::TrustTopology& t) {
  std::vector<Edge> out;
  for (const auto& e : t.edges) {
    // Checked here for each edge, because Edge has no scope member and a difference would
    // otherwise go unseen.
    EXPECT_EQ(e.scope, e.purpose);
    std::optional<std::int64_t> revoked;
    if (e.revoked_at) revoked = e.revoked_at->seconds;
    out.push_back(
        {e.from_key, e.to_key, e.purpose, e.weight, e.edge_type, e.granted_at.seconds, revoked});
  }
  return out;
}

// Another exception type is not caught and fails the test; a call that returns gives "no refusal",
// which matches none of the expected texts.
std::string refusal_of(const auto& call) {
  try {
    call();
  } catch (const records::FederationError& e) {
    return std::string(e.kind_token()) + " / " + e.what();
  }
  return "no refusal";
}

constexpr auto kDirect = TopologyEdgeType::direct;
constexpr auto kDelegated = TopologyEdgeType::delegated;
constexpr auto kAdversarial = TopologyEdgeType::adversarial;

// A row by A about B gives an edge from B to A. The three rows of dimension d merge into one edge:
// 0.5 + 1.0 + 2.0 = 3.5, granted at 10, the earliest of 30, 10 and 20. Edges come out by from, to
// and purpose, so c stands before d although its row is newer.
TEST(TrustTopologyTest, ScoresAggregatePerAttesterSubjectAndDimension) {
  Directory d;
  d.rows = {
      row("A", "B", "scores", 30, R"({"dimension":"d"})", 0.5),
      row("A", "B", "scores", 10, R"({"dimension":"d"})"),  // no weight counts 1.0
      row("A", "B", "scores", 20, R"({"dimension":"d"})", 2.0),
      row("A", "B", "scores", 40, R"({"dimension":"c"})", 1.5),
      row("A", "C", "scores", 50, R"({"dimension":["d"]})", 4.0),  // not a text: no dimension
      row("A", "C", "vouches", 60, R"({"dimension":"d"})", 9.0),   // other types are ignored
  };
  d.add_key("A", "user", "alice");
  const records::TrustTopology t = query_trust_topology(d, {"A", std::nullopt, std::nullopt});
  EXPECT_EQ(edges_of(t), (std::vector<Edge>{{"B", "A", "c", 1.5, kDirect, 40, std::nullopt},
                                            {"B", "A", "d", 3.5, kDirect, 10, std::nullopt},
                                            {"C", "A", "", 4.0, kDirect, 50, std::nullopt}}));
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0], (records::TopologyNode{"A", "user", "alice"}));
  EXPECT_EQ(t.nodes[1], (records::TopologyNode{"B", "", std::nullopt}));  // no key record
  EXPECT_EQ(t.nodes[2].key_id, "C");
}

TEST(TrustTopologyTest, TheFilterChoosesTheListingAndTheRows) {
  Directory d;
  d.rows = {
      row("A", "B", "scores", 10, R"({"dimension":"d"})"),
      row("A", "C", "scores", 11, R"({"dimension":"d"})"),
      row("E", "B", "scores", 12, R"({"dimension":"e"})"),
      row("A", "B", "scores", 13, R"({"dimension":"e"})"),
  };
  // Each filter is written as granter, grantee, purpose. The {} that ends an edge is a nullopt
  // revocation, not time 0. A granter that is set but empty is looked up and finds nothing, while
  // leaving out both keys is refused.
  const struct {
    const char* name;
    FederationDirectoryFilter filter;
    std::vector<Edge> want;
  } cases[] = {
      {"the granter's attestations",
       {"A", std::nullopt, std::nullopt},
       {{"B", "A", "d", 1, kDirect, 10, {}},
        {"B", "A", "e", 1, kDirect, 13, {}},
        {"C", "A", "d", 1, kDirect, 11, {}}}},
      {"the attestations about the grantee",
       {std::nullopt, "B", std::nullopt},
       {{"B", "A", "d", 1, kDirect, 10, {}},
        {"B", "A", "e", 1, kDirect, 13, {}},
        {"B", "E", "e", 1, kDirect, 12, {}}}},
      {"the granter's, about the grantee",
       {"A", "B", std::nullopt},
       {{"B", "A", "d", 1, kDirect, 10, {}}, {"B", "A", "e", 1, kDirect, 13, {}}}},
      {"one purpose",
       {std::nullopt, "B", "e"},
       {{"B", "A", "e", 1, kDirect, 13, {}}, {"B", "E", "e", 1, kDirect, 12, {}}}},
      {"an empty key is a key", {"", std::nullopt, std::nullopt}, {}},
      {"a key nobody attested", {std::nullopt, "Z", std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edges_of(query_trust_topology(d, c.filter)), c.want);
  }
}

// A withdrawal covers the pair of keys: the withdraws row names dimension d, yet without a purpose
// in the filter the edge for e goes too.
TEST(TrustTopologyTest, WithdrawalsHideOrMarkTheRelation) {
  Directory d;
  d.rows = {
      row("A", "B", "scores", 10, R"({"dimension":"d"})"),
      row("A", "B", "scores", 11, R"({"dimension":"e"})"),
      row("A", "B", "withdraws", 20, R"({"dimension":"d"})"),
      row("A", "B", "recants", 30),  // the newest withdrawal gives the revocation time
      row("A", "C", "scores", 12, R"({"dimension":"d"})"),
      row("C", "A", "withdraws", 40),  // the other direction revokes nothing of A's
  };
  EXPECT_EQ(edges_of(query_trust_topology(d, {"A", std::nullopt, std::nullopt})),
            (std::vector<Edge>{{"C", "A", "d", 1, kDirect, 12, {}}}));
  // The fourth filter member keeps withdrawn relations and marks them adversarial. Both edges take
  // revocation 30, the later of 20 and 30, while weight and grant time stay as they were.
  EXPECT_EQ(edges_of(query_trust_topology(d, {"A", std::nullopt, std::nullopt, true})),
            (std::vector<Edge>{{"B", "A", "d", 1, kAdversarial, 10, 30},
                               {"B", "A", "e", 1, kAdversarial, 11, 30},
                               {"C", "A", "d", 1, kDirect, 12, {}}}));
  // With a purpose, a withdrawal of another dimension is filtered out and revokes nothing;
  // one of the same dimension still does.
  EXPECT_EQ(edges_of(query_trust_topology(d, {"A", "B", "e"})),
            (std::vector<Edge>{{"B", "A", "e", 1, kDirect, 11, {}}}));
  // The recants row at 30 has no dimension and so falls outside purpose d; the revocation is
  // therefore 20 here, not the 30 of the unfiltered query.
  EXPECT_EQ(edges_of(query_trust_topology(d, {"A", "B", "d", true})),
            (std::vector<Edge>{{"B", "A", "d", 1, kAdversarial, 10, 20}}));
}

// The type of an edge depends on its attester: A and M hold a delegates_to row, from X and from S,
// so their edges are delegated. P holds only a delegates_to:serve row, which a prefix match would
// accept, and stays direct.
TEST(TrustTopologyTest, AnAttesterThatHoldsADelegationIsDelegated) {
  Directory d;
  d.rows = {
      row("A", "S", "scores", 10),
      row("P", "S", "scores", 11),
      row("X", "A", "delegates_to", 5),  // not among the rows about S: found by the second read
      row("Q", "P", "delegates_to:serve", 6),  // not the exact type
      row("M", "S", "scores", 12),
      row("S", "M", "delegates_to", 7),
  };
  EXPECT_EQ(edges_of(query_trust_topology(d, {std::nullopt, "S", std::nullopt})),
            (std::vector<Edge>{{"S", "A", "", 1, kDelegated, 10, {}},
                               {"S", "M", "", 1, kDelegated, 12, {}},
                               {"S", "P", "", 1, kDirect, 11, {}}}));
  // The purpose narrows the rows read about S, not the read of who delegated to A.
  d.rows.push_back(row("A", "S", "scores", 13, R"({"dimension":"d"})"));
  // X's row carries no dimension, so filtering it by d would turn this edge direct. The weight is
  // 1 and not 2, because A's older score has no dimension either and is left out.
  EXPECT_EQ(edges_of(query_trust_topology(d, {std::nullopt, "S", "d"})),
            (std::vector<Edge>{{"S", "A", "d", 1, kDelegated, 13, {}}}));
}

TEST(TrustTopologyTest, RefusalsAndFailures) {
  Directory d;
  d.rows = {row("A", "B", "scores", 10)};
  // An empty filter has neither key. The next call adds a purpose and the flag and is refused
  // alike, since neither can choose a listing.
  EXPECT_EQ(refusal_of([&] { query_trust_topology(d, {}); }),
            "federation_invalid_argument / invalid argument: FederationDirectoryFilter must set "
            "at least one of granter_key or grantee_key");
  EXPECT_EQ(refusal_of([&] {
              query_trust_topology(d, {std::nullopt, std::nullopt, "p", true});
            }),
            "federation_invalid_argument / invalid argument: FederationDirectoryFilter must set "
            "at least one of granter_key or grantee_key");
  // The listing, an attester's read and a node lookup each pass their failure on.
  const struct {
    // Against the query about B, a failing listing of B stops the first read, one of A stops the
    // read of who delegated to A, and the lookup of A stops node resolution. Each run sets both
    // members, so no failure lingers from the run before.
    std::optional<std::string> listing, lookup;
  } failures[] = {{"B", {}}, {"A", {}}, {{}, "A"}};
  for (const auto& failing : failures) {
    SCOPED_TRACE(failing.listing.value_or("-") + " " + failing.lookup.value_or("-"));
    d.failing_key = failing.listing;
    d.failing_lookup = failing.lookup;
    const std::string refusal = refusal_of([&] {
      query_trust_topology(d, {std::nullopt, "B", std::nullopt});
    });
    // Compares the kind token alone, so the backend's wording may change without breaking the
    // test.
    EXPECT_EQ(refusal.substr(0, refusal.find(" / ")), "federation_backend");
  }
}

// ---- the delegation graph ----

struct Hop {
  std::string from, to;
  std::uint64_t depth;
  bool operator==(const Hop&) const = default;
};

// Leaves out scope, evidence and withdrawal, but keeps the graph's order so that the sort is
// checked as well.
std::vector<Hop> hops_of(const records::DelegationGraph& g) {
  std::vector<Hop> out;
  for (const DelegationEdge& e : g.edges) out.push_back({e.from_key, e.to_key, e.depth});
  return out;
}

// After the last allowed level the walk looks once more at the keys it stopped at, and reports
// beyond_cap_self_verify if one still delegates. On R -> A -> B depth 2 stops at B, who delegates
// to nobody, so the walk is complete; adding B -> C changes the outcome but not the two edges.
TEST(DelegationGraphTest, TheDepthCapAndItsProbe) {
  Directory chain;  // R -> A -> B, and B -> C unless cut
  chain.rows = {row("R", "A", "delegates_to", 1), row("A", "B", "delegates_to", 2)};
  Directory longer = chain;
  longer.rows.push_back(row("B", "C", "delegates_to", 3));
  Directory deep;  // a chain of 20 keys k0 -> k1 -> ... -> k20
  for (int i = 0; i < 20; ++i) {
    deep.rows.push_back(
        row("k" + std::to_string(i), "k" + std::to_string(i + 1), "delegates_to", i));
  }
  const struct {
    const char* name;
    const Directory* directory;
    std::string root;
    // Nullopt means the default of 5, which differs from 0: depth 0 reports no edge and only asks
    // whether the root delegates. Above 16 the value is lowered, and depth_used is what the graph
    // reports back.
    std::optional<std::uint64_t> max_depth;
    std::uint64_t depth_used;
    std::size_t edges;
    DepthOutcome outcome;
  } cases[] = {
      {"depth 1 stops where A delegates on", &chain, "R", 1, 1, 1,
       DepthOutcome::beyond_cap_self_verify},
      {"depth 2 reaches B, who delegates to nobody", &chain, "R", 2, 2, 2,
       DepthOutcome::within_cap},
      {"depth 2 short of B's delegation", &longer, "R", 2, 2, 2,
       DepthOutcome::beyond_cap_self_verify},
      {"depth 0 asks the root", &chain, "R", 0, 0, 0, DepthOutcome::beyond_cap_self_verify},
      {"depth 0 of a key that delegates nothing", &chain, "B", 0, 0, 0, DepthOutcome::within_cap},
      {"no depth walks 5", &deep, "k0", std::nullopt, 5, 5, DepthOutcome::beyond_cap_self_verify},
      {"40 is used as 16", &deep, "k0", 40, 16, 16, DepthOutcome::beyond_cap_self_verify},
      {"a key with no delegation", &chain, "Z", std::nullopt, 5, 0, DepthOutcome::within_cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const records::DelegationGraph g = delegates_to_graph(*c.directory, c.root, c.max_depth);
    EXPECT_EQ(g.root_key, c.root);
    EXPECT_EQ(g.max_depth, c.depth_used);
    EXPECT_EQ(g.edges.size(), c.edges);
    EXPECT_EQ(g.depth_outcome, c.outcome);
    // A chain has one edge per level, so edge i must have depth i + 1; the root's own edges are
    // depth 1, not 0.
    for (std::size_t i = 0; i < g.edges.size(); ++i) EXPECT_EQ(g.edges[i].depth, i + 1);
  }
}

// An edge back to a key already reached is reported, as A -> R at depth 2 and B -> A at depth 3,
// but its target is not walked again. That ends the walk: no new key is left before the default
// depth of 5, so the outcome is within_cap.
TEST(DelegationGraphTest, ACycleIsReportedOnceAndWalkedOnce) {
  Directory d;
  d.rows = {row("R", "A", "delegates_to", 1), row("A", "R", "delegates_to", 2),
            row("A", "B", "delegates_to", 3), row("B", "A", "delegates_to", 4)};
  const records::DelegationGraph g = delegates_to_graph(d, "R", std::nullopt);
  EXPECT_EQ(hops_of(g),
            (std::vector<Hop>{{"R", "A", 1}, {"A", "B", 2}, {"A", "R", 2}, {"B", "A", 3}}));
  EXPECT_EQ(g.depth_outcome, DepthOutcome::within_cap);
  // If reached keys were not remembered, A would be listed a second time through B -> A.
  EXPECT_EQ(d.listed_by, (std::map<std::string, int, std::less<>>{{"A", 1}, {"B", 1}, {"R", 1}}));
}

// Only texts inside the scope and evidence_refs arrays count, so the numbers are dropped. B's
// scope wins over its dimension; C's scope has no text and falls back to the dimension d; D has
// neither. Unlike the topology's default, the graph keeps a withdrawn edge and annotates it.
TEST(DelegationGraphTest, EdgesCarryScopeEvidenceAndWithdrawal) {
  Directory d;
  d.rows = {
      row("R", "A", "delegates_to", 10, R"({"scope":"infra:serve","evidence_refs":["e1",2,"e2"]})"),
      row("R", "B", "delegates_to", 11, R"({"scope":["x",1,"y"],"dimension":"d"})"),
      row("R", "C", "delegates_to", 12, R"({"scope":[1],"dimension":"d"})"),
      row("R", "D", "delegates_to", 13, R"({"scope":7,"evidence_refs":"e1"})"),
      row("R", "E", "delegates_to", 14, R"(["scope"])"),
      row("R", "A", "withdraws", 20),
      row("R", "A", "recants", 30),    // the newest withdrawal annotates
      row("X", "B", "withdraws", 40),  // another key's withdrawal is not R's
      row("R", "F", "withdraws", 50),  // withdrawing what R never delegated adds no edge
  };
  const records::DelegationGraph g = delegates_to_graph(d, "R", 1);
  ASSERT_EQ(g.edges.size(), 5u);
  EXPECT_EQ(g.edges[0], (DelegationEdge{"R",
                                        "A",
                                        "infra:serve",
                                        at(10),
                                        {"e1", "e2"},
                                        WithdrawalEntry{"R", at(30), "recants"},
                                        1}));
  // The expectations for B, C, D and E, in the order of the sorted edges; edge 0 is A's, hence the
  // index i - 1 below.
  const struct {
    std::string scope;
    std::vector<std::string> evidence;
  } rest[] = {{"x,y", {}}, {"d", {}}, {"", {}}, {"", {}}};
  for (std::size_t i = 1; i < g.edges.size(); ++i) {
    SCOPED_TRACE(g.edges[i].to_key);
    EXPECT_EQ(g.edges[i].scope, rest[i - 1].scope);
    EXPECT_EQ(g.edges[i].evidence_refs, rest[i - 1].evidence);
    EXPECT_FALSE(g.edges[i].withdrawn_by.has_value());
  }
}

// Two rows for R -> B stay two edges, where the topology would merge scores. Depth ranks first,
// then from and to: at depth 2 A -> D precedes B -> C though D sorts after C. B is reached twice
// but walked once, so B -> C appears once.
TEST(DelegationGraphTest, EdgesSortByDepthThenKeysKeepingListingOrderForTies) {
  Directory d;
  d.rows = {
      row("R", "B", "delegates_to", 10, R"({"scope":"first"})"),
      row("R", "B", "delegates_to", 5, R"({"scope":"second"})"),  // listed after the newer one
      row("R", "A", "delegates_to", 1),
      row("B", "C", "delegates_to", 2),
      row("A", "D", "delegates_to", 3),
  };
  const records::DelegationGraph g = delegates_to_graph(d, "R", std::nullopt);
  EXPECT_EQ(hops_of(g),
            (std::vector<Hop>{
                {"R", "A", 1}, {"R", "B", 1}, {"R", "B", 1}, {"A", "D", 2}, {"B", "C", 2}}));
  EXPECT_EQ(g.edges[1].scope, "first");
  EXPECT_EQ(g.edges[2].scope, "second");
}

// An empty root is refused here, while the topology takes an empty key as an ordinary one that
// matches nothing.
TEST(DelegationGraphTest, RefusalsAndFailures) {
  Directory d;
  d.rows = {row("R", "A", "delegates_to", 1), row("A", "B", "delegates_to", 2)};
  EXPECT_EQ(refusal_of([&] { delegates_to_graph(d, "", std::nullopt); }),
            "federation_invalid_argument / invalid argument: from_key must be non-empty");
  // A failed listing of a walked key or of the probed frontier key fails the whole walk.
  d.failing_key = "A";
  // At depth 1 A is the frontier that only the probe lists; at depth 2 it is walked.
  for (std::uint64_t depth : {1u, 2u}) {
    SCOPED_TRACE(depth);
    const std::string refusal = refusal_of([&] { delegates_to_graph(d, "R", depth); });
    EXPECT_EQ(refusal.substr(0, refusal.find(" / ")), "federation_backend");
  }
}

// Nullopt and "" are different answers: an empty text is a value, while a missing member, a number
// or an array without any text gives none. Arrays join their texts with a comma and skip the rest.
// An envelope that is an array has no members, even when it contains the name.
TEST(EnvelopeTextMemberTest, TextsArraysAndTheRest) {
  const struct {
    const char* envelope;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"scope":"a"})", "a"},          {R"({"scope":""})", ""},
      {R"({"scope":["x","y"]})", "x,y"},  {R"({"scope":[null,"x",{"y":1},"z"]})", "x,z"},
      {R"({"scope":[]})", std::nullopt},  {R"({"scope":[1,true]})", std::nullopt},
      {R"({"scope":1})", std::nullopt},   {R"({"other":"a"})", std::nullopt},
      {R"(["scope","a"])", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(envelope_text_member(base::json::parse(c.envelope), "scope"), c.want);
  }
}

}  // namespace
}  // namespace fenra::federation::audience
