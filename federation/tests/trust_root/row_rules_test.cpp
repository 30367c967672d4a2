// The row rules of the trust-root walk and the small readers beside them: the label and
// commitment tests, the unlabelled-delegation selectors and the held question they lead to, the
// charter collector, the conferral selector, a row's signature list and its accord root.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/trust_root/accord_root.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/row_rules.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::trust_root {
namespace {

namespace json = base::json;
using records::Attestation;

// The instant the expiry cases are measured against. An expiry equal to it has already passed; one
// second or one nanosecond later has not.
const base::Instant kNow = base::parse_rfc3339("2026-05-01T12:00:00Z");

// The defaults describe a row with an empty envelope, no expiry and the federation tier, so a case
// spells out just what it varies. No signature fields are filled in; the delegation path test sets
// them itself.
Attestation row(std::string id, std::string by, std::string type, std::string about,
                std::string envelope = "{}", std::optional<base::Instant> expires = std::nullopt,
                std::string tier = "federation") {
  Attestation r;
  r.attestation_id = std::move(id);
  r.attesting_key_id = std::move(by);
  r.attestation_type = std::move(type);
  r.attested_key_id = std::move(about);
  r.attestation_envelope = json::parse(envelope);
  r.expires_at = expires;
  r.tier = std::move(tier);
  // One asserted time for the rows built here, so the selectors cannot be ordering them by time:
  // the expected lists follow the order in which the rows are given.
  r.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  return r;
}

// The pointers refer to rows owned by the test's own vector, which has to stay alive and unchanged
// while they are in use.
std::vector<std::string> ids_of(const std::vector<const Attestation*>& rows) {
  std::vector<std::string> ids;
  for (const Attestation* r : rows) ids.push_back(r->attestation_id);
  return ids;
}

TEST(RowRules, TrustLabelsAndRecoveryCommitments) {
  struct Case {
    const char* payload;
    bool unlabelled;
  };
  // Three exact strings count as labels. A change of case, another version, a trailing blank, a
  // value that is not a string, a missing dimension and a payload that is not an object all leave
  // the row unlabelled, so a near miss is handled like a row with no dimension.
  const Case labels[] = {
      {R"({"dimension":"trust:charter:v1"})", false},
      {R"({"dimension":"trust:confers:v1"})", false},
      {R"({"dimension":"trust:accepts:v1"})", false},
      {R"({"dimension":"Trust:charter:v1"})", true},
      {R"({"dimension":"trust:charter:v2"})", true},
      {R"({"dimension":"trust:charter:v1 "})", true},
      {R"({"dimension":7})", true},
      {R"({"dimension":null})", true},
      {"{}", true},
      {R"(["trust:charter:v1"])", true},
      {R"("trust:charter:v1")", true},
  };
  for (const Case& c : labels) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(has_no_trust_label(json::parse(c.payload)), c.unlabelled);
  }

  const std::string hex = "0123456789abcdef";
  std::string commitment;
  // Four copies of sixteen digits make the 64 characters a commitment needs.
  for (int i = 0; i < 4; ++i) commitment += hex;
  struct Commitment {
    std::string payload;
    bool carries;
  };
  // Built from the valid value: substr(1) leaves 63 digits and the appended 0 makes 65, and both
  // are refused. So are 64 upper-case digits, unlike the publisher lookup's hash check, which lets
  // upper case through.
  const Commitment commitments[] = {
      {R"({"pre_rotation_commitment":")" + commitment + "\"}", true},
      {R"({"pre_rotation_commitment":")" + commitment.substr(1) + "\"}", false},
      {R"({"pre_rotation_commitment":")" + commitment + "0\"}", false},
      {R"({"pre_rotation_commitment":")" + std::string(64, 'A') + "\"}", false},
      {R"({"pre_rotation_commitment":")" + std::string(63, 'a') + "g\"}", false},
      {R"({"pre_rotation_commitment":1234})", false},
      {"{}", false},
      {"[]", false},
  };
  for (const Commitment& c : commitments) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(has_recovery_commitment(json::parse(c.payload)), c.carries);
  }
}

// The held question of a list of unlabelled rows: answered by a store that records which ids
// it was asked.
class HeldDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>& ids) const override {
    // The question is recorded before the failure is raised, so a failed call appears in the list
    // too.
    asked.push_back(ids);
    if (fail) throw records::FederationError::backend("trust_direction_held_among: gone");
    std::vector<std::string> out;
    for (const std::string& id : ids)
      if (held.contains(id)) out.push_back(id);
    return out;
  }
  std::set<std::string> held;
  bool fail = false;
  // Mutable because the overridden method is const and still has to record what it was asked.
  // There is one entry per call, so the size counts the questions and the contents show which ids
  // were sent.
  mutable std::vector<std::vector<std::string>> asked;
};

