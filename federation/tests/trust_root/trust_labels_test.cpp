// The reading rules of the trust plane: dimensions by exact label, the one-or-many scope, the
// comma-separated identity types, and the selections over attestation lists that the trust-root
// walk, the trusted roots, the owner resolution and the accord family assembly share.

#include "fenra/federation/trust_root/trust_labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::trust_root {
namespace {

namespace json = base::json;
using records::Attestation;
using ::testing::ElementsAre;

// Fixed clock for the liveness checks, so the expiry boundaries do not depend on when the test
// runs.
const base::Instant kNow = base::parse_rfc3339("2026-05-01T10:00:00Z");

// Builds a live row by default: issued by "me", asserted a month before kNow, with no expiry and a
// tier that the selections accept. Tests then change the one field they are about.
Attestation row(std::string id, std::string type, std::string to, const char* envelope = "{}") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "me";
  a.attested_key_id = std::move(to);
  a.attestation_type = std::move(type);
  a.asserted_at = base::parse_rfc3339("2026-04-01T00:00:00Z");
  a.attestation_envelope = json::parse(envelope);
  return a;
}

// The selections return pointers to rows in the caller's vector, so that vector must outlive the
// result and must not be resized in between. Order is kept, which lets the tests check it.
std::vector<std::string> ids_of(const std::vector<const Attestation*>& rows) {
  std::vector<std::string> ids;
  for (const Attestation* r : rows) ids.push_back(r->attestation_id);
  return ids;
}

// The match is deliberately lopsided. A row with a known trust label answers to that label alone,
// while a row without one answers to whichever trust label is asked for.
TEST(TrustLabels, ATrustLabelMatchesItsOwnDimensionOnlyAndAnythingElseMatchesAll) {
  const json::Value accepts = json::parse(R"({"dimension":"trust:accepts:v1"})");
  EXPECT_TRUE(trust_dimension_matches(accepts, kAcceptsLabel));
  EXPECT_FALSE(trust_dimension_matches(accepts, kCharterLabel));
  EXPECT_FALSE(trust_dimension_matches(accepts, kConfersLabel));
  EXPECT_FALSE(trust_dimension_matches(accepts, "goal:v1"));  // a goal dimension asked
  // A missing or non-string dimension, a label in the wrong case, a dimension outside the trust
  // plane and an envelope that is not an object all count as unlabelled, so each matches all three
  // labels.
  for (const char* envelope :
       {R"({})", R"({"dimension":7})", R"({"dimension":""})", R"({"dimension":"TRUST:ACCEPTS:V1"})",
        R"({"dimension":"membership:v1"})", R"(["trust:accepts:v1"])", R"("trust:accepts:v1")",
        "null"}) {
    for (std::string_view asked : {kCharterLabel, kConfersLabel, kAcceptsLabel}) {
      EXPECT_TRUE(trust_dimension_matches(json::parse(envelope), asked)) << envelope << asked;
    }
  }
}

TEST(TrustLabels, AScopeIsOneNameOrAListOfNames) {
  struct Case {
    const char* envelope;
    std::vector<const char*> contains;
    std::vector<const char*> lacks;
  };
  // Names are compared whole and with case, so "infra" does not match "infra:serve". A list with
  // one non-string item contains nothing at all: the valid name in ["infra:serve",1] is not found
  // either.
  const std::vector<Case> cases = {
      {R"({"scope":"infra:serve"})", {"infra:serve"}, {"infra:attest", "INFRA:SERVE"}},
      {R"({"scope":["infra:attest","infra:serve"]})", {"infra:attest", "infra:serve"}, {"infra"}},
      {R"({"scope":[]})", {}, {"infra:serve", ""}},
      {R"({"scope":null})", {}, {"infra:serve"}},
      {R"({"scope":["infra:serve",1]})", {}, {"infra:serve"}},
      {R"({"scope":{"infra:serve":true}})", {}, {"infra:serve"}},
      {R"({})", {}, {"infra:serve"}},
      {R"(["infra:serve"])", {}, {"infra:serve"}},
  };
  for (const Case& c : cases) {
    const json::Value envelope = json::parse(c.envelope);
    for (const char* s : c.contains) EXPECT_TRUE(scope_set_contains(envelope, s)) << c.envelope;
    for (const char* s : c.lacks) EXPECT_FALSE(scope_set_contains(envelope, s)) << c.envelope;
  }
}

