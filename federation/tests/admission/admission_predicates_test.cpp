// The admission gate's self-contained predicates over rows the test hands them: live owner
// granters under expiry and withdrawals, sibling membership rows, scope coverage, the targeted
// placement tier and the held-content comparison, with their refusal texts.

#include "fenra/federation/admission/admission_predicates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;
using records::FederationError;

// The predicates take the instant as an argument, so tests at the exact second do not depend on
// the real clock.
const base::Instant kNow = base::parse_rfc3339("2026-06-01T12:00:00Z");

base::Instant at(std::int64_t seconds) {
  base::Instant instant = kNow;
  instant.seconds += seconds;
  return instant;
}

// Rows are about \"node\" throughout, and by default are asserted 100 seconds before kNow, so they
// are already in force unless a case says otherwise.
Attestation row(std::string id, std::string type, std::string by, std::string envelope,
                std::int64_t asserted = -100) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "node";
  a.attestation_envelope = base::json::parse(envelope);
  a.asserted_at = at(asserted);
  return a;
}

constexpr const char* kOwner = R"({"delegation_purpose":"owner_binding"})";

TEST(LiveOwnerGranters, LivenessUnderExpiryAndWithdrawals) {
  const struct {
    const char* name;
    // A function rather than a list, so that a case can build a row and set its expires_at before
    // returning it.
    std::function<std::vector<Attestation>()> rows;
    // The predicate picks the withdraws rows out of this list itself, which is why a recants may
    // stand here without effect. A withdrawal naming the binding counts even when it comes from
    // \"x\" and not from the granter. With two of them at +50 and -1, the earlier one has already
    // taken effect, so the binding is over.
    std::vector<Attestation> withdrawals;
    std::vector<std::string> granters;
  } cases[] = {
      {"a live binding",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner)}; },
       {},
       {"u"}},
      {"by owner dimension",
       [] {
         // The dimension alone marks an owner binding; delegation_purpose is absent here.
         return std::vector{row("b", "delegates_to", "u",
                                R"({"dimension":"ownership:responsible_party:node:v1"})")};
       },
       {},
       {"u"}},
      {"a plain delegation",
       [] { return std::vector{row("b", "delegates_to", "u", "{}")}; },
       {},
       {}},
      {"asserted one second ahead",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner, 1)}; },
       {},
       {}},
      {"expiring now",
       [] {
         Attestation b = row("b", "delegates_to", "u", kOwner);
         // Expiry is exclusive: a binding whose expires_at equals the current instant is no longer
         // live, while one second more, in the next case, keeps it.
         b.expires_at = kNow;
         return std::vector{b};
       },
       {},
       {}},
      {"expiring later",
       [] {
         Attestation b = row("b", "delegates_to", "u", kOwner);
         b.expires_at = at(1);
         return std::vector{b};
       },
       {},
       {"u"}},
      {"a withdrawal naming another binding",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner)}; },
       {row("w", "withdraws", "u", R"({"references_attestation_id":"other"})", -10)},
       {"u"}},
      {"a withdrawal naming no row ends the granter's bindings from its instant",
       [] {
         // The reference is the number 7, so the withdrawal names no row and applies to its signer
         // u as a whole. It ends b1, and also b3, which was asserted 5 seconds after it; the
         // binding of v stays.
         return std::vector{row("b1", "delegates_to", "u", kOwner),
                            row("b2", "delegates_to", "v", kOwner),
                            row("b3", "delegates_to", "u", kOwner, -5)};
       },
       {row("w", "withdraws", "u", R"({"references_attestation_id":7})", -10)},
       {"v"}},
      {"a withdrawal still ahead does not end it yet",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner)}; },
       {row("w", "withdraws", "u", R"({"references_attestation_id":"b"})", 10)},
       {"u"}},
      {"of two withdrawals the earlier sets the end",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner)}; },
       {row("w2", "withdraws", "x", R"({"references_attestation_id":"b"})", 50),
        row("w1", "withdraws", "x", R"({"references_attestation_id":"b"})", -1)},
       {}},
      {"a recants is no withdrawal here",
       [] { return std::vector{row("b", "delegates_to", "u", kOwner)}; },
       {row("w", "recants", "u", R"({"references_attestation_id":"b"})", -10)},
       {"u"}},
      {"duplicates kept in list order",
       [] {
         // The result has one entry per live binding, neither sorted nor merged, so v appears
         // twice around u.
         return std::vector{row("b1", "delegates_to", "v", kOwner),
                            row("b2", "delegates_to", "u", kOwner),
                            row("b3", "delegates_to", "v", kOwner)};
       },
       {},
       {"v", "u", "v"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_owner_granters_of_rows(c.rows(), c.withdrawals, kNow), c.granters) << c.name;
  }
}

