// The "moderate" duty walks and the moderation admission rule against a directory whose rows
// live in plain vectors: which delegation chains pass a duty on (scope, attenuation,
// sub-delegation, retraction, the 5-edge cap), the instant, group and tenure filters of the
// delegate readers, who holds a community's duty, which moderation acts are admitted, who is a
// named moderator, and which communities may federate.

#include "admission/duty_holders.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/admission/named_moderators.hpp"
#include "fenra/federation/admission/no_moderator_gate.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::FederationError;

// Fixed points on a calendar that does not depend on the clock: day(10) lies 5 * 86'400 = 432'000
// seconds after day(5), and negative n gives an earlier day. Tests that pass an instant to the
// walk use these, so their results do not change with the date of the run.
base::Instant day(int n) { return base::Instant{1'780'000'000 + std::int64_t{n} * 86'400, 0}; }

// For the calls that take no instant and yet drop a lapsed grant, such as moderators_of and
// check_moderation_admission. A date from day() would sit on one side of the clock today and on
// the other side later.
base::Instant days_from_now(int days) {
  base::Instant at = base::Instant::now();
  at.seconds += static_cast<std::int64_t>(days) * 86'400;
  return at;
}

// Attestations, key records, communities and rosters in plain containers; every read is
// logged as "<read> <argument>", and a read whose name or entry is in `fail` throws.
class RowDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<Attestation> rows;
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::map<std::string, records::Community, std::less<>> communities;
  std::map<std::string, std::vector<records::CommunityMember>, std::less<>> community_rosters;
  std::map<std::string, std::vector<records::FamilyMember>, std::less<>> family_rosters;
  std::map<std::string, std::vector<Attestation>, std::less<>> content_bindings;
  std::set<std::string> fail;
  // Mutable because the overridden reads are const. The log serves three ends: proof that nothing
  // was read, proof that one kind of read was not made, and the count of one exact entry.
  mutable std::vector<std::string> reads;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    note("lookup_public_key", key);
    return find(keys, key);
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    note("list_attestations_for", key);
    // Rows come back in the order they were added, with withdrawals, expired grants and every
    // other type among them. Sorting out what still counts is left to the code under test.
    return select([&](const Attestation& a) { return a.attested_key_id == key; });
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    note("list_attestations_by", key);
    return select([&](const Attestation& a) { return a.attesting_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    note("list_identity_occurrences_by_occurrence_key", key);
    return {};
  }
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    note("lookup_community", key);
    return find(communities, key);
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view key) const override {
    note("active_community_members", key);
    return find(community_rosters, key).value_or(std::vector<records::CommunityMember>{});
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view key) const override {
    note("active_family_members", key);
    const auto roster = find(family_rosters, key);
    // A missing family is a failure and not an empty roster. The admission test without an accord
    // roster depends on this throw and finds its text quoted inside the refusal.
    if (!roster) throw FederationError::backend("family " + std::string(key) + " unreadable");
    return *roster;
  }
  std::vector<Attestation> attestations_binding_content(std::string_view hash) const override {
    note("attestations_binding_content", hash);
    return find(content_bindings, hash).value_or(std::vector<Attestation>{});
  }

  bool read(std::string_view prefix) const {
    return std::any_of(reads.begin(), reads.end(),
                       [&](const std::string& r) { return r.starts_with(prefix); });
  }

  // Fixture builders. A "user" key of unknown age band is steward-bound by itself.
  void key(const std::string& id, const std::string& identity_type = "user") {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = identity_type;
    keys[id] = record;
  }
  // Ids follow the row count: a0, a1 and so on, so removing a row and adding another would use an
  // id twice. The returned reference points into rows and goes stale when a later call makes the
  // vector grow; change the row at once, or copy what you need from it.
  Attestation& attest(const std::string& type, const std::string& by, const std::string& about,
                      Value envelope = Object{}, base::Instant asserted = day(0)) {
    Attestation a;
    a.attestation_id = "a" + std::to_string(rows.size());
    a.attestation_type = type;
    a.attesting_key_id = by;
    a.attested_key_id = about;
    a.attestation_envelope = std::move(envelope);
    a.asserted_at = asserted;
    rows.push_back(std::move(a));
    return rows.back();
  }
  Attestation& grant(const std::string& by, const std::string& to, Value scope,
                     bool sub_delegation = true, base::Instant asserted = day(0)) {
    Object envelope{{"scope", std::move(scope)}};
    // Without sub-delegation the field is left out; it is never written as false. A case that
    // needs another value, such as the string "true", builds its envelope through attest.
    if (sub_delegation) envelope.set("sub_delegation", Value(true));
    return attest("delegates_to", by, to, std::move(envelope), asserted);
  }
  void community(const std::string& id, const std::string& protocol,
                 const std::vector<std::pair<std::string, std::string>>& members) {
    records::Community c;
    c.community_key_id = id;
    c.consensus_protocol = protocol;
    // Stores a fresh record, so a policy_blob set earlier under this id is lost; set it after this
    // call. The roster is appended to instead, and a second call with the same id would add its
    // members to the first ones. With no members no roster is made, which reads as empty.
    communities[id] = c;
    for (const auto& [key_id, role] : members) {
      community_rosters[id].push_back({key_id, day(-100), role});
    }
  }

 private:
  void note(const char* what, std::string_view arg) const {
    // Logged before the check, so a failed read is in the log as well. The entry just written is
    // what fail is compared with: "list_attestations_by m" breaks that read for m alone, while the
    // bare name breaks it for every key.
    reads.push_back(std::string(what) + " " + std::string(arg));
    if (fail.contains(what) || fail.contains(reads.back()))
      throw FederationError::backend(std::string(what) + " failed");
  }
  template <typename T>
  static std::optional<T> find(const std::map<std::string, T, std::less<>>& m,
                               std::string_view key) {
    const auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<T>(it->second);
  }
  std::vector<Attestation> select(const std::function<bool(const Attestation&)>& pred) const {
    std::vector<Attestation> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), pred);
    return out;
  }
};

