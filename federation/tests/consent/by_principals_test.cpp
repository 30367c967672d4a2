// Consent read through the keys that stand for a machine: the stance by principals (which of a
// principal's rows speak for the machine, the reverse quorum, the tightest retain bound, one
// read of the target's rows) and the consent peers by principals (only a principal's grant for
// the machine widens its peers), over a directory whose rows live in vectors.

#include "fenra/federation/consent/by_principals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::consent {
namespace {

using records::Attestation;
using records::ConsentStance;
using records::FederationError;
using records::ScopedStance;
using ::testing::ElementsAre;

constexpr std::int64_t kDay = 86'400;

// The instants are relative to the real clock: the steward binding of an occurrence is judged
// at the present instant.
const base::Instant kNow = base::Instant::now();
base::Instant at(std::int64_t offset_seconds) {
  base::Instant instant = kNow;
  instant.seconds += offset_seconds;
  return instant;
}

// Key records, occurrences, attestations and the two consent peer projections in vectors;
// every list_attestations_for is counted, and one of `failing` as its argument throws.
class PrincipalDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<Attestation> rows;
  std::map<std::string, std::vector<std::string>, std::less<>> own_peers;
  // (for-key, (author, peer))
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> peers_for;
  std::set<std::string, std::less<>> failing;
  mutable std::map<std::string, int, std::less<>> attestation_reads;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    fail_on(key);
    ++attestation_reads[std::string(key)];
    return select(rows, [&](const Attestation& a) { return a.attested_key_id == key; });
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    return select(rows, [&](const Attestation& a) { return a.attesting_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    return select(occurrences, [&](const auto& o) { return o.identity_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    return select(occurrences, [&](const auto& o) { return o.occurrence_key_id == key; });
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::vector<std::string> list_consent_peers(std::string_view key) const override {
    fail_on(key);
    const auto it = own_peers.find(key);
    return it == own_peers.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::pair<std::string, std::string>> list_consent_peers_for(
      std::string_view key) const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [for_key, pair] : peers_for) {
      if (for_key == key) out.push_back(pair);
    }
    return out;
  }

  // Every occurrence here is a trusted-local row.
  std::vector<records::SignedIdentityOccurrence> list_signed_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::Family> list_families_for_member_active(
      std::string_view member) const override {
    std::vector<records::Family> out;
    for (const records::Family& family : families) {
      if (std::any_of(family.members.begin(), family.members.end(),
                      [&](const records::FamilyMember& m) { return m.key_id == member; })) {
        out.push_back(family);
      }
    }
    return out;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view family) const override {
    for (const records::Family& f : families) {
      if (f.family_key_id == family) return f.members;
    }
    return {};
  }

  std::vector<records::Family> families;

  void user(const std::string& id) {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = "user";
    keys[id] = record;
  }
  // `machine` is a device of the user `human`: one of its principals.
  void device(const std::string& human, const std::string& machine,
              const std::string& device_class = "") {
    if (!keys.contains(human)) user(human);
    records::IdentityOccurrence o;
    o.identity_key_id = human;
    o.occurrence_key_id = machine;
    o.device_class = device_class;
    o.asserted_at = at(-30 * kDay);
    occurrences.push_back(o);
  }
  // `human` binds `machine` as its owner.
  void own(const std::string& human, const std::string& machine) {
    Attestation a;
    a.attestation_id = "own-" + human + "-" + machine;
    a.attesting_key_id = human;
    a.attested_key_id = machine;
    a.attestation_type = "delegates_to";
    a.asserted_at = at(-30 * kDay);
    a.attestation_envelope = base::json::parse(R"({"delegation_purpose":"owner_binding"})");
    rows.push_back(a);
  }
  void family(const std::string& family_key_id, const std::vector<std::string>& members) {
    records::Family f;
    f.family_key_id = family_key_id;
    for (const std::string& m : members) f.members.push_back({m, at(-30 * kDay), "member"});
    families.push_back(f);
  }

 private:
  void fail_on(std::string_view key) const {
    if (failing.contains(key)) throw FederationError::backend("read failed for " + std::string(key));
  }
  template <typename Row, typename Pred>
  static std::vector<Row> select(const std::vector<Row>& all, Pred pred) {
    std::vector<Row> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), pred);
    return out;
  }
};

// A consent row about "target" by `by`, asserted `offset` seconds from now.
Attestation about_target(std::string id, std::string by, std::int64_t offset, std::string envelope,
                         std::string type = "consents") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "target";
  a.attestation_type = std::move(type);
  a.asserted_at = at(offset);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// A grant of scope "retain:1d" (bounded one day after it was asserted), for `for_key` when
// given; `extra` adds envelope members.
Attestation grant(std::string id, std::string by, std::int64_t offset,
                  std::optional<std::string> for_key, std::string extra = "") {
  std::string envelope = R"({"dimension":"consent:state:granted","scope":["retain:1d"])";
  if (for_key) envelope += R"(,"for_key_id":")" + *for_key + '"';
  return about_target(std::move(id), std::move(by), offset, envelope + extra + "}");
}