TEST(RowRules, SelectorsNameUnlabelledDelegationsAndTheStoreIsAskedOnce) {
  const genesis::test::SeedDocuments docs;
  const accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(), docs.canonical_seed_json());
  const Attestation genesis_row = docs.bundle.attestations.at(0).attestation;
  ASSERT_EQ(genesis_row.attestation_type, "delegates_to");
  // These two checks establish that the genesis row has the type and the missing label that would
  // select it. When the cursor passes over it below, the reason can then only be that it belongs
  // to the genesis documents.
  ASSERT_TRUE(has_no_trust_label(genesis_row.attestation_envelope));

  // Two of the five come out. "labelled" has a real label, "restated" is a supersedes row and the
  // genesis row is exempt. "other-label" is selected because trust:accept:v1 lacks the s of
  // trust:accepts:v1 and so is no label.
  const std::vector<Attestation> edges = {
      row("late", "u", "delegates_to", "root"),
      row("labelled", "u", "delegates_to", "root", R"({"dimension":"trust:accepts:v1"})"),
      row("restated", "u", "supersedes", "root"),
      genesis_row,
      row("other-label", "u", "delegates_to", "root", R"({"dimension":"trust:accept:v1"})"),
  };
  std::vector<const Attestation*> refs;
  for (const Attestation& r : edges) refs.push_back(&r);
  // The cursor keeps the position between calls, so each call resumes after the last row it
  // returned. The final call below checks that an exhausted cursor goes on answering nullopt.
  RowCursor cursor{refs};
  EXPECT_EQ(next_unlabelled_delegation_id(cursor), "late");
  EXPECT_EQ(next_unlabelled_delegation_id(cursor), "other-label");
  EXPECT_EQ(next_unlabelled_delegation_id(cursor), std::nullopt);
  EXPECT_EQ(next_unlabelled_delegation_id(cursor), std::nullopt);

  // The root's own rows and the rows naming it: a row in both lists comes twice, a row about
  // another key not at all.
  const std::vector<Attestation> signed_by_root = {
      row("both", "root", "delegates_to", "root"),
      row("about-other", "root", "delegates_to", "elsewhere"),
      row("self-charter", "root", "delegates_to", "root", R"({"dimension":"trust:charter:v1"})"),
  };
  // From this list only "both" qualifies: "about-other" names another key and "self-charter" has a
  // label.
  const std::vector<Attestation> naming_root = {
      row("z-unheld", "x", "delegates_to", "root"),
      row("both", "root", "delegates_to", "root"),
  };
  NamingCursor naming{"root", signed_by_root, naming_root};
  std::vector<std::string> candidates;
  while (std::optional<std::string> id = next_unlabelled_delegation_naming(naming))
    candidates.push_back(*id);
  // The root's own rows come first, giving "both", and then the rows naming it, giving "z-unheld"
  // and "both" again. Duplicates are left in at this stage.
  EXPECT_EQ(candidates, (std::vector<std::string>{"both", "z-unheld", "both"}));

  HeldDirectory directory;
  directory.held = {"both"};
  // The result is the candidates minus the held ids: {both, z-unheld} without {both} leaves
  // z-unheld.
  EXPECT_EQ(late_unlabelled_among(directory, candidates), std::set<std::string>{"z-unheld"});
  ASSERT_EQ(directory.asked.size(), 1u);
  // Three candidates reach the store as two ids, in a single question, so the duplicate is removed
  // before asking.
  EXPECT_EQ(directory.asked[0], (std::vector<std::string>{"both", "z-unheld"}));
  EXPECT_TRUE(late_unlabelled_among(directory, {}).empty());
  EXPECT_EQ(directory.asked.size(), 1u);  // no candidate, no question
  directory.fail = true;
  // A failed question has to surface as an error, since an empty set would mean that no candidate
  // is late.
  EXPECT_THROW(late_unlabelled_among(directory, candidates), records::FederationError);

  std::vector<const Attestation*> kept = refs;
  drop_rows_by_id(kept, {});
  EXPECT_EQ(kept, refs);
  // Rows are dropped in place by id alone, so "restated" goes although it is no delegation. An id
  // that matches nothing is ignored, and the remaining rows keep their order.
  drop_rows_by_id(kept, {"late", "restated", "absent"});
  EXPECT_EQ(ids_of(kept), (std::vector<std::string>{"labelled", genesis_row.attestation_id,
                                                    "other-label"}));
}

