// The steward binding rules against a directory whose rows live in plain vectors: the age band,
// the withdrawn set, the delegation walk to user stewards, and the three ways a key shows its
// chain to a human user (self, occurrence, delegation) under the minor rule.

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/governance/founding_members.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::FederationError;

// Adds whole days to the clock read at the moment of the call, so a negative count gives a past
// instant. The count is widened to 64 bits before the multiplication, since 25'000 days already
// make 2'160'000'000 seconds, more than a 32-bit int holds. Two calls with the same argument can
// differ slightly; a test that needs equal times must keep one result and reuse it.
base::Instant days_from_now(int days) {
  base::Instant at = base::Instant::now();
  at.seconds += static_cast<std::int64_t>(days) * 86'400;
  return at;
}

// Attestations, key records and occurrences in vectors; every read is logged as
// "<read> <argument>", and a read whose name or log entry is in `fail` throws.
class RowDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Listed in insertion order, so a test controls the order in which the code under test meets the
  // rows. The tests also edit entries here directly after adding them.
  std::vector<Attestation> rows;
  // The transparent comparator lets `find` take a string_view without building a std::string
  // first.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<records::IdentityOccurrenceRevocation> revocations;
  // A bare read name such as "list_attestations_by" fails that read for every key, while
  // "lookup_public_key u2" fails it for one key and leaves the others working.
  std::set<std::string> fail;
  // Mutable because the overridden reads are const and still have to log themselves.
  mutable std::vector<std::string> reads;

  // A key without a record is an ordinary empty answer, not an error; a throw comes only from
  // `note`, which runs before the lookup.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    note("lookup_public_key", key);
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  // Rows about the key: it matches the attested side, while `list_attestations_by` matches the
  // attesting side. A self-attested row turns up in both.
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    note("list_attestations_for", key);
    return select(rows, [&](const Attestation& a) { return a.attested_key_id == key; });
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    note("list_attestations_by", key);
    return select(rows, [&](const Attestation& a) { return a.attesting_key_id == key; });
  }
  // Goes from an identity to its devices. The next read goes the other way, from a device key to
  // the identities that claim it.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    note("list_identity_occurrences_for", key);
    return select(occurrences, [&](const auto& o) { return o.identity_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    note("list_identity_occurrences_by_occurrence_key", key);
    return select(occurrences, [&](const auto& o) { return o.occurrence_key_id == key; });
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view key) const override {
    note("list_identity_occurrence_revocations_for", key);
    return select(revocations, [&](const auto& r) { return r.identity_key_id == key; });
  }

  // Compares whole log entries, so the argument must be given as well. A read with an empty key is
  // logged with a trailing blank, as "list_attestations_for ".
  std::size_t count(std::string_view entry) const {
    return static_cast<std::size_t>(std::count(reads.begin(), reads.end(), entry));
  }

  // Fixture builders.
  void key(const std::string& id, const std::string& identity_type) {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = identity_type;
    // Replaces an earlier record of the same id, roles included. Cases rely on this to turn an
    // existing user into an agent or to change its identity type.
    keys[id] = record;
  }
  // The returned reference points into `rows`, and the next call may reallocate that vector. Set
  // extra fields in the same statement or before another row is added. By default a row is ten
  // days old, which leaves room for newer and older statements around it.
  Attestation& attest(const std::string& id, const std::string& type, const std::string& by,
                      const std::string& about, Value envelope = Object{},
                      base::Instant asserted = days_from_now(-10)) {
    Attestation a;
    a.attestation_id = id;
    a.attestation_type = type;
    a.attesting_key_id = by;
    a.attested_key_id = about;
    a.attestation_envelope = std::move(envelope);
    a.asserted_at = asserted;
    rows.push_back(std::move(a));
    return rows.back();
  }
  void occurrence(const std::string& identity, const std::string& device) {
    records::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = device;
    // Thirty days back puts the occurrence before the revocations the tests add.
    o.asserted_at = days_from_now(-30);
    occurrences.push_back(o);
  }
  void revoke_occurrence(const std::string& identity, const std::string& device,
                         base::Instant effective) {
    records::IdentityOccurrenceRevocation r;
    r.identity_key_id = identity;
    r.occurrence_key_id = device;
    // Held at yesterday whatever `effective` is, so that a case with a later effective time shows
    // which of the two instants decides.
    r.revoked_at = days_from_now(-1);
    r.effective_at = effective;
    revocations.push_back(r);
  }

 private:
  void note(const char* read, std::string_view arg) const {
    // Logged before the failure check, so a read that throws still appears in `reads`, and the
    // check below can compare the complete entry just added.
    reads.push_back(std::string(read) + " " + std::string(arg));
    if (fail.contains(read) || fail.contains(reads.back()))
      throw FederationError::backend(std::string(read) + " failed");
  }
  // Returns copies in their original order, so later changes to the directory do not reach a list
  // that was already handed out.
  template <typename Row, typename Pred>
  static std::vector<Row> select(const std::vector<Row>& all, Pred pred) {
    std::vector<Row> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), pred);
    return out;
  }
};

Value scores(const std::string& dimension) { return Object{{"dimension", Value(dimension)}}; }
// The marker that separates an ownership edge from a plain steward delegation. Without it the same
// "delegates_to" row is left out when only owner bindings are asked for.
Value owner_binding() { return Object{{"delegation_purpose", Value("owner_binding")}}; }

// ---- age band ----