Attestation revoke(std::string id, std::string by, std::int64_t offset, std::string for_key) {
  return about_target(std::move(id), std::move(by), offset,
                      R"({"dimension":"consent:state:revoked","for_key_id":")" + for_key + R"("})");
}

Attestation withdraw(std::string id, std::string by, std::int64_t offset, std::string target) {
  return about_target(std::move(id), std::move(by), offset,
                      R"({"references_attestation_id":")" + target + R"("})", "withdraws");
}

struct StanceCase {
  const char* name;
  std::vector<Attestation> rows;
  ScopedStance stance;
};

TEST(ResolveScopedStanceByPrincipals, FoldsTheMachineAndEachPrincipalForIt) {
  // Bound of a grant asserted `offset` seconds from now.
  const auto bound = [](std::int64_t offset) { return at(offset + kDay); };
  const StanceCase cases[] = {
      {"no rows at all", {}, {ConsentStance::Unspecified, std::nullopt}},
      {"the machine's own grant, with its own bound",
       {grant("g", "machine", -3600, std::nullopt)},
       {ConsentStance::Granted, bound(-3600)}},
      {"own grant, one principal revoked for it",
       {grant("g", "machine", -3600, std::nullopt), revoke("r", "alice", -60, "machine")},
       {ConsentStance::Revoked, bound(-3600)}},
      {"own unspecified, one principal expired and one granted; the earlier bound wins",
       {grant("old", "alice", -2 * kDay, "machine"), grant("new", "bob", -60, "machine")},
       {ConsentStance::Granted, bound(-2 * kDay)}},
      {"a principal's grant naming no machine does not speak for it",
       {grant("g", "alice", -60, std::nullopt)},
       {ConsentStance::Unspecified, std::nullopt}},
      {"a principal's grant for another machine does not speak for it",
       {grant("g", "alice", -60, "other-machine")},
       {ConsentStance::Unspecified, std::nullopt}},
      {"a grant for the machine by a key that is not its principal does not count",
       {grant("g", "mallory", -60, "machine")},
       {ConsentStance::Unspecified, std::nullopt}},
      {"the principal's withdrawal names no machine and still takes its grant out",
       {grant("g", "alice", -3600, "machine"), withdraw("w", "alice", -60, "g")},
       {ConsentStance::Unspecified, std::nullopt}},
      {"a numeric top-level for_key_id gives way to the string under payload",
       {about_target("g", "alice", -60,
                     R"({"dimension":"consent:state:granted","scope":["retain:1d"],"for_key_id":7,"payload":{"for_key_id":"machine"}})")},
       {ConsentStance::Granted, bound(-60)}},
  };
  for (const StanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrincipalDirectory dir;
    dir.user("mallory");
    dir.device("alice", "machine");
    dir.device("bob", "machine");
    dir.device("alice", "other-machine");
    dir.rows = c.rows;
    EXPECT_EQ(resolve_scoped_stance_by_principals(dir, "target", "machine", "retain", std::nullopt,
                                                  kNow),
              c.stance);
    EXPECT_EQ(resolve_scoped_consent_by_principals(dir, "target", "machine", "retain",
                                                   std::nullopt, kNow),
              c.stance.state);
  }
}