TEST(RowRules, ARootsChartersAndTheirSigners) {
  // A fragment without braces, so that a case can put a dimension in front of it. A charter's
  // scope must hold both duties, which is why "serve-only" and "attest-only" are refused.
  const std::string both = R"("scope":["infra:serve","infra:attest"])";
  // The first two rows qualify: unlabelled, and labelled as a charter with one second left. Each
  // of the others breaks one rule: expiry, a missing duty, tier, signer, label, the withdrawn set,
  // the late set or the row type. A supersedes row does not count as a charter here.
  const std::vector<Attestation> rows = {
      row("charter", "root", "delegates_to", "root", "{" + both + "}"),
      row("labelled", "root", "delegates_to", "root",
          R"({"dimension":"trust:charter:v1",)" + both + "}",
          base::parse_rfc3339("2026-05-01T12:00:01Z")),
      row("expires-now", "root", "delegates_to", "root", "{" + both + "}", kNow),
      row("serve-only", "root", "delegates_to", "root", R"({"scope":"infra:serve"})"),
      row("attest-only", "root", "delegates_to", "root", R"({"scope":["infra:attest"]})"),
      row("local", "root", "delegates_to", "root", "{" + both + "}", std::nullopt, "local"),
      row("by-other", "other", "delegates_to", "root", "{" + both + "}"),
      row("confers", "root", "delegates_to", "root",
          R"({"dimension":"trust:confers:v1",)" + both + "}"),
      row("withdrawn", "root", "delegates_to", "root", "{" + both + "}"),
      row("late", "root", "delegates_to", "root", "{" + both + "}"),
      row("restated", "root", "supersedes", "root", "{" + both + "}"),
  };
  const std::set<std::string> late = {"late"};
  const CharterContext context{"root", kNow, late};
  const std::vector<const Attestation*> charters =
      collect_root_charters(rows, context, {"withdrawn"}, "root");
  EXPECT_EQ(ids_of(charters), (std::vector<std::string>{"charter", "labelled"}));
  // Same rows and same context, with only the last key changed to one that appears in no row:
  // nothing is collected.
  EXPECT_TRUE(collect_root_charters(rows, context, {"withdrawn"}, "nobody").empty());

  std::set<std::string> holders = {"m-holder"};
  add_attesting_keys(holders, charters);
  // Index 6 is "by-other", so inserting a row above it in the table means changing this number.
  // That row was refused as a charter, yet its signer is added below: add_attesting_keys takes the
  // rows it is given without judging them.
  std::vector<const Attestation*> by_other = {&rows[6]};
  add_attesting_keys(holders, by_other);
  // The key already in the set stays, and root, which signed both charters, appears once.
  EXPECT_EQ(holders, (std::set<std::string>{"m-holder", "other", "root"}));
}

TEST(StandingConferrals, SelectTheCurrentConferralsOfOneDutyOnOneKey) {
  // An unlabelled row and a trust:confers:v1 row both confer; the acceptance and charter labels do
  // not. The scope may be a single string or an array containing the duty. Unlike a charter, a
  // conferral may be a supersedes row, as "later" is, and may not be signed by the key it is
  // about, as "self" is. "later" also ends one nanosecond after kNow and still stands.
  const std::vector<Attestation> rows = {
      row("plain", "root", "delegates_to", "key", R"({"scope":"infra:serve"})"),
      row("self", "key", "delegates_to", "key", R"({"scope":"infra:serve"})"),
      row("accepts", "root", "delegates_to", "key",
          R"({"dimension":"trust:accepts:v1","scope":"infra:serve"})"),
      row("charter", "root", "delegates_to", "key",
          R"({"dimension":"trust:charter:v1","scope":"infra:serve"})"),
      row("expires-now", "root", "delegates_to", "key", R"({"scope":"infra:serve"})", kNow),
      row("later", "root", "supersedes", "key",
          R"({"dimension":"trust:confers:v1","scope":["infra:attest","infra:serve"]})",
          base::parse_rfc3339("2026-05-01T12:00:00.000000001Z")),
      row("withdrawn", "root", "delegates_to", "key", R"({"scope":"infra:serve"})"),
      row("local", "root", "delegates_to", "key", R"({"scope":"infra:serve"})", std::nullopt,
          "local"),
      row("other-duty", "root", "delegates_to", "key", R"({"scope":["infra:attest"]})"),
      row("no-scope", "root", "delegates_to", "key"),
      row("about-other", "root", "delegates_to", "elsewhere", R"({"scope":"infra:serve"})"),
      row("scores", "root", "scores", "key", R"({"scope":"infra:serve"})"),
      row("second", "root", "delegates_to", "key", R"({"scope":"infra:serve"})"),
  };
  EXPECT_EQ(ids_of(standing_conferrals_for(rows, "key", {"withdrawn"}, kNow, "infra:serve")),
            (std::vector<std::string>{"plain", "later", "second"}));
  // With the withdrawn set empty, the "withdrawn" row comes back at its own place between the
  // other two. The set alone had excluded it, and the order is that of the input.
  EXPECT_EQ(ids_of(standing_conferrals_for(rows, "key", {}, kNow, "infra:serve")),
            (std::vector<std::string>{"plain", "later", "withdrawn", "second"}));
}