TEST(ParseAgeBand, ReadsTheFirstTokenAndRefusesConflicts) {
  // Higher numbers mean older bands: 13_15 reads as 1 and adult as 3. Tokens that agree are
  // accepted, as minor and under_13 both read as 0, but minor together with adult gives no band at
  // all. The last entry shows that "adults" is not taken for "adult" and that empty segments are
  // harmless.
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"age_assurance:provider:adult:v1", 3},
      {"age_self_declared:band:13_15:v1", 1},
      {"age_assurance:government:minor:under_13:v1", 0},  // same fine band twice
      {"age_assurance:provider:minor:adult:v1", std::nullopt},
      {"age_assurance:provider:v1", std::nullopt},
      {"age_assurance::adults:", std::nullopt},
  };
  for (const auto& [dimension, band] : cases) {
    EXPECT_EQ(parse_age_band(dimension), band) << dimension;
  }
}

// One row about key "k" in a form short enough for a table. The day counts are relative to now,
// negative for the past.
struct AgeRow {
  // The trailing members are often left at their usual values, so the rows are built through
  // this constructor rather than by aggregate initialization.
  AgeRow(std::string type, std::string dimension, bool by_self = false, int asserted_days = -10,
         std::optional<int> expires_days = std::nullopt)
      : type(std::move(type)),
        dimension(std::move(dimension)),
        by_self(by_self),
        asserted_days(asserted_days),
        expires_days(expires_days) {}

  std::string type;  // "scores" or a dimension used as the type
  std::string dimension;
  // Makes "k" its own attester instead of "witness", which turns an assurance into a claim about
  // oneself.
  bool by_self;
  int asserted_days;
  // Left empty, the row gets no expiry at all; -1 means it lapsed yesterday.
  std::optional<int> expires_days;
};

struct AgeCase {
  std::string name;
  std::vector<AgeRow> rows;  // listed in this order (deliberately not always newest first)
  AgeBand band;
};

// Two kinds of evidence meet here. Assurances from another key decide by recency, and a self
// declaration matters only when no assurance does, and then only if it names a minor band.
TEST(AgeBandResolution, WitnessOutranksDeclarationAndDeclarationsOnlyLower) {
  // In the second case the adult assurance is 20 days old and the declaration of 13_15 only 5, yet
  // the result is adult: the kind of evidence is weighed before its age. Among assurances alone
  // the newest wins, so 16_17 from 2 days ago beats adult from 20 days ago and gives minor.
  const std::vector<AgeCase> cases{
      {"no rows", {}, AgeBand::unknown},
      {"witness adult beats newer declared 13_15",
       {{"scores", "age_assurance:provider:adult:v1", false, -20},
        {"scores", "age_self_declared:band:13_15:v1", false, -5}},
       AgeBand::adult},
      {"declared adult is ignored",
       {{"scores", "age_self_declared:band:adult:v1"}},
       AgeBand::unknown},
      {"declared 16_17 and 13_15",
       {{"scores", "age_self_declared:band:16_17:v1"},
        {"scores", "age_self_declared:band:13_15:v1"}},
       AgeBand::minor},
      {"newest witness decides even when listed last",
       {{"scores", "age_assurance:provider:adult:v1", false, -20},
        {"scores", "age_assurance:provider:16_17:v1", false, -2}},
       AgeBand::minor},
      {"self-attested assurance is no evidence",
       {{"scores", "age_assurance:provider:under_13:v1", true}},
       AgeBand::unknown},
      {"expired witness is skipped",
       {{"scores", "age_assurance:provider:under_13:v1", false, -10, -1}},
       AgeBand::unknown},
      {"unexpired witness counts",
       {{"scores", "age_assurance:provider:under_13:v1", false, -10, 3}},
       AgeBand::minor},
      {"ambiguous newest witness falls through to an older one",
       {{"scores", "age_assurance:provider:minor:adult:v1", false, -1},
        {"scores", "age_assurance:provider:adult:v1", false, -9}},
       AgeBand::adult},
      {"a type that is itself a declaration",
       {{"age_self_declared:band:under_13:v1", ""}},
       AgeBand::minor},
  };
  for (const AgeCase& c : cases) {
    // A new directory for each case, so rows of one case cannot count as evidence in the next.
    RowDirectory dir;
    int n = 0;
    for (const AgeRow& r : c.rows) {
      // For "scores" the dimension travels in the envelope. Otherwise the type carries it and the
      // envelope stays an empty object, which is how the last case declares under_13 without any
      // dimension field.
      Attestation& a = dir.attest("age" + std::to_string(n++), r.type, r.by_self ? "k" : "witness",
                                  "k", r.type == "scores" ? scores(r.dimension) : Value(Object{}),
                                  days_from_now(r.asserted_days));
      if (r.expires_days) a.expires_at = days_from_now(*r.expires_days);
    }
    EXPECT_EQ(age_band(dir, "k"), c.band) << c.name;
  }
}

TEST(AgeBandResolution, NonTextDimensionIsSkippedAndReadFailurePropagates) {
  RowDirectory dir;
  // The dimension is the number 13, not text. It must neither be read as an age nor make the call
  // fail.
  dir.attest("a", "scores", "witness", "k", Object{{"dimension", Value(13)}});
  EXPECT_EQ(age_band(dir, "k"), AgeBand::unknown);
  // With the listing failing, the same call has to throw. An answer of unknown would be
  // indistinguishable from a key that has no age evidence, and a user of unknown band may anchor
  // itself.
  dir.fail.insert("list_attestations_for");
  EXPECT_THROW(age_band(dir, "k"), FederationError);
}

// ---- withdrawn set ----