// Turning the list into a set also hides repeats, so a test that cares about them has to check the
// size of the list separately.
std::set<std::string> sorted(const std::vector<std::string>& keys) {
  return {keys.begin(), keys.end()};
}

// The array form of a scope; a single word can also be given as a plain string, and the tests use
// both shapes.
Value scopes(std::initializer_list<const char*> words) {
  Array list;
  for (const char* w : words) list.emplace_back(w);
  return list;
}

// ---- the walk ----

struct ChainCase {
  std::string name;
  std::function<void(RowDirectory&)> arrange;  // from "root"; the target is "t"
  bool reached;
};

TEST(ScopedDelegationWalk, WhichChainsPassTheDutyOn) {
  const std::vector<ChainCase> cases{
      {"direct grant", [](RowDirectory& d) { d.grant("root", "t", "moderate"); }, true},
      {"grant of another duty", [](RowDirectory& d) { d.grant("root", "t", "review"); }, false},
      {"grant listing the duty among others",
       [](RowDirectory& d) {
         d.grant("root", "t", scopes({"review", "moderate"}));
       },
       true},
      {"a narrower grant does not cover the duty",
       [](RowDirectory& d) { d.grant("root", "t", "moderate:chat"); }, false},
      {"a similar word is not the duty", [](RowDirectory& d) { d.grant("root", "t", "moderates"); },
       false},
      {"two hops with sub-delegation",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate");
         d.grant("m", "t", "moderate", false);
       },
       true},
      {"two hops without sub-delegation",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate", false);
         d.grant("m", "t", "moderate");
       },
       false},
      {"sub_delegation that is not the literal true",
       [](RowDirectory& d) {
         d.attest("delegates_to", "root", "m",
                  Object{{"scope", Value("moderate")}, {"sub_delegation", Value("true")}});
         d.grant("m", "t", "moderate");
       },
       false},
      {"sub_delegation_depth 0 stops the deputy",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate")
             .attestation_envelope.as_object()
             .set("sub_delegation_depth", Value(0));
         d.grant("m", "t", "moderate");
       },
       false},
      {"sub_delegation_depth 1 lets the deputy grant once",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate")
             .attestation_envelope.as_object()
             .set("sub_delegation_depth", Value(1));
         d.grant("m", "t", "moderate");
       },
       true},
      {"sub_delegation_depth 1 does not reach a third hop",
       [](RowDirectory& d) {
         // The depth counts further hops below the grant. root gives m a depth of 1, which m
         // spends on n; the 9 that m writes into its own grant does not raise this, so n cannot
         // bring in t.
         d.grant("root", "m", "moderate")
             .attestation_envelope.as_object()
             .set("sub_delegation_depth", Value(1));
         d.grant("m", "n", "moderate")
             .attestation_envelope.as_object()
             .set("sub_delegation_depth", Value(9));
         d.grant("n", "t", "moderate");
       },
       false},
      {"a deputy may not widen what it was given",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate");
         // m was given moderate alone. Adding slash makes the whole grant void for the walk,
         // moderate included, where a grant of moderate by itself would have passed.
         d.grant("m", "t", scopes({"moderate", "slash"}));
       },
       false},
      {"granter retracted the delegate",
       [](RowDirectory& d) {
         d.grant("root", "t", "moderate");
         // This withdrawal names no grant; it covers what root gave t as a pair of keys. The next
         // case withdraws by the id of one grant.
         d.attest("withdraws", "root", "t");
       },
       false},
      {"grant withdrawn by reference",
       [](RowDirectory& d) {
         // The id is copied into a string first, because adding the next row can move the rows and
         // leave a reference from grant dangling.
         const std::string id = d.grant("root", "t", "moderate").attestation_id;
         d.attest("recants", "root", "t", Object{{"references_attestation_id", Value(id)}});
       },
       false},
      {"expired grant still counts without an instant",
       [](RowDirectory& d) { d.grant("root", "t", "moderate").expires_at = day(-5); }, true},
  };
  for (const ChainCase& c : cases) {
    RowDirectory dir;
    c.arrange(dir);
    // No instant is passed to this call, which is why the grant that lapsed at day(-5) still
    // reaches the target in the last case; the tests that pass an instant see expiry applied.
    EXPECT_EQ(reachable_under_scope(dir, "root", "t", "moderate", kDutyWalkDepth), c.reached)
        << c.name;
  }
}

TEST(ScopedDelegationWalk, DepthIsCappedAtTheLimitExactly) {
  RowDirectory dir;
  std::string previous = "root";
  // A straight chain of eighteen edges, so dN is exactly N edges from root and a limit can be
  // tried on both sides. It runs past 16, which keeps d17 real when the walk refuses it.
  for (int i = 1; i <= 18; ++i) {
    const std::string next = "d" + std::to_string(i);
    dir.grant(previous, next, "moderate");
    previous = next;
  }
  EXPECT_TRUE(reachable_under_scope(dir, "root", "d5", "moderate", 5));
  EXPECT_FALSE(reachable_under_scope(dir, "root", "d6", "moderate", 5));
  // This reader takes no depth. Its list stops at d5, so it uses a limit of five by itself.
  EXPECT_EQ(sorted(moderate_delegates_at(dir, "root", "g", day(1))),
            (std::set<std::string>{"d1", "d2", "d3", "d4", "d5"}));
  // Whatever is asked, no walk goes past 16 edges.
  EXPECT_TRUE(reachable_under_scope(dir, "root", "d16", "moderate", 100));
  EXPECT_FALSE(reachable_under_scope(dir, "root", "d17", "moderate", 100));
  // Depth 0 walks nothing; it only probes the issuer's own grants.
  const ScopeWalkOutcome probe =
      walk_scoped_delegation(dir, "root", "moderate", 0, {"d1"}, true, {});
  // beyond_cap is true because root has a grant with the scope that a deeper walk would follow.
  // Without such a grant depth 0 gives the unreached verdict, as the table of reasons shows.
  EXPECT_TRUE(probe.reached.empty());
  EXPECT_FALSE(probe.target_reached);
  EXPECT_TRUE(probe.beyond_cap);
}

