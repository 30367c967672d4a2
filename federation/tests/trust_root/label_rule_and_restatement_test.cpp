// The label rule (which unlabelled delegations no longer keep their directional reading, asked
// of the store in one sorted batch) and the delegation statements in force under their
// attesters' own restatements, over a map directory and over a directory that, like the capsule
// proxy, carries neither lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/trust_root/current_delegations.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"

namespace fenra::federation::trust_root {
namespace {

using crossing::testing::error_of;
using records::Attestation;
using testing::Signer;
using testing::TrustDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default attester. Restatement cases pass another signer where the attester must differ.
const Signer kBy("by-key", 51);

// The attested key is fixed, because the rules tested with this helper turn on id, type, envelope
// and attester.
Attestation statement(std::string id, std::string type, std::string envelope,
                      const Signer& by = kBy) {
  return testing::row(by, std::move(id), std::move(type), "about-key", std::move(envelope));
}

TEST(LabelRule, NamesTheUnlabelledDelegationsTheStoreDidNotHold) {
  struct Case {
    std::string name, type, envelope;
    bool held;
    bool named;
  };
  // A label counts only when it matches exactly, so "trust:accepts:v2" is as good as none. A
  // dimension that is no string, or an envelope that is no object, is read as unlabelled and not
  // as an error. Rows of other types are never named, whatever their envelope holds.
  const std::vector<Case> cases = {
      {"labelled as an acceptance", "delegates_to", R"({"dimension":"trust:accepts:v1"})", false, false},
      {"labelled as a charter", "delegates_to", R"({"dimension":"trust:charter:v1"})", false, false},
      {"another version of a label", "delegates_to", R"({"dimension":"trust:accepts:v2"})", false, true},
      {"an empty dimension", "delegates_to", R"({"dimension":""})", false, true},
      {"a numeric dimension", "delegates_to", R"({"dimension":1})", false, true},
      {"no dimension", "delegates_to", R"({"scope":"x"})", false, true},
      {"an envelope that is no object", "delegates_to", R"([1])", false, true},
      {"no dimension, held before the rule", "delegates_to", "{}", true, false},
      {"an unlabelled restatement", "supersedes", "{}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustDirectory dir;
    const std::vector<Attestation> rows = {statement("s", c.type, c.envelope)};
    // Marks the id as one whose direction the store already held. Without it the same empty
    // envelope would be named.
    if (c.held) dir.hold_direction("s");
    const std::set<std::string> named = unheld_unlabelled_delegations(dir, rows);
    EXPECT_EQ(named.contains("s"), c.named);
  }

  // A genesis-bundle row keeps its reading unasked.
  const auto bundle = genesis::canonical_seed();
  ASSERT_TRUE(bundle);
  std::vector<Attestation> genesis_rows;
  for (const records::SignedAttestation& signed_row : bundle->attestations) {
    // Only delegations can be named by the rule, so keeping other types would add nothing to the
    // check; the assertion below ensures that some remain.
    if (signed_row.attestation.attestation_type == "delegates_to")
      genesis_rows.push_back(signed_row.attestation);
  }
  ASSERT_FALSE(genesis_rows.empty());
  TrustDirectory genesis_dir;
  EXPECT_THAT(unheld_unlabelled_delegations(genesis_dir, genesis_rows), IsEmpty());
  // The bundle's rows must be recognised before the store is asked. An empty result alone could
  // also come from a store that held them, hence the count of reads.
  EXPECT_EQ(genesis_dir.reads, 0);

  // Nothing to ask: no store read. The same row twice, in any order: one sorted question, named
  // once; every row held: nothing named.
  TrustDirectory dir;
  EXPECT_THAT(unheld_unlabelled_delegations(dir, std::vector<Attestation>{}), IsEmpty());
  EXPECT_THAT(unheld_unlabelled_delegations(
                  dir, std::vector<Attestation>{statement("l", "delegates_to", testing::accepts())}),
              IsEmpty());
  EXPECT_EQ(dir.reads, 0);
  // The ids arrive as c, a, c; the store must see one question holding a, c.
  const std::vector<Attestation> rows = {statement("c", "delegates_to", "{}"),
                                         statement("a", "delegates_to", "{}"),
                                         statement("c", "delegates_to", "{}")};
  EXPECT_THAT(unheld_unlabelled_delegations(dir, rows), ElementsAre("a", "c"));
  ASSERT_EQ(dir.held_questions.size(), 1u);
  EXPECT_THAT(dir.held_questions[0], ElementsAre("a", "c"));
  dir.hold_direction("a");
  dir.hold_direction("c");
  EXPECT_THAT(unheld_unlabelled_delegations(dir, rows), IsEmpty());

  // The store fails: its error, never an empty set.
  dir.failing_read = "trust_direction_held_among";
  EXPECT_EQ(error_of([&] { (void)unheld_unlabelled_delegations(dir, rows); }).what(),
            std::string(dir.failure.what()));
}

// Hands over pointers to the elements of the caller's rows and reads the ids from the pointers
// that come back, so rows must stay alive and unresized during the call. The order and the repeats
// of the result are kept for the tests to check.
std::vector<std::string> ids_in_force(const FederationDirectory& dir,
                                      const std::vector<Attestation>& rows) {
  std::vector<const Attestation*> in;
  for (const Attestation& r : rows) in.push_back(&r);
  std::vector<std::string> out;
  for (const Attestation* r : current_delegations(dir, in)) out.push_back(r->attestation_id);
  return out;
}

TEST(DelegationsInForce, RestatementsCountOnlyByTheSameAttester) {
  const Signer other("other-key", 52);
  struct Case {
    std::string name;
    std::vector<Attestation> stored;  // besides the statement judged
    Attestation judged;
    bool in_force;
  };
  const Attestation d = statement("d", "delegates_to", "{}");
  // Two questions decide a case. A statement falls if a supersedes row by the same attester
  // references it; withdraws and recants have no effect here. A supersedes row must also lead back
  // through its reference to a delegation by its own attester, so a missing row, another key's
  // delegation or a loop takes it out of force.
  const std::vector<Case> cases = {
      {"a delegation nothing references", {}, d, true},
      {"restated by its attester", {statement("s", "supersedes", R"({"references_attestation_id":"d"})")},
       d, false},
      {"restated by another key",
       {statement("s", "supersedes", R"({"references_attestation_id":"d"})", other)}, d, true},
      {"only withdrawn and recanted",
       {statement("w", "withdraws", R"({"references_attestation_id":"d"})"),
        statement("r", "recants", R"({"references_attestation_id":"d"})")},
       d, true},
      {"a restatement naming a missing row", {},
       statement("s", "supersedes", R"({"references_attestation_id":"gone"})"), false},
      {"a restatement of another key's delegation",
       {statement("d2", "delegates_to", "{}", other)},
       statement("s", "supersedes", R"({"references_attestation_id":"d2"})"), false},
      {"a restatement naming itself", {},
       statement("self", "supersedes", R"({"references_attestation_id":"self"})"), false},
      {"a restatement of a delegation", {d},
       statement("s", "supersedes", R"({"references_attestation_id":"d"})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustDirectory dir;
    for (const Attestation& r : c.stored) dir.add_row(r);
    // The judged row is stored too, so a restatement that names itself does find a row and is
    // refused for its loop, not for a missing reference.
    dir.add_row(c.judged);
    EXPECT_EQ(ids_in_force(dir, {c.judged}).size(), c.in_force ? 1u : 0u);
  }

  // A restatement without a usable reference is dropped with no lookup at all.
  for (const char* envelope : {R"([1])", "{}", R"({"references_attestation_id":7})",
                               R"({"references_attestation_id":null})"}) {
    SCOPED_TRACE(envelope);
    TrustDirectory dir;
    // Needing no lookup matters beyond speed: it lets a directory that supports neither lookup
    // still drop such rows without failing.
    EXPECT_THAT(ids_in_force(dir, {statement("s", "supersedes", envelope)}), IsEmpty());
    EXPECT_EQ(dir.reads, 0);
  }
  // A self-naming restatement ends after 64 lookups.
  TrustDirectory looping;
  const Attestation self = statement("self", "supersedes", R"({"references_attestation_id":"self"})");
  looping.add_row(self);
  // Each lookup returns the same row again, so nothing but the limit ends the walk. The count is
  // checked as an exact number because the limit bounds the work one malformed row can cause.
  EXPECT_FALSE(restates_delegation(looping, self));
  EXPECT_EQ(looping.reads_of["get_attestation"], kRestatementChainLookups);

  // Input order kept; a statement listed twice is judged twice; two live restatements of one
  // delegation both stand; an empty list reads nothing.
  TrustDirectory dir;
  // Of the six statements only d falls, because s1 and s2 both reference it. Neither references
  // the other, so both stay, and z appears twice because the list is judged as given, without
  // removing repeats.
  const std::vector<Attestation> rows = {
      statement("z", "delegates_to", "{}"), d,
      statement("s1", "supersedes", R"({"references_attestation_id":"d"})"),
      statement("s2", "supersedes", R"({"references_attestation_id":"d"})"),
      statement("a", "delegates_to", "{}"), statement("z", "delegates_to", "{}")};
  for (const Attestation& r : rows) dir.add_row(r);
  EXPECT_THAT(ids_in_force(dir, rows), ElementsAre("z", "s1", "s2", "a", "z"));
  TrustDirectory empty;
  EXPECT_THAT(ids_in_force(empty, {}), IsEmpty());
  EXPECT_EQ(empty.reads, 0);

  // A failure while judging the last statement fails the whole call.
  dir.failing_read = "list_attestations_referencing";
  // Six statements are judged, so letting five listings through puts the failure on the second z.
  // The five results already found must not be returned as if they were complete.
  dir.fail_after = 5;
  EXPECT_EQ(error_of([&] { (void)ids_in_force(dir, rows); }).what(),
            std::string(dir.failure.what()));
}

// Like the directory capsule proxy: neither lookup is carried.
class WithoutLookups final : public TrustDirectory {
 public:
  std::optional<Attestation> get_attestation(std::string_view) const override {
    throw records::FederationError::unsupported("get_attestation");
  }
  std::vector<Attestation> list_attestations_referencing(std::string_view) const override {
    throw records::FederationError::unsupported("list_attestations_referencing");
  }
};

TEST(DelegationsInForce, ADirectoryWithoutTheLookupsFailsOnceOneIsNeeded) {
  const WithoutLookups dir;
  // Neither row has a usable reference, so both are dropped before a lookup could throw.
  EXPECT_THAT(ids_in_force(dir, {statement("s", "supersedes", "{}"),
                                 statement("t", "supersedes", R"({"references_attestation_id":1})")}),
              IsEmpty());
  // The delegation has to be checked for restatements and the restatement has a reference to
  // follow, so each needs a lookup this directory refuses.
  for (const Attestation& judged :
       {statement("d", "delegates_to", "{}"),
        statement("s", "supersedes", R"({"references_attestation_id":"d"})")}) {
    SCOPED_TRACE(judged.attestation_id);
    // Pinning the kind shows that the unsupported error passes through unchanged. Treating it as
    // "nothing found" would leave a delegation in force though it may have been restated.
    EXPECT_EQ(error_of([&] { (void)ids_in_force(dir, {judged}); }).kind_token(),
              "federation_ops_proxy_unsupported");
  }
}

}  // namespace
}  // namespace fenra::federation::trust_root

namespace fenra::federation::trust_root {
namespace {

// The roots a key accepts now: its own standing acceptances, restated, and labelled (or
// unlabelled and still held).
TEST(TrustedRootsOf, OnlyStandingAcceptancesOfOtherKeysCount) {
  const Signer user("user-key", 53);
  const base::Instant now = testing::at("2026-06-01T00:00:00Z");
  // Acceptances are dated before the instant judged, and the restatements below a day after them.
  // No expiry is set unless a case gives one.
  const auto edge = [&](std::string id, std::string root, std::string envelope,
                        std::optional<base::Instant> expires = std::nullopt) {
    return testing::row(user, std::move(id), "delegates_to", std::move(root), std::move(envelope),
                        testing::at("2026-03-01T00:00:00Z"), expires);
  };
  // Here held lists the ids marked as held in the directory, and roots is the expected answer.
  struct Case {
    std::string name;
    std::vector<Attestation> rows;
    std::vector<std::string> held;
    std::vector<std::string> roots;
  };
  // Expiry is strict down to the nanosecond: a row expiring at now is out, and one nanosecond more
  // keeps it in. In the last case e falls because s restates it, and s counts with its own
  // attested key, so the answer moves from R to R2. Since s is a supersedes row, its lack of a
  // label does not matter.
  const std::vector<Case> cases = {
      {"no statement", {}, {}, {}},
      {"an acceptance", {edge("e", "R", testing::accepts())}, {}, {"R"}},
      {"a conferral", {edge("e", "R", R"({"dimension":"trust:confers:v1"})")}, {}, {}},
      {"the key itself", {edge("e", "user-key", testing::accepts())}, {}, {}},
      {"expiring now", {edge("e", "R", testing::accepts(), now)}, {}, {}},
      {"expiring a nanosecond later",
       {edge("e", "R", testing::accepts(), base::Instant{now.seconds, now.nanos + 1u})}, {}, {"R"}},
      {"unlabelled, stored after the rule", {edge("e", "R", "{}")}, {}, {}},
      {"unlabelled, held since before it", {edge("e", "R", "{}")}, {"e"}, {"R"}},
      {"restated towards another root",
       {edge("e", "R", testing::accepts()),
        testing::row(user, "s", "supersedes", "R2", R"({"references_attestation_id":"e"})",
                     testing::at("2026-03-02T00:00:00Z"))},
       {},
       {"R2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustDirectory dir;
    for (const Attestation& r : c.rows) dir.add_row(r);
    for (const std::string& id : c.held) dir.hold_direction(id);
    EXPECT_EQ(trusted_roots_of(dir, "user-key", now), c.roots);
  }

  // The genesis bundle's unlabelled delegations keep their reading.
  TrustDirectory genesis_dir;
  // A set gives distinct ids in sorted order, and the comparison below expects the roots in that
  // same form.
  std::set<std::string> granted;
  for (const records::SignedAttestation& signed_row : genesis::canonical_seed()->attestations) {
    const Attestation& r = signed_row.attestation;
    genesis_dir.add_row(r);
    // The other rows stay in the directory but are not expected in the answer: only delegations
    // that A1 itself made grant it a root.
    if (r.attestation_type == "delegates_to" && r.attesting_key_id == "A1") granted.insert(r.attested_key_id);
  }
  // An empty set would let the comparison pass with nothing tested. No id is marked as held in
  // this directory, so the roots can only come from the exemption of the bundle's rows.
  ASSERT_FALSE(granted.empty());
  EXPECT_EQ(trusted_roots_of(genesis_dir, "A1", now),
            std::vector<std::string>(granted.begin(), granted.end()));

  // A directory that does not list statements: no root and no error. Any other listing failure,
  // and a failed lookup while judging a restatement, fail the call.
  TrustDirectory dir;
  dir.add_row(edge("e", "R", testing::accepts()));
  // The restatement is there so that judging it needs get_attestation, which the last check makes
  // fail.
  dir.add_row(testing::row(user, "s", "supersedes", "R2", R"({"references_attestation_id":"e"})",
                           testing::at("2026-03-02T00:00:00Z")));
  dir.failing_read = "list_attestations_by";
  // The same read fails in both steps and only the kind of error changes: unsupported means this
  // directory offers no listing and gives no roots, while a backend error must reach the caller
  // and not look like a key that trusts nobody.
  dir.failure = records::FederationError::unsupported("list_attestations_by");
  EXPECT_THAT(trusted_roots_of(dir, "user-key", now), IsEmpty());
  dir.failure = records::FederationError::backend("list_attestations_by: gone");
  EXPECT_EQ(error_of([&] { (void)trusted_roots_of(dir, "user-key", now); }).what(),
            std::string(dir.failure.what()));
  // Listing works again and the failure moves to the lookup that follows the reference of s.
  // Dropping s quietly would lose R2, so the error has to come out of the call.
  dir.failing_read = "get_attestation";
  EXPECT_EQ(error_of([&] { (void)trusted_roots_of(dir, "user-key", now); }).what(),
            std::string(dir.failure.what()));
}

}  // namespace
}  // namespace fenra::federation::trust_root