TEST(WithdrawnAttestationIds, OnlyEntitledRetractionsThatGovernWithdraw) {
  // One retraction aimed at the edge "e1", which is ten days old. The default of one day makes the
  // statement newer than the edge.
  struct Statement {
    std::string type;
    std::string by;
    std::string references;
    int asserted_days = -1;
    // Gives the row a withdrawal rule, which entitles a key that is neither the edge's attester
    // nor its subject.
    bool with_rule = false;
  };
  struct Case {
    std::string name;
    std::vector<Statement> statements;
    bool withdrawn;
  };
  // The last case pairs a recants from 5 days ago with a supersedes from yesterday by the same
  // key. If recency decided, the supersedes would govern and the edge would stand; rank comes
  // first, so it is withdrawn.
  const std::vector<Case> cases{
      {"withdrawn by its attester", {{"withdraws", "u", "e1"}}, true},
      {"recanted by its subject", {{"recants", "subject", "e1"}}, true},
      {"a stranger cannot withdraw", {{"withdraws", "stranger", "e1"}}, false},
      {"a stranger under an admission rule can", {{"withdraws", "stranger", "e1", -1, true}}, true},
      {"a reference to a row not listed", {{"withdraws", "u", "elsewhere"}}, false},
      {"supersedes alone withdraws nothing", {{"supersedes", "u", "e1"}}, false},
      {"recants outranks a newer supersedes",
       {{"recants", "u", "e1", -5}, {"supersedes", "u", "e1", -1}},
       true},
  };
  for (const Case& c : cases) {
    RowDirectory dir;
    // The edge has "u" as attester and "subject" as its one subject. Those two may retract it on
    // their own, and "stranger" is neither.
    dir.attest("e1", "delegates_to", "u", "k").subject_key_ids = {"subject"};
    int n = 0;
    for (const Statement& s : c.statements) {
      Attestation& a = dir.attest("s" + std::to_string(n++), s.type, s.by, "k",
                                  Object{{"references_attestation_id", Value(s.references)}},
                                  days_from_now(s.asserted_days));
      if (s.with_rule) a.withdraws_admission_rule = 2;
    }
    // The function works on a plain list of rows, so the edge and the statements about it must be
    // in the same list; a reference to an id outside the list has nothing to act on.
    EXPECT_EQ(withdrawn_attestation_ids(dir.rows).contains("e1"), c.withdrawn) << c.name;
  }
}

TEST(WithdrawnAttestationIds, ReferencesReadOnlyAsTextAndTheLaterRowOfAnIdIsChecked) {
  // One instant shared by most statements below. Separate clock reads would differ by a little,
  // and the tie cases would then be settled by time instead of by id.
  const base::Instant t = days_from_now(-1);
  // Leaves the attested key empty, so whatever is withdrawn in these cases is reached through the
  // envelope's reference alone.
  const auto statement = [&](std::string id, std::string type, std::string by, Value envelope,
                             base::Instant at) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attestation_type = std::move(type);
    a.attesting_key_id = std::move(by);
    a.attestation_envelope = std::move(envelope);
    a.asserted_at = at;
    return a;
  };
  // An envelope that refers to the given id as text, the only form in which these cases expect a
  // reference to be read.
  const auto naming = [](const char* id) {
    return Value(Object{{"references_attestation_id", Value(id)}});
  };
  Attestation row = statement("e1", "delegates_to", "u", Object{}, t);
  const struct {
    const char* name;
    std::vector<Attestation> rows;
    bool withdrawn;
  } cases[] = {
      {"no input", {}, false},
      {"a type with a capital letter is no retraction",
       {row, statement("s", "Withdraws", "u", naming("e1"), t)}, false},
      {"a type with a trailing blank is no retraction",
       {row, statement("s", "withdraws ", "u", naming("e1"), t)}, false},
      {"a numeric reference names nothing",
       {row, statement("s", "withdraws", "u", Object{{"references_attestation_id", Value(7)}}, t)},
       false},
      {"an array envelope names nothing",
       {row, statement("s", "withdraws", "u", Value(Array{Value("e1")}), t)}, false},
      // The earlier row of id e1 is by u, the later by v: the later decides who may withdraw it.
      {"the later of two rows of one id is the one checked",
       {row, statement("e1", "delegates_to", "v", Object{}, t),
        statement("s", "withdraws", "u", naming("e1"), t)},
       false},
      {"the later row's author withdraws",
       {row, statement("e1", "delegates_to", "v", Object{}, t),
        statement("s", "withdraws", "v", naming("e1"), t)},
       true},
      {"a recants and a withdraws together withdraw",
       {row, statement("s1", "withdraws", "u", naming("e1"), t),
        statement("s2", "recants", "u", naming("e1"), t)},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withdrawn_attestation_ids(c.rows).contains("e1"), c.withdrawn) << c.name;
  }

  // The governing statement, and which statements are one retraction.
  EXPECT_EQ(governing_attestation(std::span<const Attestation>()), nullptr);
  // The supersedes is the newest and has the smallest id, yet rank rules it out first. The three
  // withdraws share one instant, so the id decides: "s-a" sorts before "s-b".
  const std::vector<Attestation> ties = {statement("s-b", "withdraws", "u", naming("e1"), t),
                                         statement("s-a", "withdraws", "u", naming("e1"), t),
                                         statement("s-a", "withdraws", "w", naming("e1"), t),
                                         statement("s-0", "supersedes", "u", naming("e1"),
                                                   days_from_now(0))};
  const Attestation* governing = governing_attestation(ties);
  ASSERT_NE(governing, nullptr);
  EXPECT_EQ(governing, &ties[1]);  // smaller id; the later exact equal does not replace it
  // The recants is four days older than the withdraws and still governs, which fixes the order as
  // recants, withdraws, supersedes.
  const std::vector<Attestation> ranked = {ties[0],
                                           statement("r", "recants", "u", naming("e1"),
                                                     days_from_now(-5))};
  EXPECT_EQ(governing_attestation(ranked), &ranked[1]);  // rank before recency

  // Differs from the first statement in id and time only. Neither is part of what makes two rows
  // the same retraction; type, author and referenced id are.
  const Attestation later = statement("s-z", "withdraws", "u", naming("e1"), days_from_now(0));
  EXPECT_TRUE(is_same_retraction(ties[0], later));
  EXPECT_FALSE(is_same_retraction(ties[0], statement("r", "recants", "u", naming("e1"), t)));
  EXPECT_FALSE(is_same_retraction(ties[0], ties[2]));  // another author
  EXPECT_FALSE(is_same_retraction(ties[0], statement("s", "withdraws", "u", naming("e2"), t)));
  // These two agree in author and reference, but "scores" is not a retraction type, so the
  // comparison fails on the type itself.
  EXPECT_FALSE(is_same_retraction(statement("x", "scores", "u", naming("e1"), t),
                                  statement("y", "scores", "u", naming("e1"), t)));
  // Two missing references do not count as equal ones. Otherwise unrelated withdraws rows by the
  // same author would merge into one.
  EXPECT_FALSE(is_same_retraction(statement("x", "withdraws", "u", Object{}, t),
                                  statement("y", "withdraws", "u", Object{}, t)));
  // A supersedes belongs to the retraction types although it withdraws nothing by itself: it still
  // takes part when the governing statement is chosen.
  for (const char* type : {"recants", "withdraws", "supersedes"}) {
    EXPECT_TRUE(is_retraction_type(type)) << type;
  }
  // The match is exact, with no trimming and no case folding.
  for (const char* type : {"Recants", "withdraws ", "delegates_to", ""}) {
    EXPECT_FALSE(is_retraction_type(type)) << type;
  }
}