TEST(TrustLabels, CommaListsTrimUnicodeBlanksAndDropEmptyItems) {
  // The blanks around an item can be ASCII or Unicode: here a tab and a no-break space, then an
  // ideographic space and a line separator, then a next-line character, a hair space, a vertical
  // tab and a form feed.
  EXPECT_TRUE(records::identity_type_set_has(" agent ,\tuser\u00a0,,", "user"));
  EXPECT_TRUE(records::identity_type_set_has("\u3000user\u2028,agent", "user"));
  EXPECT_TRUE(records::identity_type_set_has("\u0085\u200auser\v\f", "user"));
  // An item has to match in full, so "users" is not "user".
  EXPECT_FALSE(records::identity_type_set_has("agent,users", "user"));
  EXPECT_FALSE(records::identity_type_set_has("agent, ,user", ""));
  // Only the list's items are trimmed, not the name asked for, so a caller must pass it without
  // blanks.
  EXPECT_FALSE(records::identity_type_set_has("agent,user", " user"));
  // The comma is the only separator, which makes "agent;user" a single item.
  EXPECT_FALSE(records::identity_type_set_has("agent;user", "user"));
}

TEST(TrustLabels, AcceptanceEdgesAreLiveFederationRowsOfTheTwoDirectionalTypes) {
  // The changes below address rows by position: 5 is "local", 7 is "expires-now" and 8 is
  // "expires-after". Inserting a row earlier in the list means adjusting those indexes.
  std::vector<Attestation> rows = {
      row("plain", "delegates_to", "root"),
      row("super", "supersedes", "root"),
      row("accepts", "delegates_to", "root", R"({"dimension":"trust:accepts:v1"})"),
      row("charter", "delegates_to", "root", R"({"dimension":"trust:charter:v1"})"),
      row("withdraws", "withdraws", "root"),
      row("local", "delegates_to", "root"),
      row("gone", "delegates_to", "root"),
      row("expires-now", "delegates_to", "root"),
      row("expires-after", "delegates_to", "root"),
      row("other", "delegates_to", "elsewhere"),
      row("again", "supersedes", "elsewhere"),
      row("third", "delegates_to", "third"),
  };
  rows[5].tier = "local";
  // Expiry is exclusive: a row that expires at exactly `now` is already dead, while one that
  // expires a single nanosecond later is still live.
  rows[7].expires_at = kNow;
  rows[8].expires_at = base::Instant::from_unix_nanos(static_cast<std::int64_t>(kNow.unix_nanos()) + 1);
  // Withdrawal is by attestation id, so only the row called "gone" is affected.
  const std::set<std::string> withdrawn = {"gone"};
  EXPECT_FALSE(is_live_acceptance_edge(rows[7], withdrawn, kNow));
  EXPECT_TRUE(is_live_acceptance_edge(rows[8], withdrawn, kNow));

  // Left out are the charter-labelled row, the withdraws row, the local-tier row, the withdrawn
  // one and the one expiring now. An unlabelled row and one labelled as accepting both count, and
  // supersedes counts like delegates_to.
  EXPECT_THAT(ids_of(acceptance_edges_into(rows, "root", withdrawn, kNow)),
              ElementsAre("plain", "super", "accepts", "expires-after"));
  // The same liveness rules apply here, but only to edges that point anywhere except the given
  // root.
  EXPECT_THAT(ids_of(acceptance_edges_to_others(rows, "root", withdrawn, kNow)),
              ElementsAre("other", "again", "third"));
  // Two edges to one key: one target, at the first edge's place.
  EXPECT_THAT(acceptance_targets(rows, "root", withdrawn, kNow), ElementsAre("elsewhere", "third"));
  // asserted_at plays no part: a row asserted after `now` still counts.
  rows[0].asserted_at = base::parse_rfc3339("2027-01-01T00:00:00Z");
  EXPECT_TRUE(is_live_acceptance_edge(rows[0], {}, kNow));
}