TEST(ScopedDelegationWalk, OutcomeNamesWhyATargetWasMissed) {
  RowDirectory dir;
  // Two targets, missed for two reasons: the edge to t1 has another scope and the edge to t2 was
  // withdrawn. One outcome carries both flags, so a flag tells that some target was missed in that
  // way and not which one.
  dir.grant("root", "t1", "review");
  dir.grant("root", "t2", "moderate");
  dir.attest("withdraws", "root", "t2");
  const ScopeWalkOutcome outcome =
      walk_scoped_delegation(dir, "root", "moderate", 5, {"t1", "t2"}, true, {});
  EXPECT_FALSE(outcome.target_reached);
  EXPECT_TRUE(outcome.root_has_live_edge);
  EXPECT_TRUE(outcome.target_edge_missing_scope);
  EXPECT_TRUE(outcome.target_edge_withdrawn);

  RowDirectory lonely;
  EXPECT_FALSE(
      walk_scoped_delegation(lonely, "root", "moderate", 5, {"t"}, true, {}).root_has_live_edge);
}

TEST(ScopedDelegationWalk, AReadFailurePropagates) {
  RowDirectory dir;
  dir.grant("root", "m", "moderate");
  dir.grant("m", "t", "moderate");
  // Fails the read for m alone, so root's grants are read first and the walk breaks in the middle.
  // Treating that as an end of the chain would report t as unreached, a wrong answer that looks
  // like a real one.
  dir.fail.insert("list_attestations_by m");
  EXPECT_THROW(reachable_under_scope(dir, "root", "t", "moderate", 5), FederationError);
  EXPECT_THROW(moderate_delegates_at(dir, "root", "g", day(1)), FederationError);
}