// ---- resolution of stewards ----

TEST(ResolveStewardBindings, NoIncomingRowsCostsOneRead) {
  RowDirectory dir;
  EXPECT_TRUE(resolve_steward_bindings(dir, "k", false).empty());
  // Comparing the whole log also proves that no key record and no attester's rows were read when
  // there was no edge to judge.
  EXPECT_EQ(dir.reads, std::vector<std::string>{"list_attestations_for k"});
}

// A directory that answers the typed listing itself, as the stores do, and refuses the full one.
class TypedRowDirectory : public RowDirectory {
 public:
  // The type lists in the order they were requested. This listing does not go through `note`, so
  // it leaves no entry in `reads` and `fail` does not affect it.
  mutable std::vector<std::vector<std::string>> asked;
  std::vector<Attestation> list_attestations_for_of_types(
      std::string_view key, const std::vector<std::string>& types) const override {
    asked.push_back(types);
    std::vector<Attestation> out;
    for (const Attestation& a : rows) {
      if (a.attested_key_id == key &&
          std::find(types.begin(), types.end(), a.attestation_type) != types.end())
        out.push_back(a);
    }
    return out;
  }
};

TEST(ResolveStewardBindings, ReadsOnlyTheEdgesAndWhatMayWithdrawThem) {
  TypedRowDirectory dir;
  // Any fall back to the full listing now throws, so a correct result below can only come from the
  // typed one.
  dir.fail.insert("list_attestations_for");
  dir.key("owner", "user");
  dir.key("former", "user");
  dir.attest("e1", "delegates_to", "owner", "k", owner_binding());
  dir.attest("e2", "delegates_to", "former", "k", owner_binding());
  // The node's own settings, each write superseding the one before: rows about the key the walk
  // has no use for. One of them names the owner's edge, which a supersedes cannot withdraw.
  for (int i = 0; i < 20; ++i) {
    dir.attest("cfg" + std::to_string(i), "supersedes", "k", "k",
               Object{{"dimension", Value("config:scorer.cadence_secs:v1")}});
  }
  dir.attest("cfg-e1", "supersedes", "owner", "k",
             Object{{"references_attestation_id", Value("e1")}});
  // "admin" did not write e2, so its withdrawal counts only through the admission rule. It removes
  // "former" and leaves "owner" as the one binding.
  dir.attest("w", "withdraws", "admin", "k", Object{{"references_attestation_id", Value("e2")}})
      .withdraws_admission_rule = 1;
  // The full listing gives the same verdict.
  RowDirectory full;
  // Only keys and rows are copied, not `fail`, so this directory is free to use the full listing.
  full.keys = dir.keys;
  full.rows = dir.rows;
  EXPECT_EQ(resolve_steward_bindings(full, "k", true), std::set<std::string>{"owner"});

  EXPECT_EQ(resolve_steward_bindings(dir, "k", true), std::set<std::string>{"owner"});
  EXPECT_EQ(owner_of(dir, "k"), std::optional<std::string>("owner"));
  // Stops the test here if nothing was asked, because `front()` on an empty vector is undefined.
  ASSERT_FALSE(dir.asked.empty());
  const std::set<std::string> types(dir.asked.front().begin(), dir.asked.front().end());
  // Compared as a set, so the order of the request is free. Asking for "supersedes" as well would
  // bring back the config rows, whose number grows with every settings write.
  EXPECT_EQ(types, (std::set<std::string>{"delegates_to", "withdraws", "recants"}));
  EXPECT_EQ(dir.count("list_attestations_for k"), 0u);
}