TEST(DelegationPath, TheRowsOwnSignatureThenEachCoSignatureAsStored) {
  Attestation r = row("a", "signer", "delegates_to", "root");
  r.scrub_key_id = "signer";
  r.scrub_signature_classical = "ed";
  // With no post-quantum signature on the row, the third field stays empty and the entry is still
  // produced.
  EXPECT_EQ(delegation_path(r),
            (std::vector<records::ScrubSig>{{"signer", "ed", std::nullopt, std::nullopt}}));

  r.scrub_signature_pqc = "pq";
  // The co-signatures are stored out of order by key and by time, and one repeats the row's own
  // signer. A path that sorted or removed duplicates would fail the comparison below.
  r.additional_scrubs = {{"c2", "ed2", std::nullopt, "2026-01-02T00:00:00Z"},
                         {"signer", "ed3", "pq3", std::nullopt},
                         {"c1", "ed1", "pq1", "2026-01-01T00:00:00Z"}};
  const std::vector<records::ScrubSig> path = delegation_path(r);
  ASSERT_EQ(path.size(), 4u);
  // The fourth field, which holds a time on the co-signatures, stays empty for the row's own
  // signature, although the row has an asserted time.
  EXPECT_EQ(path[0], (records::ScrubSig{"signer", "ed", "pq", std::nullopt}));
  EXPECT_EQ(std::vector(path.begin() + 1, path.end()), r.additional_scrubs);
}

TEST(AccordRoot, NamesTheAccordARowBelongsTo) {
  struct Case {
    const char* name;
    std::string type;
    std::string attested;
    std::string envelope;
    AccordRootReading reading;
  };
  // The one dimension in this table for which the attested key is consulted as well. It is a
  // fragment without braces, so cases can append an accord_root.
  const std::string lifecycle = R"("dimension":"accord:lifecycle:v1")";
  // A row belongs to the family when its type or its dimension begins with "accord:"; plain
  // "accord" does not qualify. Unnamed carries the type or dimension that placed the row there.
  // Blank or non-string roots count as absent, but a usable value is kept untrimmed. On the
  // lifecycle dimension " K " and "K" therefore disagree, while a missing root falls back to the
  // attested key K. Off it, root "r" beside key "k" is simply Named.
  const Case cases[] = {
      {"short type", "accord", "k", "{}", NotAccord{}},
      {"other type", "scores", "k", R"({"accord_root":"r"})", NotAccord{}},
      {"dimension not a string", "scores", "k", R"({"dimension":7,"accord_root":"r"})",
       NotAccord{}},
      {"type on the family, payload not an object", "accord:seat", "k", R"(["accord_root"])",
       Unnamed{"accord:seat"}},
      {"type on the family, root named", "accord:seat", "k", R"({"accord_root":"r"})",
       Named{"r"}},
      {"dimension on the family", "delegates_to", "k",
       R"({"dimension":"accord:drill:v1","accord_root":"r"})", Named{"r"}},
      {"blank root", "delegates_to", "k", R"({"dimension":"accord:x","accord_root":" \t"})",
       Unnamed{"accord:x"}},
      {"root not a string", "accord:x", "k", R"({"accord_root":null})", Unnamed{"accord:x"}},
      {"attested key not consulted off the lifecycle", "accord:seat", "k", "{}",
       Unnamed{"accord:seat"}},
      {"another accord dimension on a score", "scores", "k", R"({"dimension":"accord:seat:v1"})",
       Unnamed{"accord:seat:v1"}},
      {"lifecycle, attested key only", "scores", "K", "{" + lifecycle + "}", Named{"K"}},
      {"lifecycle, both equal", "scores", "K", "{" + lifecycle + R"(,"accord_root":"K"})",
       Named{"K"}},
      {"lifecycle, both differ", "scores", "K", "{" + lifecycle + R"(,"accord_root":"R"})",
       Disagrees{"R", "K"}},
      {"lifecycle, blank attested key", "scores", "  ", "{" + lifecycle + R"(,"accord_root":"R"})",
       Named{"R"}},
      {"lifecycle, neither", "scores", "", "{" + lifecycle + "}",
       Unnamed{"accord:lifecycle:v1"}},
      {"lifecycle, root stored with spaces", "scores", "K",
       "{" + lifecycle + R"(,"accord_root":" K "})", Disagrees{" K ", "K"}},
      {"spaces kept off the lifecycle", "accord:seat", "K", R"({"accord_root":" K "})",
       Named{" K "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accord_root_of(row("a", "by", c.type, c.attested, c.envelope)), c.reading);
  }
}

}  // namespace
}  // namespace fenra::federation::trust_root