TEST(ScopedDelegationWalk, ScopesNarrowAlongTheChainAndHaveNoWildcard) {
  struct Case {
    const char* name;
    const char* first;
    Value second;
    const char* requested;
    bool reached;
  };
  // A scope covers itself and whatever continues it after a colon with at least one more word.
  // infra covers infra:serve; infra:* covers infra:*:x, since the star is an ordinary word, but
  // not infra:serve; and infra: adds nothing after the colon, so infra does not cover it. The
  // added moderate lies outside infra and spoils the whole second grant.
  const std::vector<Case> cases{
      {"narrowing", "infra", Value("infra:serve"), "infra:serve", true},
      {"widening", "infra:serve", Value("infra"), "infra:serve", false},
      {"an added scope outside the first hop's", "infra", scopes({"infra:serve", "moderate"}),
       "infra:serve", false},
      {"a star is a word, not a wildcard", "infra:*", Value("infra:*"), "infra:serve", false},
      {"a star covers what continues it", "infra:*", Value("infra:*:x"), "infra:*:x", true},
      {"a bare colon continues nothing", "infra", Value("infra:"), "infra:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowDirectory dir;
    dir.grant("root", "m", c.first);
    dir.grant("m", "t", c.second);
    EXPECT_EQ(reachable_under_scope(dir, "root", "t", c.requested, 5), c.reached);
  }

  // Without attenuation a deputy passes on what it was never allowed to re-delegate.
  RowDirectory plain;
  // Neither grant allows sub-delegation. The last argument switches attenuation: with true the
  // walk stops at m, with false it follows m's grant and reaches t.
  plain.grant("root", "m", "moderate", false);
  plain.grant("m", "t", "moderate", false);
  EXPECT_FALSE(reaches_any_under_scope(plain, "root", "moderate", 5, {"t"}, true));
  EXPECT_TRUE(reaches_any_under_scope(plain, "root", "moderate", 5, {"t"}, false));
  // A chain back to the issuer reaches it.
  plain.grant("t", "root", "moderate");
  // The three grants now form a loop, root to m to t to root. The walk still ends, and it counts
  // root as reached since an edge leads back to it.
  EXPECT_TRUE(scope_reachability(plain, "root", "moderate", 5, {}, false).reached.contains("root"));
}

TEST(ScopedDelegationWalk, AnInstantBoundsRetractionsAndExpiry) {
  RowDirectory dir;
  // The days set up three answers. At day(3) the grant is live, as the withdrawal of day(5) has
  // not happened; at day(6) it is withdrawn; at day(10) it is expired, because the end date itself
  // no longer counts.
  dir.grant("root", "t", "moderate", true, day(0)).expires_at = day(10);
  dir.attest("withdraws", "root", "t", Object{}, day(5));
  DelegationWalkContext before;
  before.at = day(3);
  EXPECT_TRUE(walk_scoped_delegation(dir, "root", "moderate", 5, {"t"}, true, before).target_reached);
  DelegationWalkContext after;
  after.at = day(6);
  EXPECT_TRUE(
      walk_scoped_delegation(dir, "root", "moderate", 5, {"t"}, true, after).target_edge_withdrawn);
  // Removes the withdrawal, the last row added, so expiry is the one reason left for the miss at
  // day(10).
  dir.rows.pop_back();
  DelegationWalkContext at_expiry;
  at_expiry.at = day(10);
  EXPECT_FALSE(
      walk_scoped_delegation(dir, "root", "moderate", 5, {"t"}, true, at_expiry).target_reached);
}

TEST(ScopedDelegationWalk, ReasonsTellEachMissApart) {
  using records::Reachability;
  struct Case {
    const char* name;
    std::function<void(RowDirectory&)> arrange;  // from "root"; the target is "t"
    std::uint64_t depth;
    Reachability verdict;
  };
  // Where several reasons might be named, these cases fix the choice. With depth 1 the walk gets
  // to m and t lies one edge further, hence the cap. With depth 0 a review grant to t is reported
  // as unreached and not as a missing scope, though the same grant at depth 5 is MissingScope. A
  // failed read becomes a verdict here, while reachable_under_scope lets the error through.
  const std::vector<Case> cases{
      {"reached", [](RowDirectory& d) { d.grant("root", "t", "moderate"); }, 5,
       Reachability::Reachable},
      {"retracted by the granter",
       [](RowDirectory& d) {
         d.grant("root", "t", "moderate");
         d.attest("withdraws", "root", "t");
       },
       5, Reachability::RetractedAtRoot},
      {"an edge to the target without the scope",
       [](RowDirectory& d) { d.grant("root", "t", "review"); }, 5, Reachability::MissingScope},
      {"no delegation at all", [](RowDirectory&) {}, 5, Reachability::NoTrustRoots},
      {"a chain past the cap",
       [](RowDirectory& d) {
         d.grant("root", "m", "moderate");
         d.grant("m", "t", "moderate");
       },
       1, Reachability::BeyondDepthCap},
      {"a chain to somebody else",
       [](RowDirectory& d) { d.grant("root", "m", "moderate"); }, 5,
       Reachability::SignerUnreached},
      {"depth 0 with a scoped grant",
       [](RowDirectory& d) { d.grant("root", "t", "moderate"); }, 0,
       Reachability::BeyondDepthCap},
      {"depth 0 without one", [](RowDirectory& d) { d.grant("root", "t", "review"); }, 0,
       Reachability::SignerUnreached},
      {"a failed read",
       [](RowDirectory& d) {
         d.grant("root", "t", "moderate");
         d.fail.insert("list_attestations_by");
       },
       5, Reachability::SubstrateUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowDirectory dir;
    c.arrange(dir);
    EXPECT_EQ(reachable_under_scope_with_reasons(dir, "root", "t", "moderate", c.depth),
              c.verdict);
  }
}

// ---- the delegate readers' filters ----

struct FilterCase {
  std::string name;
  std::function<void(RowDirectory&)> arrange;  // "root" grants "x"; the walk is at day(10)
  // No value selects the reader without tenure; an empty list selects the windowed reader with no
  // tenure at all, under which no grant counts. The two must stay distinct: the same grant gives x
  // in the first case and nothing in the second.
  std::optional<std::vector<roster::TenureInterval>> windows;
  std::set<std::string> delegates;
};

TEST(ModerateDelegates, InstantGroupAndTenureBoundTheWalk) {
  using roster::TenureInterval;
  const auto plain = [](RowDirectory& d) { d.grant("root", "x", "moderate", true, day(5)); };
  // Instants and windows both follow a half-open rule. A grant asserted at the instant counts, one
  // expiring at it does not. The grant of day(5) is outside the window from day(0) to day(5) and
  // inside the one from day(5) to day(6).
  const std::vector<FilterCase> cases{
      {"live grant", plain, std::nullopt, {"x"}},
      {"asserted after the instant",
       [](RowDirectory& d) { d.grant("root", "x", "moderate", true, day(11)); },
       std::nullopt,
       {}},
      {"asserted at the instant",
       [](RowDirectory& d) { d.grant("root", "x", "moderate", true, day(10)); },
       std::nullopt,
       {"x"}},
      {"expired at the instant",
       [](RowDirectory& d) { d.grant("root", "x", "moderate", true, day(5)).expires_at = day(10); },
       std::nullopt,
       {}},
      {"expiring after the instant",
       [](RowDirectory& d) { d.grant("root", "x", "moderate", true, day(5)).expires_at = day(11); },
       std::nullopt,
       {"x"}},
      {"retraction asserted after the instant does not count yet",
       [](RowDirectory& d) {
         d.grant("root", "x", "moderate", true, day(5));
         d.attest("withdraws", "root", "x", Object{}, day(12));
       },
       std::nullopt,
       {"x"}},
      {"retraction asserted before the instant",
       [](RowDirectory& d) {
         d.grant("root", "x", "moderate", true, day(5));
         d.attest("withdraws", "root", "x", Object{}, day(8));
       },
       std::nullopt,
       {}},
      {"grant naming this group",
       [](RowDirectory& d) {
         d.grant("root", "x", "moderate", true, day(5))
             .attestation_envelope.as_object()
             .set("community_id", Value("g"));
       },
       std::nullopt,
       {"x"}},
      {"grant naming another family",
       [](RowDirectory& d) {
         d.grant("root", "x", "moderate", true, day(5))
             .attestation_envelope.as_object()
             .set("family_key_id", Value("other"));
       },
       std::nullopt,
       {}},
      {"grant whose group aliases disagree",
       [](RowDirectory& d) {
         auto& envelope = d.grant("root", "x", "moderate", true, day(5)).attestation_envelope;
         envelope.as_object().set("community_id", Value("g"));
         envelope.as_object().set("cohort_key_id", Value("h"));
       },
       std::nullopt,
       {}},
      {"no windows at all", plain, std::vector<TenureInterval>{}, {}},
      {"window ending before the grant", plain, std::vector<TenureInterval>{{day(0), day(5)}}, {}},
      {"window holding the grant", plain, std::vector<TenureInterval>{{day(5), day(6)}}, {"x"}},
      {"open window begun before the grant",
       plain,
       std::vector<TenureInterval>{{day(0), std::nullopt}, {day(8), day(9)}},
       {"x"}},
      {"windows bound the first edge only",
       [](RowDirectory& d) {
         d.grant("root", "x", "moderate", true, day(5));
         // This grant of day(9) lies outside the window, which ends at day(6), and y still counts:
         // tenure is a matter of the root's own grant to x, not of what x gives later.
         d.grant("x", "y", "moderate", true, day(9));
       },
       std::vector<TenureInterval>{{day(4), day(6)}},
       {"x", "y"}},
  };
  for (const FilterCase& c : cases) {
    RowDirectory dir;
    c.arrange(dir);
    const std::vector<std::string> found =
        c.windows ? moderate_delegates_in_windows(dir, "root", "g", *c.windows, day(10))
                  : moderate_delegates_at(dir, "root", "g", day(10));
    EXPECT_EQ(sorted(found), c.delegates) << c.name;
    EXPECT_EQ(found.size(), c.delegates.size()) << c.name << ": a key occurs once";
  }
}

// ---- holders ----

TEST(DutyHolders, AuthorityRootsFollowTheProtocol) {
  RowDirectory dir;
  dir.community("fo", "founder_only", {{"f1", "founder"}, {"m1", "member"}, {"f2", "founder"}});
  dir.community("maj", "majority", {{"f1", "founder"}, {"m1", "member"}});
  // Under founder_only the member m1 is left out; under majority the founder and the member are
  // roots alike. The id unheld has no record and gives an empty set, no error.
  EXPECT_EQ(community_authority_roots(dir, "fo"), (std::set<std::string>{"f1", "f2"}));
  EXPECT_EQ(community_authority_roots(dir, "maj"), (std::set<std::string>{"f1", "m1"}));
  EXPECT_TRUE(community_authority_roots(dir, "unheld").empty());
}

TEST(DutyHolders, HoldersAreTheStewardBoundRoots) {
  RowDirectory dir;
  dir.community("maj", "majority", {{"person", "member"}, {"bot", "member"}});
  dir.key("person");
  dir.key("bot", "agent");
  EXPECT_EQ(duty_holders_for_community(dir, "maj", "moderate"), std::set<std::string>{"person"});
  EXPECT_TRUE(duty_holders_for_community(dir, "unheld", "moderate").empty());

  dir.reads.clear();
  EXPECT_TRUE(named_moderator_holders(dir, "").empty());
  EXPECT_TRUE(dir.reads.empty());

  // bot would not be a holder anyway, but until its key is read that is not known, so the failure
  // must end the call.
  dir.fail.insert("lookup_public_key bot");
  EXPECT_THROW(named_moderator_holders(dir, "maj"), FederationError);
}

TEST(DutyHolders, ModeratorsOfAreTheBoundRootsWithTheirDutyDelegates) {
  RowDirectory dir;
  dir.community("maj", "majority", {{"person", "member"}, {"other", "member"}, {"bot", "member"}});
  dir.key("person");
  dir.key("other");
  dir.key("bot", "agent");  // a root that is not steward-bound
  dir.grant("person", "mod-b", "moderate");
  dir.grant("other", "mod-b", "moderate");  // reached by two roots, listed once
  dir.grant("mod-b", "mod-a", "moderate", false);
  dir.grant("person", "reviewer", scopes({"review"}));
  // bot is a root under majority but no steward stands behind it, so neither bot nor the delegate
  // it names appears in the lists below.
  dir.grant("bot", "bot-delegate", "moderate");
  dir.grant("person", "lapsed", "moderate").expires_at = days_from_now(-1);
  const struct {
    std::string community, duty;
    std::vector<std::string> want;
  } cases[] = {
      {"maj", "moderate", {"mod-a", "mod-b", "other", "person"}},
      {"maj", "review", {"other", "person", "reviewer"}},
      {"maj", "takedown", {"other", "person"}},
      {"unheld", "moderate", {}},
  };
  // The lists are compared in order: moderators_of gives sorted keys without repeats, and mod-b,
  // granted by two roots, is there once. The bound roots are listed under takedown too, which
  // nobody was granted, because a root holds a duty without a grant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.community + " " + c.duty);
    EXPECT_EQ(moderators_of(dir, c.community, c.duty), c.want);
  }
  // A failed steward-binding read ends the call; no partial list.
  dir.fail.insert("lookup_public_key other");
  EXPECT_THROW(moderators_of(dir, "maj", "moderate"), FederationError);
}

TEST(CommunityDutyHolders, StewardBoundFoundersAndTheirDeputiesWithinFiveHops) {
  RowDirectory dir;
  // The majority protocol makes the member an authority root, yet this reader goes by the founder
  // role alone, compared letter for letter: Founder and founder with a trailing space do not
  // match.
  dir.community("c", "majority",
                {{"f1", "founder"},
                 {"f2", "founder"},
                 {"bot", "founder"},
                 {"cased", "Founder"},
                 {"spaced", "founder "},
                 {"member", "member"}});
  // These keys are all steward-bound, so for cased, spaced and member it is the role that keeps
  // them and their deputies out.
  for (const char* id : {"f1", "f2", "cased", "spaced", "member"}) dir.key(id);
  dir.key("bot", "agent");  // a founder no steward answers for
  // f1 -> d1 -> ... -> d6: five hops reach d5, the sixth does not count.
  std::string from = "f1";
  for (int hop = 1; hop <= 6; ++hop) {
    const std::string to = "d" + std::to_string(hop);
    dir.grant(from, to, "moderate");
    from = to;
  }
  // f2 is as far from d5 as f1 is, five edges, so this second way in does not bring d6 within
  // reach.
  dir.grant("f2", "d1", "moderate");  // reached from two founders
  dir.grant("f2", "reviewer", "review");
  dir.grant("bot", "bot-deputy", "moderate");
  dir.grant("cased", "cased-deputy", "moderate");
  dir.grant("spaced", "spaced-deputy", "moderate");
  dir.grant("member", "member-deputy", "moderate");
  EXPECT_EQ(community_duty_holders(dir, "c", "moderate"),
            (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "f1", "f2"}));
  EXPECT_EQ(community_duty_holders(dir, "c", "review"),
            (std::vector<std::string>{"f1", "f2", "reviewer"}));

  // A community whose only founder is not steward-bound has no duty holders.
  dir.community("bots", "founder_only", {{"bot", "founder"}});
  EXPECT_TRUE(community_duty_holders(dir, "bots", "moderate").empty());
  EXPECT_TRUE(community_duty_holders(dir, "unheld", "moderate").empty());

  // Any failure ends the call with its error, never a partial list.
  for (const char* failing :
       {"lookup_community c", "lookup_public_key f2", "list_attestations_by d3"}) {
    SCOPED_TRACE(failing);
    // Replaces the set, so one failure is in force at a time: the community, a founder's key, then
    // a grant list in the middle of the chain.
    dir.fail = {failing};
    EXPECT_THROW(community_duty_holders(dir, "c", "moderate"), FederationError);
  }
}