TEST(ResolveStewardBindings, OwnerBindingsAloneIgnorePlainStewardDelegations) {
  RowDirectory dir;
  // All three attesters are users, so the missing marker on e2 and e3 is the only thing that can
  // keep the stewards out of the owner set.
  for (const char* id : {"owner", "steward-1", "steward-2"}) dir.key(id, "user");
  dir.attest("e1", "delegates_to", "owner", "node", owner_binding());
  dir.attest("e2", "delegates_to", "steward-1", "node");
  dir.attest("e3", "delegates_to", "steward-2", "node");
  EXPECT_EQ(owner_bindings_of(dir, "node"), std::set<std::string>{"owner"});
  EXPECT_EQ(resolve_steward_bindings(dir, "node", false),
            (std::set<std::string>{"owner", "steward-1", "steward-2"}));
  // A key with no rows has an empty owner set; that is not an error.
  EXPECT_TRUE(owner_bindings_of(dir, "unnamed").empty());
}

TEST(ResolveStewardBindings, EachAttesterIsJudgedOnceAndResultIsAscending) {
  RowDirectory dir;
  dir.key("u2", "user");
  dir.key("u1", "user");
  // u2 comes first and appears twice. The result must still be ordered, and the second edge must
  // not repeat the reads for u2.
  dir.attest("e1", "delegates_to", "u2", "k");
  dir.attest("e2", "delegates_to", "u1", "k");
  dir.attest("e3", "delegates_to", "u2", "k");
  EXPECT_EQ(resolve_steward_bindings(dir, "k", false), (std::set<std::string>{"u1", "u2"}));
  // One record lookup and one listing of the attester's own rows are enough to judge it, however
  // many edges it wrote.
  EXPECT_EQ(dir.count("lookup_public_key u2"), 1u);
  EXPECT_EQ(dir.count("list_attestations_by u2"), 1u);
}

// Every case starts from one live edge "e" from user "u" to "k" and changes a single thing, so the
// outcome can be put down to that change.
TEST(ResolveStewardBindings, EdgesThatDoNotStandAreSkipped) {
  struct Case {
    std::string name;
    // Runs after the edge is stored, which is why `rows[0]` is the edge in every case.
    std::function<void(RowDirectory&)> arrange;
    bool counts;
  };
  const std::vector<Case> cases{
      {"plain live edge", [](RowDirectory&) {}, true},
      {"expired edge", [](RowDirectory& d) { d.rows[0].expires_at = days_from_now(-1); }, false},
      {"edge expiring later", [](RowDirectory& d) { d.rows[0].expires_at = days_from_now(1); },
       true},
      {"valid_until passed",
       [](RowDirectory& d) {
         d.rows[0].attestation_envelope = Object{{"valid_until", Value("2020-01-01T00:00:00Z")}};
       },
       false},
      {"valid_until unreadable",
       [](RowDirectory& d) {
         // A limit that cannot be parsed is treated as no limit, so the edge stands. Compare the
         // case above, where a readable past date ends it.
         d.rows[0].attestation_envelope = Object{{"valid_until", Value("last tuesday")}};
       },
       true},
      {"another type", [](RowDirectory& d) { d.rows[0].attestation_type = "delegates_to:x"; },
       false},
      {"edge withdrawn by reference",
       [](RowDirectory& d) {
         // By a third key under an admission rule, so only the reference can reach the edge.
         d.attest("w", "withdraws", "admin", "k", Object{{"references_attestation_id", Value("e")}})
             .withdraws_admission_rule = 1;
       },
       false},
      {"an old withdraws naming the key kills a newer edge",
       [](RowDirectory& d) { d.attest("w", "withdraws", "u", "k", Object{}, days_from_now(-400)); },
       false},
      {"a retraction aimed at another key does not",
       [](RowDirectory& d) { d.attest("w", "recants", "u", "other"); }, true},
      {"attester without a record", [](RowDirectory& d) { d.keys.clear(); }, false},
      {"attester with blanks around its roles",
       [](RowDirectory& d) { d.key("u", " agent , user "); }, true},
      {"users is not user", [](RowDirectory& d) { d.key("u", "users"); }, false},
      {"User is not user", [](RowDirectory& d) { d.key("u", "User"); }, false},
      {"a roles list does not make a user",
       [](RowDirectory& d) {
         // The identity type is now "agent", and "user" appears only in the roles list. The type
         // text alone makes a user; it may hold several comma-separated names, and blanks around
         // them are ignored.
         d.key("u", "agent");
         d.keys["u"].roles = {"user"};
       },
       false},
  };
  for (const Case& c : cases) {
    RowDirectory dir;
    dir.key("u", "user");
    dir.attest("e", "delegates_to", "u", "k");
    c.arrange(dir);
    EXPECT_EQ(resolve_steward_bindings(dir, "k", false).contains("u"), c.counts) << c.name;
  }
}

// Two marks qualify an edge as an owner binding: the delegation purpose, or the responsible party
// dimension in the envelope. The plain edge shows up only when the filter is off, which gives
// three results instead of two.
TEST(ResolveStewardBindings, OwnerBindingsOnlyKeepsMarkedEdges) {
  RowDirectory dir;
  dir.key("plain", "user");
  dir.key("owner", "user");
  dir.key("dimension", "user");
  dir.attest("e1", "delegates_to", "plain", "k");
  dir.attest("e2", "delegates_to", "owner", "k", owner_binding());
  dir.attest("e3", "delegates_to", "dimension", "k",
             Object{{"dimension", Value("ownership:responsible_party:node:v1")}});
  EXPECT_EQ(resolve_steward_bindings(dir, "k", true),
            (std::set<std::string>{"dimension", "owner"}));
  EXPECT_EQ(resolve_steward_bindings(dir, "k", false).size(), 3u);
}