// Row b drops out for its trust label and c for its type. A goal dimension, a numeric dimension
// and an envelope that is a bare string carry no trust label, so d, the second a and e are listed.
// The repeated id is not merged.
TEST(TrustLabels, UnlabelledDelegationsAreListedInOrderWithRepeats) {
  const std::vector<Attestation> rows = {
      row("a", "delegates_to", "r"),
      row("b", "delegates_to", "r", R"({"dimension":"trust:confers:v1"})"),
      row("c", "supersedes", "r"),
      row("d", "delegates_to", "r", R"({"dimension":"goal:v1"})"),
      row("a", "delegates_to", "r", R"({"dimension":7})"),
      row("e", "delegates_to", "r", R"("trust:charter:v1")"),
  };
  EXPECT_THAT(unlabelled_delegation_ids(rows), ElementsAre("a", "d", "a", "e"));
}

// Owners are the attesting keys of the bindings in force at a given instant. The boundaries differ
// by field: an assertion counts from its own instant, an expiry ends the binding at its instant,
// and a withdrawal takes effect at its instant.
TEST(TrustLabels, OwnerBindingsEndAtTheirExpiryOrAnApplyingWithdrawal) {
  const char* kBinding = R"({"dimension":"ownership:responsible_party:node:v1"})";
  const base::Instant at = base::parse_rfc3339("2026-05-01T10:00:00Z");
  // The owner goes in as the attesting key, because that is the field the function reports; the
  // attested key stays the node.
  const auto binding = [&](std::string id, std::string owner, const char* asserted) {
    Attestation a = row(std::move(id), "delegates_to", "node", kBinding);
    a.attesting_key_id = std::move(owner);
    a.asserted_at = base::parse_rfc3339(asserted);
    return a;
  };
  // Signed by the given owner, since a withdrawal that names no row falls back on its signer. The
  // envelope is passed in so that each case can choose whether and how a row is referenced.
  const auto withdrawal = [&](std::string owner, const char* asserted, const char* envelope) {
    Attestation w = row("w-" + owner, "withdraws", "node", envelope);
    w.attesting_key_id = std::move(owner);
    w.asserted_at = base::parse_rfc3339(asserted);
    return w;
  };
  struct Case {
    const char* name;
    std::vector<Attestation> rows;
    std::vector<Attestation> withdrawals;
    std::vector<std::string> owners;
  };
  // Asserted an hour before the instant, so its expiry is the only reason it can be left out.
  Attestation expiring = binding("b", "o1", "2026-05-01T09:00:00Z");
  expiring.expires_at = at;
  // The second way to state a binding: a delegation_purpose of owner_binding in place of the
  // ownership dimension. It keeps the helper's April assertion date, so it is in force at the
  // instant tested.
  Attestation purpose = row("p", "delegates_to", "node", R"({"delegation_purpose":"owner_binding"})");
  purpose.attesting_key_id = "o2";
  // A withdrawal with a string reference ends only the row it names. When the reference is not a
  // string, or the envelope is not an object, it ends its signer's bindings instead: with 7 as the
  // reference o1 drops out, and o2, who signed nothing, stays.
  const std::vector<Case> cases = {
      {"asserted exactly at the instant", {binding("b", "o1", "2026-05-01T10:00:00Z")}, {}, {"o1"}},
      {"asserted after the instant", {binding("b", "o1", "2026-05-01T10:00:01Z")}, {}, {}},
      {"expiring at the instant", {expiring}, {}, {}},
      {"withdrawn at the instant",
       {binding("b", "o1", "2026-05-01T09:00:00Z")},
       {withdrawal("o1", "2026-05-01T10:00:00Z", R"({"references_attestation_id":"b"})")},
       {}},
      {"withdrawn a second after",
       {binding("b", "o1", "2026-05-01T09:00:00Z")},
       {withdrawal("o1", "2026-05-01T10:00:01Z", R"({"references_attestation_id":"b"})")},
       {"o1"}},
      {"a withdrawal naming another row, same signer",
       {binding("b", "o1", "2026-05-01T09:00:00Z")},
       {withdrawal("o1", "2026-05-01T09:30:00Z", R"({"references_attestation_id":"x"})")},
       {"o1"}},
      {"a withdrawal naming no row ends its signer's bindings",
       {binding("b", "o1", "2026-05-01T09:00:00Z"), binding("c", "o2", "2026-05-01T09:00:00Z")},
       {withdrawal("o1", "2026-05-01T09:30:00Z", R"({"references_attestation_id":7})")},
       {"o2"}},
      {"a non-object withdrawal envelope falls back to its signer",
       {binding("b", "o1", "2026-05-01T09:00:00Z")},
       {withdrawal("o1", "2026-05-01T09:30:00Z", "[]")},
       {}},
      {"only withdraws rows withdraw",
       {binding("b", "o1", "2026-05-01T09:00:00Z")},
       {row("s", "supersedes", "node", R"({"references_attestation_id":"b"})")},
       {"o1"}},
      {"the purpose form binds; other types and envelopes do not",
       {purpose, row("t", "supersedes", "node", kBinding), row("u", "delegates_to", "node")},
       {},
       {"o2"}},
      {"repeats kept in order",
       {binding("b", "o2", "2026-05-01T09:00:00Z"), binding("c", "o1", "2026-05-01T09:00:00Z"),
        binding("d", "o2", "2026-05-01T09:00:00Z")},
       {},
       {"o2", "o1", "o2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner_binding_delegators_at(c.rows, c.withdrawals, at), c.owners) << c.name;
  }
}

// Wraps a row for a genesis bundle. Only the attestation is supplied, as the digest tests compare
// nothing else.
records::SignedAttestation bundle_row(std::string id, std::string type, std::string to,
                                      const char* envelope) {
  return records::SignedAttestation{row(std::move(id), std::move(type), std::move(to), envelope)};
}

// The search takes the first delegates_to row that points at the accord and is either labelled as
// a charter or has no trust label. The first three rows each miss on one point: target, label and
// type.
TEST(TrustLabels, TheAccordCharterDigestIsTheFirstCharterRowsStableHash) {
  records::GenesisBundle bundle;
  bundle.attestations = {
      bundle_row("to-other", "delegates_to", "someone", R"({"dimension":"trust:charter:v1"})"),
      bundle_row("confers", "delegates_to", "duduzavo-dizivo", R"({"dimension":"trust:confers:v1"})"),
      bundle_row("scores", "scores", "duduzavo-dizivo", R"({})"),
      bundle_row("unlabelled", "delegates_to", "duduzavo-dizivo", R"({"n":1})"),
      bundle_row("charter", "delegates_to", "duduzavo-dizivo", R"({"dimension":"trust:charter:v1"})"),
  };
  // Copy taken before the call, to show that computing the digest leaves the bundle unchanged.
  const records::GenesisBundle before = bundle;
  // Index 3 is the unlabelled row. It wins over the explicitly labelled charter behind it because
  // position decides, not the label.
  EXPECT_EQ(accord_charter_digest(bundle),
            rules::stable_attestation_row_hash(bundle.attestations[3].attestation));
  EXPECT_EQ(bundle, before);
  // With the unlabelled row gone, the labelled charter moves up to index 3, so the same index now
  // names a different row.
  bundle.attestations.erase(bundle.attestations.begin() + 3);
  EXPECT_EQ(accord_charter_digest(bundle),
            rules::stable_attestation_row_hash(bundle.attestations[3].attestation));
  EXPECT_THAT(accord_charter_digest(bundle), ::testing::MatchesRegex("[0-9a-f]{64}"));

  // A first charter row with no storage-stable form ends the search with no digest.
  bundle.attestations.insert(
      bundle.attestations.begin(),
      bundle_row("unstable", "delegates_to", "duduzavo-dizivo", R"({"n":1e999})"));
  // 1e999 is beyond the range of a double, so this row has no stable form. The usable charter
  // further back is not tried as a fallback.
  EXPECT_EQ(accord_charter_digest(bundle), "");
  bundle.attestations.erase(bundle.attestations.begin());
  // The first erase removes the unstable row and this one the labelled charter, which was last.
  // What remains are the three rows that never qualified, so having no charter gives the same
  // result as having an unstable first one.
  bundle.attestations.pop_back();
  EXPECT_EQ(accord_charter_digest(bundle), "");
}

}  // namespace
}  // namespace fenra::federation::trust_root