TEST(DutyHolders, ContentSubjectsJoinOnlyForAWellFormedHash) {
  const std::string hash(64, 'a');
  RowDirectory dir;
  dir.community("maj", "majority", {{"person", "member"}});
  dir.key("person");
  Attestation binding;
  // author and coauthor have no key record and are still holders, so subjects of the content are
  // taken as they are, without the steward check the community's roots go through.
  binding.subject_key_ids = {"author", "coauthor"};
  dir.content_bindings[hash] = {binding};
  EXPECT_EQ(duty_holders_for_content(dir, hash, "maj", "moderate"),
            (std::set<std::string>{"author", "coauthor", "person"}));

  std::string upper = hash;
  // One capital letter makes the hash malformed. The community id is empty as well, so neither
  // source is asked and no read takes place.
  upper[0] = 'A';
  dir.reads.clear();
  EXPECT_TRUE(duty_holders_for_content(dir, upper, "", "moderate").empty());
  EXPECT_TRUE(dir.reads.empty());
}

// ---- admission ----

void expect_refused(const std::function<void()>& act, const std::string& signer,
                    const std::string& target, const std::string& duty) {
  // Checks the refusal's fields, not its text. The ASSERT leaves just this helper, so the calling
  // test goes on to its other cases.
  try {
    act();
    ADD_FAILURE() << signer << " admitted";
  } catch (const FederationError& error) {
    const auto* refusal = error.get<records::federation_error::DelegatedScopeUnauthorized>();
    ASSERT_NE(refusal, nullptr) << error.what();
    EXPECT_EQ(refusal->signer, signer);
    EXPECT_EQ(refusal->on_behalf_of, target);
    EXPECT_EQ(refusal->scope, duty);
    EXPECT_EQ(error.kind_token(), "federation_delegated_scope_unauthorized");
  }
}