TEST(ResolveStewardBindings, SelfDelegationCountsUnlessRetracted) {
  RowDirectory dir;
  dir.key("u", "user");
  dir.attest("e", "delegates_to", "u", "u");
  EXPECT_EQ(resolve_steward_bindings(dir, "u", false), std::set<std::string>{"u"});
  // Names the key "u" and no edge id. An attester's retraction aimed at the key is enough to end
  // its edge, here also where attester and key are the same.
  dir.attest("r", "recants", "u", "u");
  EXPECT_TRUE(resolve_steward_bindings(dir, "u", false).empty());
}

TEST(ResolveStewardBindings, AFailingLookupFailsTheWholeCall) {
  RowDirectory dir;
  for (const char* u : {"u1", "u2", "u3"}) {
    dir.key(u, "user");
    dir.attest(std::string("e") + u, "delegates_to", u, "k");
  }
  // u1 and u3 could still be resolved, but a shorter set would look like a complete answer, so the
  // call has to throw.
  dir.fail.insert("lookup_public_key u2");
  EXPECT_THROW(resolve_steward_bindings(dir, "k", false), FederationError);
  // Assigning replaces the whole set, so u2 works again and only the retraction check of u1 can
  // cause this failure.
  dir.fail = {"list_attestations_by u1"};
  EXPECT_THROW(resolve_steward_bindings(dir, "k", false), FederationError);
}

// ---- the three ways ----

void minor(RowDirectory& dir, const std::string& key) {
  // Written by "witness" and not by the key itself, because a self-attested assurance is ignored
  // and would leave the band unknown.
  dir.attest("age-" + key, "scores", "witness", key, scores("age_assurance:provider:13_15:v1"));
}

// Expected results for key "k" from the list of all its stewards and from the single chain that
// proves it bound.
struct WayCase {
  std::string name;
  std::function<void(RowDirectory&)> arrange;
  // The union of the ways that apply, without duplicates and in ascending order.
  std::vector<std::string> bindings;  // steward_bindings_of "k"
  // Runs from the steward to "k". It is just "k" when the key anchors itself and empty when it is
  // not bound.
  std::vector<std::string> chain;     // steward_binding_chain "k"
};

// An adult user, or one of unknown band, stands for itself. A minor neither does that nor gains a
// steward through an occurrence, but any delegation from a user binds it. A node also accepts any
// delegation, while an agent, an adult user or a key without a record needs an owner binding.
TEST(StewardBound, TheThreeWaysUnderTheMinorRule) {
  const std::vector<WayCase> cases{
      {"adult user self-anchors",
       [](RowDirectory& d) {
         d.key("k", "user");
         d.attest("age", "scores", "witness", "k", scores("age_assurance:provider:adult:v1"));
       },
       {"k"},
       {"k"}},
      {"user of unknown band self-anchors",
       [](RowDirectory& d) { d.key("k", "user"); },
       {"k"},
       {"k"}},
      {"minor user without an edge",
       [](RowDirectory& d) {
         d.key("k", "user");
         minor(d, "k");
       },
       {},
       {}},
      {"minor user with a plain edge from a user",
       [](RowDirectory& d) {
         d.key("k", "user");
         minor(d, "k");
         d.key("u", "user");
         // No owner marker is needed here: for a minor a plain delegation is enough, whereas the
         // agent case further down gets nothing from the same edge.
         d.attest("e", "delegates_to", "u", "k");
       },
       {"u"},
       {"u", "k"}},
      {"minor whose granter withdrew",
       [](RowDirectory& d) {
         d.key("k", "user");
         minor(d, "k");
         d.key("u", "user");
         d.attest("e", "delegates_to", "u", "k");
         // Carries no reference; it ends the edge because the granter itself withdrew about "k".
         d.attest("w", "withdraws", "u", "k");
       },
       {},
       {}},
      {"minor is not anchored through an occurrence",
       [](RowDirectory& d) {
         d.key("k", "user");
         minor(d, "k");
         d.key("a", "user");
         d.occurrence("a", "k");
       },
       {},
       {}},
      {"node with a plain binding",
       [](RowDirectory& d) {
         d.key("k", "node");
         d.key("c", "user");
         d.key("b", "user");
         d.attest("e1", "delegates_to", "c", "k");
         // "c" was added first, but the chain starts with "b": with several stewards the smallest
         // id is the one shown.
         d.attest("e2", "delegates_to", "b", "k");
       },
       {"b", "c"},
       {"b", "k"}},
      {"agent with only a plain binding",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("u", "user");
         d.attest("e", "delegates_to", "u", "k");
       },
       {},
       {}},
      {"agent with an owner binding",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("u", "user");
         d.attest("e", "delegates_to", "u", "k", owner_binding());
       },
       {"u"},
       {"u", "k"}},
      {"key without a record and a plain binding",
       [](RowDirectory& d) {
         d.key("u", "user");
         d.attest("e", "delegates_to", "u", "k");
       },
       {},
       {}},
      {"expired delegation",
       [](RowDirectory& d) {
         d.key("k", "node");
         d.key("u", "user");
         d.attest("e", "delegates_to", "u", "k").expires_at = days_from_now(-1);
       },
       {},
       {}},
      {"device occurrence of two users",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("b", "user");
         d.key("a", "user");
         d.occurrence("b", "k");
         d.occurrence("a", "k");
       },
       {"a", "b"},
       {"a", "k"}},
      {"occurrence of an identity that is no user",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("a", "agent");
         d.occurrence("a", "k");
       },
       {},
       {}},
      {"occurrence revoked in the past",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("a", "user");
         d.occurrence("a", "k");
         d.revoke_occurrence("a", "k", days_from_now(-1));
       },
       {},
       {}},
      {"occurrence revocation effective later",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.key("a", "user");
         d.occurrence("a", "k");
         // The revocation was recorded yesterday but takes effect in two days, so until then the
         // occurrence still binds.
         d.revoke_occurrence("a", "k", days_from_now(2));
       },
       {"a"},
       {"a", "k"}},
      {"an occurrence of itself is ignored",
       [](RowDirectory& d) {
         d.key("k", "agent");
         d.occurrence("k", "k");
       },
       {},
       {}},
      {"adult user, occurrence of b, owner binding from c",
       [](RowDirectory& d) {
         d.key("k", "user");
         d.key("b", "user");
         d.key("c", "user");
         d.key("p", "user");
         d.occurrence("b", "k");
         // All three ways hold at once here, so the list merges "k", "b" and "c". The chain stays
         // at "k" alone, because the self way is tried first and needs nobody else.
         d.attest("e1", "delegates_to", "c", "k", owner_binding());
         d.attest("e2", "delegates_to", "p", "k");  // plain: not for an adult user
       },
       {"b", "c", "k"},
       {"k"}},
  };
  for (const WayCase& c : cases) {
    RowDirectory dir;
    c.arrange(dir);
    // The three functions must agree: a key is bound exactly when its list of stewards is not
    // empty.
    EXPECT_EQ(is_steward_bound(dir, "k"), !c.bindings.empty()) << c.name;
    EXPECT_EQ(steward_bindings_of(dir, "k"), c.bindings) << c.name;
    EXPECT_EQ(steward_binding_chain(dir, "k"), c.chain) << c.name;
  }
}

