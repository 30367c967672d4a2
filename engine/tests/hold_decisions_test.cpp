// The engine's hold decision over its view of the node, and the community-trust consent fold
// over the rows about a node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/hold_decisions.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::engine {
namespace {

namespace adopt_test = store::sqlite::adopt_test;

// The node as the decision sees it: a key id that may fail, a scripted audience and an optional
// disk-pressure snapshot. Nothing else is reached.
class NodeView : public AdoptEngine {
 public:
  // Keeps a reference, so the store has to be declared before the view and outlive it.
  explicit NodeView(store::sqlite::blob_test::Store& store) : store_(store) {}
  adopt_test::AttestationDirectory directory_double;
  adopt_test::ScriptedAudience audience_double;
  bool key_id_fails = false;
  std::optional<federation::audience::DiskPressureSnapshot> pressure;

  const federation::BlobStorage& blobs() const override { return store_.storage(); }
  const federation::FederationDirectory& directory() const override { return directory_double; }
  const federation::audience::AudienceResolver& audience() const override {
    return audience_double;
  }
  void resolve_minter_sentinel() const override {}
  // Throwing turns an unexpected use into a test failure: a hold decision must not need a signer,
  // nor emit a claim.
  const records::LocalSigner* announcing_signer() const override {
    throw federation::BlobError::backend("not reached");
  }
  // Throws a plain base::Error on request, so a test can see how the decision wraps it into a
  // BlobError.
  std::string local_derived_key_id() const override {
    if (key_id_fails) throw base::Error("key unreadable");
    return "node";
  }
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return pressure;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(
      const federation::BlobHash&, std::string, base::Instant, std::string, std::uint64_t,
      const records::LocalSigner&) const override {
    throw federation::BlobError::backend("not reached");
  }