TEST(ModerationAdmission, HeldOrDelegatedNeverAssumed) {
  RowDirectory dir;
  dir.key("founder");
  dir.key("bot", "agent");  // a holder that is not steward-bound
  // bot is in the holder set and so is admitted itself, but as it is not steward-bound its deputy
  // is refused. Holding the duty and passing it on are separate questions here.
  const std::set<std::string> holders{"founder", "bot"};
  dir.grant("founder", "deputy", "moderate");
  dir.grant("founder", "reviewer", "review");
  dir.grant("bot", "bot_deputy", "moderate");
  dir.grant("founder", "lapsed", "moderate").expires_at = days_from_now(-1);
  dir.grant("founder", "current", "moderate").expires_at = days_from_now(1);

  for (const char* admitted : {"founder", "bot", "deputy", "current"}) {
    EXPECT_NO_THROW(check_moderation_admission(dir, admitted, holders, "moderate", "act"))
        << admitted;
  }
  for (const char* refused : {"reviewer", "bot_deputy", "lapsed", "stranger"}) {
    expect_refused([&] { check_moderation_admission(dir, refused, holders, "moderate", "act"); },
                   refused, "act", "moderate");
  }
  // With no holders the founder is refused too; an empty set means that nobody may act, not that
  // the check is off.
  expect_refused([&] { check_moderation_admission(dir, "founder", {}, "moderate", "act"); },
                 "founder", "act", "moderate");
}

Attestation scores_row(const std::string& signer, Object envelope) {
  Attestation row;
  row.attestation_id = "row";
  row.attestation_type = "scores";
  row.attesting_key_id = signer;
  row.attestation_envelope = std::move(envelope);
  return row;
}

TEST(DelegatedDutyScoresAdmission, ModerationClassRowsNeedTheDuty) {
  RowDirectory dir;
  dir.community("fo", "founder_only", {{"founder", "founder"}, {"member", "member"}});
  dir.key("founder");
  dir.grant("founder", "slasher", "slash");
  // seat is on the accord roster, which decides quarantine rows without a community_id. It has no
  // key record and no community, so the roster is what admits it.
  dir.family_rosters[std::string(kAccordFamilyKeyId)] = {{"seat", day(-9), std::nullopt}};

  const auto admitted = [&](const std::string& signer, Object envelope) {
    EXPECT_NO_THROW(check_delegated_duty_scores_admission(dir, scores_row(signer, envelope)))
        << signer;
  };
  const Value fo("fo");
  admitted("founder", {{"dimension", Value("moderation:spam:v1")}, {"community_id", fo}});
  admitted("stranger", {{"dimension", Value("reconsideration")}});  // no colon: not the class
  admitted("stranger", {{"dimension", Value("quarantine")}});
  admitted("stranger", {{"dimension", Value("reputation:helpful:v1")}});
  // A dimension that is not a string puts the row outside the class; it is passed on and not
  // treated as an error.
  admitted("stranger", {{"dimension", Value(7)}});
  admitted("seat", {{"dimension", Value("quarantine:node:v1")}});  // the accord roster
  // quarantine asks for slash, which founder granted to slasher, and the community named in the
  // row supplies the holders from whom that grant counts.
  admitted("slasher", {{"dimension", Value("quarantine:node:v1")}, {"community_id", fo}});

  Attestation not_scores = scores_row("stranger", {{"dimension", Value("moderation:x:v1")}});
  not_scores.attestation_type = "delegates_to";
  EXPECT_NO_THROW(check_delegated_duty_scores_admission(dir, not_scores));

  expect_refused(
      [&] {
        check_delegated_duty_scores_admission(
            dir, scores_row("member",
                            {{"dimension", Value("moderation:spam:v1")}, {"community_id", fo}}));
      },
      "member", "moderation:spam:v1", "moderate");
  expect_refused(
      [&] {
        check_delegated_duty_scores_admission(
            dir, scores_row("founder", {{"dimension", Value("moderation:spam:v1")},
                                        {"community_id", Value("")}}));
      },
      "founder", "moderation:spam:v1", "moderate");
  // slasher holds slash in the same community and is refused, since reconsideration asks for
  // review. One duty does not open the others.
  expect_refused(
      [&] {
        check_delegated_duty_scores_admission(
            dir, scores_row("slasher", {{"dimension", Value("reconsideration:appeal:v1")},
                                        {"community_id", fo}}));
      },
      "slasher", "reconsideration:appeal:v1", "review");
}