TEST(StewardBound, StopsAtTheFirstWayThatSucceeds) {
  RowDirectory dir;
  dir.key("k", "user");
  EXPECT_TRUE(is_steward_bound(dir, "k"));
  // First the age rows, then the key record. A user who is not a minor is settled after these two
  // reads, so no occurrence or delegation is looked up.
  EXPECT_EQ(dir.reads,
            (std::vector<std::string>{"list_attestations_for k", "lookup_public_key k"}));
}

TEST(StewardBound, ADirectoryFailureIsAnErrorNeverFalse) {
  for (const char* failing :
       {"list_identity_occurrences_by_occurrence_key", "list_identity_occurrence_revocations_for",
        "list_attestations_by", "list_attestations_for"}) {
    RowDirectory dir;
    dir.key("k", "agent");
    dir.key("a", "user");
    dir.occurrence("a", "k");
    // With the only occurrence revoked, the search has to go on to the delegation. That way each
    // of the four failing reads is actually reached. Without a failure the owner binding would
    // make the key bound.
    dir.revoke_occurrence("a", "k", days_from_now(-1));  // the occurrence way fails over
    dir.attest("e", "delegates_to", "a", "k", owner_binding());
    dir.fail.insert(failing);
    EXPECT_THROW(is_steward_bound(dir, "k"), FederationError) << failing;
    EXPECT_THROW(steward_bindings_of(dir, "k"), FederationError) << failing;
    EXPECT_THROW(steward_binding_chain(dir, "k"), FederationError) << failing;
  }
}

// ---- the owner's side ----