TEST(SiblingMembershipRow, AnotherRowOfTheSameKind) {
  const std::vector<Attestation> rows = {
      row("p1", "scores", "a", R"({"dimension":"membership:proposal:v1"})"),
      row("a1", "scores", "a", R"({"dimension":"membership:acceptance:v1"})"),
      row("x", "scores", "a", R"({"dimension":"trust:x:v1"})"),
  };
  using membership::MembershipRowKind;
  // The row's own id is left out of the search. p1 is the one proposal in the list, so it has no
  // sibling, whereas a1 asked about proposals finds p1.
  EXPECT_FALSE(has_sibling_membership_row(rows, "p1", MembershipRowKind::proposal));
  EXPECT_TRUE(has_sibling_membership_row(rows, "a1", MembershipRowKind::proposal));
  EXPECT_TRUE(has_sibling_membership_row(rows, "p1", MembershipRowKind::acceptance));
  // No row here is a decline, and the unrelated trust dimension of x is not mistaken for one.
  EXPECT_FALSE(has_sibling_membership_row(rows, "x", MembershipRowKind::decline));
}

TEST(ScopeSetCovers, PrefixesCoverOnlyWholeSegments) {
  const struct {
    std::set<std::string> requested, held;
    // Holds when each requested scope equals a held one or extends it by a colon and a further
    // segment. So {a, b:c} is covered by {b, a}, \"infrastructure\" fails for want of the colon,
    // and \"infra:\" fails because nothing follows it. An empty request is covered even by an
    // empty set.
    bool covered;
  } cases[] = {
      {{"infra:serve"}, {"infra"}, true},
      {{"infrastructure"}, {"infra"}, false},
      {{"infra:"}, {"infra"}, false},
      {{"infra"}, {"infra"}, true},
      {{"infra"}, {"infra:serve"}, false},
      {{}, {}, true},
      {{"a"}, {}, false},
      {{"a", "b:c"}, {"b", "a"}, true},
      {{"a", "c"}, {"a"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_set_covers(c.requested, c.held), c.covered)
        << testing::PrintToString(c.requested) << " / " << testing::PrintToString(c.held);
  }
}

TEST(TargetedPlacementTier, OnlyFederationTierMayClaimAGroup) {
  const struct {
    const char* tier;
    const char* scope;
    // Refused when the scope is exactly community, family or affiliations and the tier is not
    // exactly federation. Case matters on both sides: \"Community\" is not taken for a group and
    // passes, while \"Federation\" is not the required tier and is refused.
    bool refused;
  } cases[] = {
      {"local", "community", true},    {"federation", "community", false},
      {"local", "Community", false},   {"local", "family", true},
      {"bogus", "affiliations", true}, {"local", "self", false},
      {"local", "nonsense", false},    {"Federation", "family", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " " + c.scope);
    if (!c.refused) {
      EXPECT_NO_THROW(check_targeted_placement_tier(c.tier, c.scope));
      continue;
    }
    try {
      check_targeted_placement_tier(c.tier, c.scope);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "admitted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      // The text varies with the scope alone; the tier that was given does not appear, so
      // \"local\", \"bogus\" and \"Federation\" are refused in the same words.
      EXPECT_EQ(std::string(error.what()),
                "invalid argument: a " + std::string(c.scope) +
                    "-scoped placement is a membership claim, and only federation-tier rows have "
                    "their author signature verified (`verify_federation_tier_ingest` exempts "
                    "every other tier, VR 5.3.2.2) \u2014 an unverified membership claim is "
                    "mintable by anyone, so a targeted cohort requires federation tier. Stated as "
                    "a REQUIREMENT rather than `!= local` so an unknown tier string cannot slip "
                    "between the two vocabularies (PR #761 review; the first form refused only "
                    "`local`)");
    }
  }
}

TEST(SameContent, EqualHashesPassAndOthersConflict) {
  EXPECT_NO_THROW(check_same_content("a-1", "h1", "h1"));
  try {
    // The hashes differ in letter case alone, so the comparison is by exact text and not by
    // hexadecimal value. The stored hash comes first and the offered one second, as the message
    // repeats them.
    check_same_content("a-1", "h1", "H1");
    FAIL() << "admitted";
  } catch (const FederationError& error) {
    // Reported as a conflict rather than an invalid argument: the offered row may be well formed,
    // but its id is already taken by other content.
    EXPECT_EQ(error.kind_token(), "federation_conflict");
    EXPECT_EQ(std::string(error.what()),
              "conflicts with existing row: attestation a-1 already exists with DIFFERENT content "
              "(stored "
              "persist_row_hash h1, offered H1) \u2014 a re-delivery of identical bytes is an "
              "idempotent no-op, but a differing row under an occupied id is refused "
              "(FenraPersist#771)");
  }
}

}  // namespace
}  // namespace fenra::federation::admission