TEST(DelegatedDutyScoresAdmission, MalformedDigestAndUnreadableAccordRosterAreErrors) {
  RowDirectory dir;
  dir.community("fo", "founder_only", {{"founder", "founder"}});
  dir.key("founder");
  // Each digest breaks one rule: capital letters, one digit short, not a string. Signer and
  // community would otherwise be admitted, so the digest alone causes the error, and it is an
  // invalid argument, not a missing duty.
  for (const Value& digest : {Value(std::string(64, 'A')), Value(std::string(63, 'a')), Value(1)}) {
    try {
      check_delegated_duty_scores_admission(
          dir, scores_row("founder", {{"dimension", Value("moderation:spam:v1")},
                                      {"community_id", Value("fo")},
                                      {"subject_sha256_ed25519_raw", digest}}));
      ADD_FAILURE() << "malformed digest admitted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
      EXPECT_TRUE(std::string(error.what())
                      .starts_with("invalid argument: moderation_subject_digest_malformed: "
                                   "`subject_sha256_ed25519_raw` "))
          << error.what();
    }
  }
  try {
    check_moderation_subject_digest(Object{{"subject_sha256_ed25519_raw", Value(1)}});
    ADD_FAILURE();
  } catch (const FederationError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: moderation_subject_digest_malformed: "
                 "`subject_sha256_ed25519_raw` 1: not a string (FenraPersist#784)");
  }
  try {
    check_moderation_subject_digest(Object{{"subject_sha256_ed25519_raw", Value("ab")}});
    ADD_FAILURE();
  } catch (const FederationError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: moderation_subject_digest_malformed: "
                 "`subject_sha256_ed25519_raw` \"ab\": \"ab\" is not a sha256_ed25519_raw digest "
                 "(64 lowercase hex digits) (FenraPersist#784)");
  }
  EXPECT_NO_THROW(check_moderation_subject_digest(
      Object{{"subject_sha256_ed25519_raw", Value(std::string(64, 'f'))}}));

  // No accord roster held: the federation scope fails loudly, never as "nobody may act".
  try {
    // No community_id sends this row to the accord roster, which is not in the directory. The
    // backend failure comes back wrapped in an invalid argument, with its own text in the middle.
    check_delegated_duty_scores_admission(
        dir, scores_row("founder", {{"dimension", Value("quarantine:node:v1")}}));
    ADD_FAILURE() << "admitted without an accord roster";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: federation-scope duty-holders are the live accord roster, and "
              "this node cannot resolve family duduzavo-dizivo: backend: family duduzavo-dizivo "
              "unreadable. Returning an empty holder set here would read as \"nobody may act\" — "
              "the absent-⇒-admit shape inverted (FenraPersist#632).");
  }
}
// ---- named moderators ----

TEST(NamedModerator, BoundRootsAndTheirDutyDelegatesWithinFiveEdges) {
  RowDirectory dir;
  dir.community("fo", "founder_only",
                {{"founder", "founder"}, {"member", "member"}, {"bot-founder", "founder"}});
  dir.key("founder");
  dir.key("member");
  dir.key("bot-founder", "agent");  // a root that is not steward-bound
  dir.grant("founder", "deputy", "moderate");
  dir.grant("bot-founder", "bot-deputy", "moderate");
  // founder -> c1 -> ... -> c6: c5 is five edges away, c6 six.
  std::string from = "founder";
  for (int i = 1; i <= 6; ++i) {
    const std::string to = "c" + std::to_string(i);
    dir.grant(from, to, "moderate");
    from = to;
  }
  const struct {
    const char* key;
    const char* duty;
    bool named;
  } cases[] = {
      {"founder", "moderate", true},       // a bound root, about itself
      {"member", "moderate", false},       // not a root under founder_only
      {"bot-founder", "moderate", false},  // an unbound root is no moderator, not even of itself
      {"bot-deputy", "moderate", false},   // nor does it pass the duty on
      {"deputy", "moderate", true},
      {"deputy", "review", false},  // the grant carries "moderate" only
      {"c5", "moderate", true},
      {"c6", "moderate", false},  // beyond the five-edge cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.duty);
    EXPECT_EQ(is_named_moderator(dir, c.key, "fo", c.duty), c.named);
  }
  EXPECT_FALSE(is_named_moderator(dir, "founder", "unheld", "moderate"));

  // A root equal to the key costs no walk.
  dir.reads.clear();
  EXPECT_TRUE(is_named_moderator(dir, "founder", "fo", "moderate"));
  EXPECT_FALSE(dir.read("list_attestations_by"));

  // The root withdraws the deputy's grant: no longer a moderator.
  const std::string grant_id = dir.rows[0].attestation_id;
  dir.attest("withdraws", "founder", "deputy",
             Object{{"references_attestation_id", Value(grant_id)}}, day(1));
  EXPECT_FALSE(is_named_moderator(dir, "deputy", "fo", "moderate"));

  // A failing read is an error, never false.
  dir.fail.insert("lookup_public_key founder");
  // deputy's answer would be false by now, so a swallowed failure could not be told from it; the
  // throw keeps them apart.
  EXPECT_THROW(is_named_moderator(dir, "deputy", "fo", "moderate"), FederationError);
}