TEST(NodesOwnedBy, ListsExactlyTheNodesWhoseSingleOwnerIsTheUser) {
  RowDirectory dir;
  dir.key("u", "user");
  dir.key("v", "user");
  // n2 is added before n1, so the expected ascending list cannot come from insertion order.
  dir.attest("o2", "delegates_to", "u", "n2", owner_binding());
  dir.attest("o1", "delegates_to", "u", "n1", owner_binding());
  // A second edge from the same owner does not make a second owner, so n1 remains singly owned and
  // is listed once.
  dir.attest("o1-again", "delegates_to", "u", "n1", owner_binding());
  dir.attest("plain", "delegates_to", "u", "n3");  // a steward binding, no owner marker
  dir.attest("shared-u", "delegates_to", "u", "n4", owner_binding());
  dir.attest("shared-v", "delegates_to", "v", "n4", owner_binding());  // two owners: nobody's
  dir.attest("gone", "delegates_to", "u", "n5", owner_binding());
  dir.attest("w", "withdraws", "u", "n5",
             Object{{"references_attestation_id", Value("gone")}});
  // An edge about an empty key is dropped before it becomes a candidate, which the zero count for
  // the blank entry confirms.
  dir.attest("blank", "delegates_to", "u", "", owner_binding());
  EXPECT_EQ(nodes_owned_by(dir, "u"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(dir.count("list_attestations_for n1"), 1u);  // each candidate resolved once
  EXPECT_EQ(dir.count("list_attestations_for "), 0u);
  // The only edge of "v" goes to n4, which "u" also claims, so neither of them owns it.
  EXPECT_TRUE(nodes_owned_by(dir, "v").empty());
  EXPECT_TRUE(nodes_owned_by(dir, "nobody").empty());

  // A failure while confirming any candidate fails the whole walk.
  dir.fail.insert("list_attestations_for n2");
  EXPECT_THROW(nodes_owned_by(dir, "u"), FederationError);
}

// The user's own rows are listed once per walk, and that one listing also decides each
// candidate's check of whether the user retracted it: a "recants" naming the node (referencing
// no edge, so only the attester check sees it) still keeps the node off the list.
TEST(NodesOwnedBy, ListsTheUsersRowsOnceAndJudgesTheirRetractionsFromThem) {
  RowDirectory dir;
  dir.key("u", "user");
  dir.attest("o1", "delegates_to", "u", "n1", owner_binding());
  dir.attest("o2", "delegates_to", "u", "n2", owner_binding());
  dir.attest("o3", "delegates_to", "u", "n3", owner_binding());
  // The reference points at "other", so the edge o3 is not withdrawn by id. Only the named key n3
  // connects this row to the edge.
  dir.attest("r3", "recants", "u", "n3", Object{{"references_attestation_id", Value("other")}});
  EXPECT_EQ(nodes_owned_by(dir, "u"), (std::vector<std::string>{"n1", "n2"}));
  // Checked before the calls to `owner_of` below, which may list the same rows again. Three
  // candidates were judged from this one listing.
  EXPECT_EQ(dir.count("list_attestations_by u"), 1u);
  EXPECT_EQ(owner_of(dir, "n3"), std::nullopt);  // the forward answer agrees
  EXPECT_EQ(owner_of(dir, "n1"), std::optional<std::string>("u"));
}

// ---- the outbound reader ----

// For every key of a mixed directory, n is stewarded by u exactly when u steward-binds n.
TEST(NodesStewardedBy, IsTheExactInverseOfStewardBindingsOf) {
  RowDirectory dir;
  dir.key("u", "user");
  dir.key("v", "user");
  dir.key("node", "node");
  dir.key("agent", "agent");
  dir.key("kid", "user");
  dir.key("phone", "agent");
  // Makes "kid" a minor, so its user record does not anchor it and the plain edge e4 is what binds
  // it.
  minor(dir, "kid");
  dir.attest("e1", "delegates_to", "u", "node");                    // any purpose binds a node
  dir.attest("e2", "delegates_to", "u", "agent");                   // not an owner binding
  dir.attest("e3", "delegates_to", "v", "agent", owner_binding());  // binds the agent
  dir.attest("e4", "delegates_to", "v", "kid");                     // any purpose binds a minor
  dir.attest("e5", "delegates_to", "u", "gone", owner_binding(), days_from_now(-3)).expires_at =
      days_from_now(-1);  // a lapsed edge: no binding
  dir.occurrence("u", "phone");
  // "agent" is missing for "u" because e2 is a plain edge and an agent needs an owner binding.
  // "phone" comes from the occurrence, and "u" from anchoring itself.
  EXPECT_EQ(nodes_stewarded_by(dir, "u"), (std::vector<std::string>{"node", "phone", "u"}));
  EXPECT_EQ(nodes_stewarded_by(dir, "v"), (std::vector<std::string>{"agent", "kid", "v"}));
  EXPECT_TRUE(nodes_stewarded_by(dir, "kid").empty());  // a minor is not its own steward
  // Includes "gone", which has no record and only a lapsed edge, so the comparison also covers a
  // key that nobody stewards.
  const std::vector<std::string> all{"u", "v", "node", "agent", "kid", "phone", "gone"};
  // Checks all 49 ordered pairs in both directions, so a key that one reader adds or omits shows
  // up as a mismatch with the other.
  for (const std::string& user : all) {
    const std::vector<std::string> forward = nodes_stewarded_by(dir, user);
    for (const std::string& key : all) {
      const std::vector<std::string> stewards = steward_bindings_of(dir, key);
      // The binary search depends on both functions returning ascending lists; an unsorted result
      // could make a key that is present look absent.
      const bool binds = std::binary_search(stewards.begin(), stewards.end(), user);
      EXPECT_EQ(std::binary_search(forward.begin(), forward.end(), key), binds)
          << user << " -> " << key;
    }
  }
}

TEST(NodesStewardedBy, ADirectoryFailureEndsTheCallWithNoPartialResult) {
  // One failure for each stage: listing the user's edges, listing its occurrences, confirming a
  // candidate by its incoming rows, and reading a candidate's record.
  for (const char* failing : {"list_attestations_by u", "list_identity_occurrences_for u",
                              "list_attestations_for node", "lookup_public_key phone"}) {
    RowDirectory dir;
    dir.key("u", "user");
    dir.key("node", "node");
    dir.attest("e1", "delegates_to", "u", "node");
    dir.occurrence("u", "phone");
    dir.fail.insert(failing);
    EXPECT_THROW(nodes_stewarded_by(dir, "u"), FederationError) << failing;
  }
}

// A founding member is covered by a signature of the party it acts for, found as the admission
// rules find it: a node bound to its owner by an owner binding, with no occurrence between them.
TEST(FoundingMembers, AMemberActingForASignerThroughItsOwnerBindingHasSigned) {
  RowDirectory dir;
  dir.key("owner", "user");
  dir.key("node", "node");
  dir.key("stranger", "node");
  dir.attest("e1", "delegates_to", "owner", "node", owner_binding());
  // Turns a check that reports by throwing into a comparable text: "signed" when it returns,
  // otherwise the error's message.
  const auto outcome = [&](const std::vector<std::string>& signers,
                           const std::vector<std::string>& founders) {
    try {
      governance::check_founding_members_signed(dir, "fam", signers, founders);
      return std::string("signed");
    } catch (const FederationError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(outcome({"owner"}, {"owner", "node"}), "signed");
  // The binding covers both directions: the owner's signature stands for the node, and here the
  // node's signature stands for the owner.
  EXPECT_EQ(outcome({"node"}, {"owner", "node"}), "signed");
  // "stranger" has a record but no edge to the signer. The founders beside it are covered, and
  // they must not carry it along.
  const std::string unsigned_stranger =
      outcome({"owner"}, {"owner", "node", "stranger"});
  // Only the member's id and the error code are looked for, which leaves the rest of the wording
  // free to change.
  EXPECT_NE(unsigned_stranger.find("stranger"), std::string::npos) << unsigned_stranger;
  EXPECT_NE(unsigned_stranger.find("membership_founding_member_unsigned"), std::string::npos)
      << unsigned_stranger;
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