 private:
  store::sqlite::blob_test::Store& store_;
};

TEST(EngineWouldHold, OwnContentIsHeldWithoutAWalkAndAKeyIdFailureIsRaised) {
  store::sqlite::blob_test::Store store;
  NodeView node(store);
  // The audience would refuse if asked. The first call passes all the same, because its author
  // equals the local key id, and the walk count of 0 proves the audience was not consulted.
  node.audience_double.walk_answer = false;
  engine_would_hold(node, {"node", "community", std::string("c1")});
  EXPECT_EQ(node.audience_double.walks, 0);

  try {
    // The same scope with a foreign author does depend on the walk, and its false answer becomes a
    // NotPartyTo refusal.
    engine_would_hold(node, {"author", "community", std::string("c1")});
    FAIL() << "held";
  } catch (const federation::BlobError& refusal) {
    EXPECT_EQ(refusal.kind(), federation::BlobError::Kind::NotPartyTo);
  }

  // An unreadable key id must not be taken for "someone else's content": the error surfaces as
  // Backend with its cause in the text, not as a refusal.
  node.key_id_fails = true;
  try {
    engine_would_hold(node, {"node", "self", std::nullopt});
    FAIL() << "held";
  } catch (const federation::BlobError& failure) {
    EXPECT_EQ(failure.kind(), federation::BlobError::Kind::Backend);
    EXPECT_EQ(std::string(failure.what()), "backend: local derived key id: key unreadable");
  }
}

// Builds a row about key n. The hour counts from the Unix epoch, so 2 gives 7,200,000,000,000 ns;
// the fold's order depends on these instants and not on the order in the vector. The envelope has
// to be valid JSON, since it is parsed here.
records::Attestation row(std::string id, std::string attester, std::string type, int hour,
                         const std::string& envelope) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attested_key_id = "n";
  a.attestation_type = std::move(type);
  a.asserted_at = base::Instant::from_unix_nanos(hour * 3'600'000'000'000LL);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Attester and attested key are both n, which makes it a self-score. The subject owner gives the
// cases a second party whose revocation counts, unlike that of x, which the grant does not name.
records::Attestation grant(std::string id, int hour, std::string dimension = "consent:community_trust:v1") {
  records::Attestation a = row(std::move(id), "n", "scores", hour,
                               "{\"dimension\":\"" + dimension + "\"}");
  a.subject_key_ids = {"owner"};
  return a;
}

// The revocation points at its target through the envelope and is itself a row about n, so it
// passes the same key filter as the grants.
records::Attestation revoke(std::string id, std::string signer, int hour, std::string target,
                            std::string type = "withdraws") {
  return row(std::move(id), std::move(signer), std::move(type), hour,
             "{\"references_attestation_id\":\"" + target + "\"}");
}

// standing holds the id of the grant expected to survive, or nothing when consent is expected to
// be absent.
struct FoldCase {
  const char* name;
  std::vector<records::Attestation> rows;
  std::optional<std::string> standing;
};

// Which rows are the key's own consent grants: a self-score of type "scores" exactly, on the
// community-trust dimension or one of its colon-suffixed forms, in an object envelope.
TEST(CommunityTrustConsent, OnlyTheKeysOwnScoresOnTheDimensionAreGrants) {
  const auto with_type = [](std::string type) {
    records::Attestation a = grant("g", 1);
    a.attestation_type = std::move(type);
    return a;
  };
  // Goes through row() because grant() can build nothing but an object envelope with a string
  // dimension, and these cases need the malformed shapes, which must be ignored without an error.
  const auto with_envelope = [](const char* envelope) {
    records::Attestation a = row("g", "n", "scores", 1, envelope);
    return a;
  };
  records::Attestation by_other = grant("g", 1);
  by_other.attesting_key_id = "m";
  struct Case {
    const char* name;
    records::Attestation row;
    bool grant;
  };
  // The suffix has to begin with a colon. The semicolon case uses the character right after the
  // colon in ASCII, so a loose comparison would let it through.
  const std::vector<Case> cases = {
      {"the bare dimension", grant("g", 1, "consent:community_trust"), true},
      {"the dimension and an empty suffix", grant("g", 1, "consent:community_trust:"), true},
      {"the dimension and any suffix", grant("g", 1, "consent:community_trust:x:y"), true},
      {"a shorter word", grant("g", 1, "consent:community_trus"), false},
      {"the parent word", grant("g", 1, "consent:community"), false},
      {"another character after the word", grant("g", 1, "consent:community_trust;v1"), false},
      {"another attester", by_other, false},
      {"a capital type", with_type("Scores"), false},
      {"a longer type", with_type("scoresx"), false},
      {"a null envelope", with_envelope("null"), false},
      {"an array envelope", with_envelope("[\"consent:community_trust\"]"), false},
      {"a string envelope", with_envelope("\"consent:community_trust\""), false},
      {"no dimension", with_envelope("{\"dim\":\"consent:community_trust\"}"), false},
      {"a number dimension", with_envelope("{\"dimension\":7}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folding a single row with no revocation beside it yields a value exactly when that row is a
    // grant.
    EXPECT_EQ(fold_community_trust_consent({c.row}, "n").has_value(), c.grant);
  }
}

TEST(CommunityTrustConsent, TheFoldKeepsTheLatestGrantAfterTheLatestCountedRevocation) {
  // Both excluded rows are at hour 9, later than g1 at hour 1, so either would win as the latest
  // grant if its filter were dropped.
  records::Attestation local = grant("g-local", 9);
  local.tier = "local";
  records::Attestation about_other = grant("g-other", 9);
  about_other.attested_key_id = "m";
  // The latest counted revocation sets a boundary in time, and a grant must be strictly later to
  // stand. With a revocation at hour 2 that names g1, a g2 at hour 2 falls as well although it is
  // not named, while a g2 at hour 3 survives. Naming a known grant is what makes the revocation
  // count; it does not limit the effect to that grant. On equal instants g3 beats g9 by string
  // order.
  const std::vector<FoldCase> cases = {
      {"no rows", {}, std::nullopt},
      {"one grant", {grant("g1", 1)}, "g1"},
      {"an unversioned dimension counts; a longer word does not",
       {grant("g1", 1, "consent:community_trust"), grant("g2", 2, "consent:community_trustee")},
       "g1"},
      {"local-tier rows and rows about another key take no part",
       {grant("g1", 1), local, about_other},
       "g1"},
      {"the latest grant wins", {grant("g1", 1), grant("g2", 3)}, "g2"},
      {"equal instants go to the smaller id", {grant("g9", 2), grant("g3", 2)}, "g3"},
      {"the grant's own signer recants it", {grant("g1", 1), revoke("r", "n", 2, "g1", "recants")},
       std::nullopt},
      {"a revocation naming one grant removes every grant at or before it",
       {grant("g1", 1), grant("g2", 2), revoke("r", "owner", 2, "g1")},
       std::nullopt},
      {"a newer grant after the boundary stands",
       {grant("g1", 1), revoke("r", "owner", 2, "g1"), grant("g2", 3)},
       "g2"},
      {"an unrelated signer is not counted", {grant("g1", 1), revoke("r", "x", 2, "g1")}, "g1"},
      {"a revocation naming no grant is not counted",
       {grant("g1", 1), revoke("r", "n", 2, "other")},
       "g1"},
  };
  for (const FoldCase& c : cases) {
    const std::optional<records::Attestation> standing = fold_community_trust_consent(c.rows, "n");
    // Stops the test on a mismatch, so the dereference of c.standing below runs only when it holds
    // a value.
    ASSERT_EQ(standing.has_value(), c.standing.has_value()) << c.name;
    if (standing) EXPECT_EQ(standing->attestation_id, *c.standing) << c.name;
  }

  // A revocation that admission accepted under a withdrawal rule counts whoever signed it.
  records::Attestation ruled = revoke("r", "x", 2, "g1");
  // The signer x was ignored in the table above with the same target and hour; the recorded rule
  // is the one difference, and it is enough to remove g1.
  ruled.withdraws_admission_rule = 3;
  EXPECT_FALSE(fold_community_trust_consent({grant("g1", 1), ruled}, "n"));
}

}  // namespace
}  // namespace fenra::engine