// ---- the no-moderator federation gate ----

// A federation-scope row by `by` about `about`, with `envelope`.
Attestation federation_row(const std::string& by, const std::string& about, Object envelope = {},
                           std::vector<std::string> subjects = {}) {
  // A community can be named in three places, the attested key, the envelope and the subjects, and
  // the parameters match them so that a case can use one at a time.
  Attestation row;
  row.attestation_id = "fed";
  row.attestation_type = "scores";
  row.attesting_key_id = by;
  row.attested_key_id = about;
  row.cohort_scope = "federation";
  row.subject_key_ids = std::move(subjects);
  row.attestation_envelope = Value(std::move(envelope));
  return row;
}

std::string refusal_kind(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return std::string(error.kind_token());
  }
  return "admitted";
}

TEST(NoModeratorGate, AHeldCommunityFederatesOnlyWithABoundAuthorityRoot) {
  RowDirectory dir;
  dir.key("person");
  dir.key("bot", "agent");
  // founder_only: the founder is a bot, the bound person only a member.
  dir.community("fo", "founder_only", {{"bot", "founder"}, {"person", "member"}});
  // Same members as fo under another protocol. Here person counts as a root, so the pair shows
  // that the protocol decides whether a community is moderated.
  dir.community("quorum", "quorum:1/1", {{"bot", "founder"}, {"person", "member"}});
  dir.community("unmoderated", "majority", {{"bot", "member"}});
  dir.community("substrate", "majority", {});
  dir.communities["substrate"].policy_blob =
      Value(Object{{"cohort_subkind", Value("infrastructure")}});
  // The community's own key carries the substrate identity, as one word in a list. Along with the
  // infrastructure policy this lets a community without members federate.
  dir.key("substrate", "node, substrate_persist");

  const std::string no_moderator = "federation_community_no_moderator";
  const struct {
    const char* name;
    Attestation row;
    std::string want;
  } cases[] = {
      {"only person keys named", federation_row("person", "bot"), "admitted"},
      {"founder_only with unbound founders", federation_row("person", "fo"), no_moderator},
      {"a quorum protocol counts every member", federation_row("person", "quorum"), "admitted"},
      {"named in the envelope", federation_row("person", "bot", {{"community_id", Value("fo")}}),
       no_moderator},
      {"named as a subject", federation_row("person", "bot", {}, {"unmoderated"}), no_moderator},
      {"substrate infrastructure needs none", federation_row("person", "substrate"), "admitted"},
      {"a family-scope row is not gated",
       [] {
         Attestation row = federation_row("person", "fo");
         // Changes the scope alone: the same row at federation scope is refused earlier in this
         // table.
         row.cohort_scope = "family";
         return row;
       }(),
       "admitted"},
      {"a membership acceptance is not gated",
       federation_row("person", "fo", {{"dimension", Value("membership:acceptance:v1")}}),
       "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_kind([&] { check_no_moderator_federate_apply(dir, c.row); }), c.want);
  }

  // One id in the envelope and as the attested key is read once.
  dir.reads.clear();
  EXPECT_EQ(refusal_kind([&] {
              check_no_moderator_federate_apply(
                  dir, federation_row("person", "quorum", {{"community_id", Value("quorum")}}));
            }),
            "admitted");
  EXPECT_EQ(std::count(dir.reads.begin(), dir.reads.end(), "lookup_community quorum"), 1);

  // The refusal names the community.
  try {
    check_no_moderator_federate_apply(dir, federation_row("person", "fo"));
    ADD_FAILURE() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "community \"fo\" has no live `moderate`-duty holder \u2014 a community federates "
              "only while \u22651 steward-bound authority root (a named moderator) exists (VR "
              "4.5.4 / \u00a711.11 \u2014 no unmoderated federated space; better no group than "
              "an unmoderated one). Fail-secure: it MUST NOT federate at moderated capability");
  }

  // A failing read ends the gate with its error.
  dir.fail.insert("lookup_community fo");
  // Neither an unknown community nor an unmoderated one: a failed lookup keeps its own kind, where
  // reading it as not held would let the row through.
  EXPECT_EQ(
      refusal_kind([&] { check_no_moderator_federate_apply(dir, federation_row("p", "fo")); }),
      "federation_backend");
}

TEST(NoModeratorGate, TheVerdictAnswersTheSameDecision) {
  RowDirectory dir;
  dir.key("person");
  dir.key("bot", "agent");
  dir.community("moderated", "majority", {{"person", "member"}});
  dir.community("unmoderated", "majority", {{"bot", "member"}});
  dir.community("substrate", "majority", {});
  dir.communities["substrate"].policy_blob =
      Value(Object{{"cohort_subkind", Value("infrastructure")}});
  dir.key("substrate", "substrate_persist");
  const struct {
    const char* id;
    const char* verdict;
  } cases[] = {
      {"moderated", R"({"admitted":true,"community_known":true})"},
      {"substrate", R"({"admitted":true,"community_known":true})"},
      {"unmoderated",
       R"({"admitted":false,"community_known":true,"reason":"federation_community_no_moderator"})"},
      {"unheld", R"({"admitted":true,"community_known":false})"},
  };
  // An unheld id is admitted with community_known false, so a caller must read both fields to tell
  // it from a community that passed. The reason is present on a refusal alone. Comparing the
  // compact text also pins the order of the fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(base::json::write_compact(no_moderator_federate_verdict(dir, c.id)), c.verdict);
  }
  // The verdict has no field for a failed read, so the error goes up as an exception.
  dir.fail.insert("lookup_public_key bot");
  EXPECT_THROW(no_moderator_federate_verdict(dir, "unmoderated"), FederationError);
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