TEST(ResolveScopedStanceByPrincipals, ReadsTheTargetOnceMoreOnlyWithPrincipalsAndFailsWhole) {
  PrincipalDirectory dir;
  dir.device("alice", "machine");
  dir.device("bob", "machine");
  dir.rows = {grant("g", "loner", -60, std::nullopt)};
  // A key nobody steward-binds: its own stance and bound, from the one read of its own fold.
  EXPECT_EQ(resolve_scoped_stance_by_principals(dir, "target", "loner", "retain", std::nullopt,
                                                kNow),
            (ScopedStance{ConsentStance::Granted, at(-60 + kDay)}));
  EXPECT_EQ(dir.attestation_reads["target"], 1);
  dir.attestation_reads.clear();
  // Two principals: the own fold's read and one shared read for both of them.
  resolve_scoped_stance_by_principals(dir, "target", "machine", "retain", std::nullopt, kNow);
  EXPECT_EQ(dir.attestation_reads["target"], 2);

  dir.failing.insert("target");
  try {
    resolve_scoped_stance_by_principals(dir, "target", "machine", "retain", std::nullopt, kNow);
    ADD_FAILURE() << "no error";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: read failed for target");
  }
}

TEST(CombinePrincipalStances, RevocationStopsAndTheEarliestBoundStandsWhateverItsState) {
  const ScopedStance granted_late{ConsentStance::Granted, at(5 * kDay)};
  const ScopedStance expired_early{ConsentStance::Expired, at(1 * kDay)};
  const ScopedStance revoked{ConsentStance::Revoked, std::nullopt};
  const ScopedStance unspecified{};
  const struct {
    std::vector<ScopedStance> in;
    ScopedStance out;
  } cases[] = {
      {{}, {}},
      {{unspecified, expired_early}, expired_early},
      {{expired_early, granted_late}, {ConsentStance::Granted, at(1 * kDay)}},
      {{granted_late, revoked, unspecified}, {ConsentStance::Revoked, at(5 * kDay)}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_principal_stances(c.in), c.out);
}

TEST(ConsentPeersByPrincipals, OnlyAPrincipalsGrantForTheMachineWidensItsPeers) {
  PrincipalDirectory dir;
  dir.device("alice", "machine");
  dir.user("mallory");
  dir.own_peers["machine"] = {"peer-b", "peer-a"};
  dir.peers_for = {
      {"machine", {"alice", "peer-a"}},    // listed once beside the machine's own
      {"machine", {"alice", "peer-c"}},
      {"machine", {"mallory", "peer-m"}},  // not one of its principals
      {"alice", {"alice", "peer-h"}},      // the human's grant for herself
      {"sibling", {"alice", "peer-s"}},    // for another of her machines
  };
  EXPECT_THAT(audience::consent_peers_by_principals(dir, "machine"),
              ElementsAre("peer-a", "peer-b", "peer-c"));

  // Not steward-bound: its own peers, sorted, whatever names it.
  dir.own_peers["loner"] = {"peer-z", "peer-y", "peer-z"};
  dir.peers_for.push_back({"loner", {"mallory", "peer-m"}});
  EXPECT_THAT(audience::consent_peers_by_principals(dir, "loner"), ElementsAre("peer-y", "peer-z"));

  dir.failing.insert("machine");
  EXPECT_THROW(audience::consent_peers_by_principals(dir, "machine"), FederationError);
}

// The interface's own operations answer as the procedures they stand for.
TEST(ConsentPeersByPrincipals, TheDirectoryOperationsAnswerAsTheProcedures) {
  PrincipalDirectory dir;
  dir.device("alice", "machine");
  dir.own_peers["machine"] = {"peer-b"};
  dir.peers_for = {{"machine", {"alice", "peer-a"}}};
  const FederationDirectory& directory = dir;
  EXPECT_THAT(directory.consent_peers_by_principals("machine"), ElementsAre("peer-a", "peer-b"));
  dir.rows = {grant("g-own", "machine", -10, std::nullopt),
              revoke("r-alice", "alice", -5, "machine")};
  EXPECT_EQ(directory.resolve_scoped_consent_by_principals("target", "machine", "retain:1d",
                                                           std::nullopt, kNow),
            records::ConsentStance::Revoked);
  EXPECT_EQ(directory.resolve_scoped_consent("target", "machine", "retain:1d", std::nullopt, kNow),
            records::ConsentStance::Granted);
}

// Within self and family a device joins the send set as a node its principal owns: an owner
// binding the person issued, the device's live occurrence of that person, and a class (or
// grant) that receives the audience. A live occurrence alone sends it nothing.
TEST(SendSetFor, AddsTheNodesEachPrincipalOwnsThatMayReceiveTheScope) {
  PrincipalDirectory dir;
  dir.device("alice", "machine", "server");
  dir.own("alice", "machine");
  dir.device("alice", "phone", "phone");
  dir.own("alice", "phone");
  dir.device("alice", "unbound-phone", "phone");  // no owner binding
  dir.own("alice", "bound-only");                 // an owner binding, no occurrence
  dir.device("alice", "laptop", "laptop");
  dir.own("alice", "laptop");
  dir.user("mallory");
  dir.own("mallory", "laptop");  // two live owners: nobody's node
  dir.device("bob", "bob-phone", "phone");
  dir.own("bob", "bob-phone");
  dir.device("bob", "bob-server", "server");
  dir.own("bob", "bob-server");
  dir.device("carol", "carol-phone", "phone");
  dir.own("carol", "carol-phone");
  dir.family("fam", {"alice", "bob"});
  dir.own_peers["machine"] = {"peer-a", "machine"};

  struct Case {
    const char* key;
    const char* scope;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      // The server receives no self rows without an allow list; it never sends to itself.
      {"machine", "self", {"peer-a", "phone"}},
      // Within family every member's nodes that may receive family rows (an infrastructure
      // device without an allow list does not), the principal's own included through the
      // family it belongs to.
      {"machine", "family", {"bob-phone", "peer-a", "phone"}},
      {"machine", "community", {"peer-a"}},
      {"phone", "self", {}},
      // Carol is in no family; her own phone is her self set.
      {"carol", "self", {"carol-phone"}},
      {"carol", "family", {}},
      {"unbound-phone", "self", {"phone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + c.scope);
    EXPECT_EQ(audience::send_set_for(dir, c.key, c.scope), c.sent);
  }
}

TEST(GrantAuthoredFor, TheMachineItselfOrOneOfItsPrincipalsNamingIt) {
  PrincipalDirectory dir;
  dir.device("alice", "machine");
  dir.user("mallory");
  struct Case {
    const char* name;
    Attestation row;
    bool authored;
  };
  const Case cases[] = {
      {"by the machine, naming another", grant("g1", "machine", -1, "other"), true},
      {"by a principal naming it", grant("g2", "alice", -1, "machine"), true},
      {"by a principal naming another machine", grant("g3", "alice", -1, "sibling"), false},
      {"by a principal naming none", grant("g4", "alice", -1, std::nullopt), false},
      {"by a stranger naming it", grant("g5", "mallory", -1, "machine"), false},
      {"a number on top, the machine under payload",
       about_target("g6", "alice", -1, R"({"for_key_id":7,"payload":{"for_key_id":"machine"}})"),
       true},
      {"a string on top wins over payload",
       about_target("g7", "alice", -1,
                    R"({"for_key_id":"sibling","payload":{"for_key_id":"machine"}})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grant_authored_for(dir, c.row, "machine"), c.authored);
  }
  // The machine's own row needs no read of its principals: a failing lookup is never asked.
  dir.failing.insert("machine");
  EXPECT_TRUE(grant_authored_for(dir, grant("g8", "machine", -1, std::nullopt), "machine"));
}

}  // namespace
}  // namespace fenra::federation::consent

#endif
