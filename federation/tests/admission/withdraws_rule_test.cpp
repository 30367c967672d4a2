// The withdrawal rule over rows in a vector: which relation each issuer holds to its target, the
// deferred and key-grant arms, the producer's bound owner, the depth a chain needs, the recorded
// depth at read time, and the self-sovereign test.

#include "fenra/federation/admission/withdraws_rule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::parse;
using crossing::testing::error_of;
using records::Attestation;
using records::FederationError;

// Withdrawals are judged against rows held in memory, and each comes out in one of three ways: a
// rule number from 1 to 4, an empty optional when no rule is assigned, or a thrown error. This
// directory answers from public fields that the tests fill and edit between calls; its lookups
// scan the rows in insertion order and hand back copies. Three entry points share the ladder of
// rules and differ in where the delegation depth comes from: `derive_withdraws_admission_rule`
// takes it as an argument, `admit_withdraws_rule` asks the directory for the configured one, and
// `rederive_withdraws_admission_rule` uses the one recorded for the withdrawal.
class RowsDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  std::vector<Attestation> rows;
  // `std::less<>` lets `find` take the `string_view` directly, without building a temporary
  // string.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  // Keyed by the id of the withdrawal, not of its target. A missing entry means that no depth was
  // recorded, which is different from a recorded zero.
  std::map<std::string, std::uint32_t, std::less<>> depths;
  // The configured depth. It is kept apart from `depths` so that a test can change one and leave
  // the other alone.
  std::uint32_t depth = 5;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto found = keys.find(key);
    return found == keys.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    // The first match wins, so ids have to be distinct within a test for a reference to be
    // unambiguous.
    for (const Attestation& row : rows)
      if (row.attestation_id == id) return row;
    return std::nullopt;
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows)
      if (row.attested_key_id == key) out.push_back(row);
    return out;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows)
      if (row.attesting_key_id == key) out.push_back(row);
    return out;
  }
  std::optional<std::uint32_t> withdraws_admission_depth(std::string_view id) const override {
    const auto found = depths.find(id);
    return found == depths.end() ? std::nullopt : std::optional(found->second);
  }
  std::uint32_t withdraws_walk_depth() const override { return depth; }
};

// Without an explicit time every row is asserted at 10:00, so tests about order in time pass their
// own. No expiry is set here; cases that need one assign it afterwards.
Attestation row(std::string id, std::string by, std::string about, std::string type,
                std::string envelope, std::vector<std::string> subjects = {},
                std::string asserted = "2026-03-01T10:00:00Z") {
  Attestation out;
  out.attestation_id = std::move(id);
  out.attesting_key_id = std::move(by);
  out.attested_key_id = std::move(about);
  out.attestation_type = std::move(type);
  out.attestation_envelope = parse(envelope);
  out.subject_key_ids = std::move(subjects);
  out.asserted_at = base::parse_rfc3339(asserted);
  return out;
}

// The target is named by the envelope alone; "x" as the attested key plays no part in finding it.
// The fixed id "w" is the key under which a recorded depth is looked up later. The row is handed
// to the rule and not added to the directory.
Attestation withdraws_by(std::string issuer, std::string target_json) {
  return row("w", std::move(issuer), "x", "withdraws", std::move(target_json));
}

// A consent_revocation delegation from `from` to `to`.
Attestation grant(std::string id, std::string from, std::string to) {
  return row(std::move(id), std::move(from), std::move(to), "delegates_to",
             R"({"scope":"consent_revocation"})");
}

TEST(WithdrawsRule, EachRelationGetsItsRule) {
  RowsDirectory directory;
  // The rows give each issuer one relation to `t-score`. `binder` has attested the canonical
  // binding for `abc`, which matches the listed subject `canonical:sha256:abc`, so it counts as a
  // subject. The grants run from the issuer of the withdrawal: `proxy` reaches the subject through
  // `g1`, which gives rule 3, and `deputy` reaches the producer through `g2`, which gives rule 4.
  directory.rows = {
      row("t-score", "producer", "subject", "scores", R"({"dimension":"trust:x:v1"})",
          {"subject", "canonical:sha256:abc"}),
      row("t-capacity", "producer", "subject", "scores", R"({"dimension":"capacity:cpu:v1"})",
          {"subject"}),
      row("t-grant", "producer", "subject", "key_grant:dek", "{}"),
      row("t-holds", "producer", "subject", "holds_bytes:sha256:00", "{}"),
      row("bind", "binder", "binder", "scores",
          R"({"dimension":"identity:canonical_binding:abc:v2"})"),
      grant("g1", "proxy", "subject"),
      grant("g2", "deputy", "producer"),
  };
  struct Case {
    const char* name;
    Attestation withdraws;
    // Compared only when `refusal_kind` is empty; an empty optional then means that the call
    // returns normally but assigns no rule.
    std::optional<std::uint8_t> rule;
    std::string refusal_kind;  // empty: no refusal
  };
  // A target that isn't held normally yields no rule instead of an error. If the envelope itself
  // declares a key grant, that is enough to refuse without seeing the target. A key grant that is
  // held is refused even to its own producer. For a capacity score the producer keeps rule 1, but
  // being a listed subject doesn't give rule 2.
  const std::vector<Case> cases = {
      {"target named by a number", withdraws_by("producer", R"({"references_attestation_id":5})"),
       std::nullopt, ""},
      {"target not held", withdraws_by("anyone", R"({"references_attestation_id":"nope"})"),
       std::nullopt, ""},
      {"target not held, declared key grant",
       withdraws_by("anyone",
                    R"({"references_attestation_id":"nope","references_attestation_type":"key_grant:dek"})"),
       std::nullopt, "federation_invalid_argument"},
      {"key-grant target", withdraws_by("producer", R"({"references_attestation_id":"t-grant"})"),
       std::nullopt, "federation_invalid_argument"},
      {"holder claim", withdraws_by("anyone", R"({"references_attestation_id":"t-holds"})"),
       std::nullopt, ""},
      {"producer", withdraws_by("producer", R"({"references_attestation_id":"t-score"})"), 1, ""},
      {"producer of a capacity score",
       withdraws_by("producer", R"({"references_attestation_id":"t-capacity"})"), 1, ""},
      {"subject of a capacity score",
       withdraws_by("subject", R"({"references_attestation_id":"t-capacity"})"), std::nullopt,
       "federation_withdraws_not_admitted"},
      {"subject", withdraws_by("subject", R"({"references_attestation_id":"t-score"})"), 2, ""},
      {"canonical binding", withdraws_by("binder", R"({"references_attestation_id":"t-score"})"),
       2, ""},
      {"proxy", withdraws_by("proxy", R"({"references_attestation_id":"t-score"})"), 3, ""},
      {"delegated by the producer",
       withdraws_by("deputy", R"({"references_attestation_id":"t-score"})"), 4, ""},
      {"stranger", withdraws_by("stranger", R"({"references_attestation_id":"t-score"})"),
       std::nullopt, "federation_withdraws_not_admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal_kind.empty()) {
      EXPECT_EQ(derive_withdraws_admission_rule(directory, c.withdraws, 5), c.rule);
    } else {
      // The error kind is all that is compared in this branch, so the row's `rule` has no effect
      // on the result.
      EXPECT_EQ(error_of([&] { (void)derive_withdraws_admission_rule(directory, c.withdraws, 5); })
                    .kind_token(),
                c.refusal_kind);
    }
  }
}

TEST(WithdrawsRule, AChainLongerThanTheDepthCarriesTheCapFlagAndReadersUseTheRecordedDepth) {
  RowsDirectory directory;
  // Three grants lead from the issuer through `hop1` and `hop2` to the subject, so a depth of 2
  // falls one short and a depth of 3 just suffices.
  directory.rows = {row("t", "producer", "subject", "scores", R"({"dimension":"trust:x:v1"})",
                        {"subject"}),
                    grant("g1", "issuer", "hop1"), grant("g2", "hop1", "hop2"),
                    grant("g3", "hop2", "subject")};
  const Attestation withdraws = withdraws_by("issuer", R"({"references_attestation_id":"t"})");
  const FederationError error =
      error_of([&] { (void)derive_withdraws_admission_rule(directory, withdraws, 2); });
  const auto* fields = error.get<records::federation_error::WithdrawsNotAdmitted>();
  // Ends the test here if the error carries other fields, so the null pointer isn't dereferenced
  // below.
  ASSERT_NE(fields, nullptr);
  // The flag separates a chain that was cut off by the limit from an issuer with no chain at all;
  // both are refused with the same kind.
  EXPECT_TRUE(fields->beyond_delegation_depth_cap);
  EXPECT_EQ(derive_withdraws_admission_rule(directory, withdraws, 3), 3);

  // No recorded depth reads as 16; a recorded 2 refuses again.
  EXPECT_EQ(rederive_withdraws_admission_rule(directory, withdraws), 3);
  directory.depths["w"] = 2;
  // The configured depth is still 5 at this point and would admit the chain of three, so the
  // refusal shows that the recorded 2 is what counts when reading.
  EXPECT_EQ(error_of([&] { (void)rederive_withdraws_admission_rule(directory, withdraws); })
                .kind_token(),
            "federation_withdraws_not_admitted");
  // Admission reads the configured depth.
  directory.depth = 2;
  EXPECT_EQ(error_of([&] { (void)admit_withdraws_rule(directory, withdraws); }).kind_token(),
            "federation_withdraws_not_admitted");
}

TEST(WithdrawsRule, TheOwnerCountsOnlyWhenBoundBeforeTheTarget) {
  const std::string binding = R"({"delegation_purpose":"owner_binding"})";
  RowsDirectory directory;
  directory.keys["owner"].identity_type = "user";
  // The target is attested by `node`, not by `owner`, and the binding precedes it by an hour. The
  // order in the vector matters, because the second half of the test edits the binding as
  // `rows[1]`.
  directory.rows = {
      row("t", "node", "subject", "scores", R"({"dimension":"trust:x:v1"})", {},
          "2026-03-01T10:00:00Z"),
      row("b", "owner", "node", "delegates_to", binding, {}, "2026-03-01T09:00:00Z"),
  };
  const Attestation withdraws = withdraws_by("owner", R"({"references_attestation_id":"t"})");
  EXPECT_EQ(owners_bound_at(directory, "node", base::parse_rfc3339("2026-03-01T10:00:00Z")),
            std::set<std::string>{"owner"});
  // The owner gets the producer's rule 1 for a row it didn't attest itself, because it owned the
  // producing node when the row was asserted.
  EXPECT_EQ(derive_withdraws_admission_rule(directory, withdraws, 5), 1);

  // Bound only after the target was asserted: no producer rule.
  directory.rows[1].asserted_at = base::parse_rfc3339("2026-03-01T11:00:00Z");
  // At 10:00 the node now has no owner yet. The binding exists by the time of the withdrawal, but
  // that isn't the instant that counts.
  EXPECT_EQ(error_of([&] { (void)derive_withdraws_admission_rule(directory, withdraws, 5); })
                .kind_token(),
            "federation_withdraws_not_admitted");
}

TEST(WithdrawsRule, AnOwnerEndedAtTheTargetsInstantOrOneOfTwoIsNoProducer) {
  const std::string binding = R"({"delegation_purpose":"owner_binding"})";
  // The target's own assertion time, and the instant at which ownership is asked for in the table.
  const base::Instant t = base::parse_rfc3339("2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    // Edits a directory that already holds both rows, so `rows[1]` is the binding `b` and pushed
    // rows come after it.
    std::function<void(RowsDirectory&)> arrange;
    std::set<std::string> owners_at_t;
  };
  const std::vector<Case> cases = {
      {"bound before", [](RowsDirectory&) {}, {"owner"}},
      {"expired exactly then", [&](RowsDirectory& d) { d.rows[1].expires_at = t; }, {}},
      {"withdrawn exactly then",
       [&](RowsDirectory& d) {
         // An end at exactly `t` already counts, as with the expiry above. The reference alone
         // ties this row to the binding: its issuer is "x", not the owner.
         d.rows.push_back(row("wb", "x", "node", "withdraws", R"({"references_attestation_id":"b"})",
                              {}, "2026-03-01T10:00:00Z"));
       },
       {}},
      {"a withdraws naming another binding",
       [&](RowsDirectory& d) {
         // Same issuer and same node, but the reference names another id, so `b` stands although
         // the row is earlier than `t`.
         d.rows.push_back(row("wb", "owner", "node", "withdraws",
                              R"({"references_attestation_id":"zz"})", {}, "2026-03-01T09:30:00Z"));
       },
       {"owner"}},
      {"a withdraws without a reference by the binding's granter",
       [&](RowsDirectory& d) {
         // With no reference to go by, a withdraws from the granter about the same node ends the
         // binding. Compare the case above, where a reference to something else leaves it alone.
         d.rows.push_back(row("wb", "owner", "node", "withdraws", "{}", {}, "2026-03-01T09:30:00Z"));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowsDirectory directory;
    directory.rows = {
        row("t", "node", "subject", "scores", R"({"dimension":"trust:x:v1"})", {},
            "2026-03-01T10:00:00Z"),
        row("b", "owner", "node", "delegates_to", binding, {}, "2026-03-01T09:00:00Z"),
    };
    // Has to follow the assignment of `rows`, since the cases index into it and the assignment
    // would wipe out their changes.
    c.arrange(directory);
    EXPECT_EQ(owners_bound_at(directory, "node", t), c.owners_at_t);
  }

  // The owner is live now through a later binding, but the one standing at the target's instant
  // expired exactly then: no producer rule.
  RowsDirectory renewed;
  // Between 10:00 and 11:00 no binding stands. The first one ends at the very instant the target
  // is asserted and the second begins an hour too late, so neither makes the owner its producer.
  renewed.rows = {
      row("t", "node", "subject", "scores", R"({"dimension":"trust:x:v1"})", {},
          "2026-03-01T10:00:00Z"),
      row("b", "owner", "node", "delegates_to", binding, {}, "2026-03-01T09:00:00Z"),
      row("b2", "owner", "node", "delegates_to", binding, {}, "2026-03-01T11:00:00Z"),
  };
  renewed.rows[1].expires_at = t;
  const Attestation withdraws = withdraws_by("owner", R"({"references_attestation_id":"t"})");
  EXPECT_EQ(error_of([&] { (void)derive_withdraws_admission_rule(renewed, withdraws, 5); })
                .kind_token(),
            "federation_withdraws_not_admitted");

  // Two live owners are no error: the ladder goes on as if there were none.
  RowsDirectory shared;
  // With two owners at 10:00 neither gets rule 1. The grant from `owner` to `node` gives the
  // ladder something further down to find, so the expected 4 proves that it went on.
  shared.rows = {
      row("t", "node", "subject", "scores", R"({"dimension":"trust:x:v1"})", {},
          "2026-03-01T10:00:00Z"),
      row("b", "owner", "node", "delegates_to", binding, {}, "2026-03-01T09:00:00Z"),
      row("b2", "other", "node", "delegates_to", binding, {}, "2026-03-01T09:00:00Z"),
      grant("g", "owner", "node"),
  };
  shared.rows.back().attestation_envelope = parse(R"({"scope":"consent_revocation"})");
  EXPECT_EQ(derive_withdraws_admission_rule(shared, withdraws, 5), 4);

  // A subject withdrawing a detection score: refused, with no depth-cap flag.
  RowsDirectory directory;
  // The issuer is a listed subject, which would give rule 2 on a `trust` score. No grants are
  // laid, so no chain can have hit the depth limit.
  directory.rows = {row("d", "producer", "subject", "scores",
                        R"({"dimension":"detection:spam:v1"})", {"subject"})};
  const FederationError error = error_of([&] {
    (void)derive_withdraws_admission_rule(
        directory, withdraws_by("subject", R"({"references_attestation_id":"d"})"), 5);
  });
  const auto* fields = error.get<records::federation_error::WithdrawsNotAdmitted>();
  ASSERT_NE(fields, nullptr);
  EXPECT_FALSE(fields->beyond_delegation_depth_cap);
  // The error carries the id taken from the withdrawal's reference, not the id "w" of the
  // withdrawal.
  EXPECT_EQ(fields->target_attestation_id, "d");
}

TEST(WithdrawsRule, AWithdrawalOfAnOwnerBindingGoesToTheReclaimGate) {
  RowsDirectory directory;
  // Listing `node` as a subject matters: it gives the node a relation that would otherwise be
  // enough, so the refusal has to come from the gate and not from a lack of standing.
  directory.rows = {row("b", "owner", "node", "delegates_to",
                        R"({"delegation_purpose":"owner_binding"})", {"node"})};
  const FederationError error = error_of([&] {
    (void)derive_withdraws_admission_rule(
        directory, withdraws_by("node", R"({"references_attestation_id":"b"})"), 5);
  });
  // The node is a subject of its binding (rule 2), but the gate decides: with no published
  // policy it refuses.
  EXPECT_EQ(error.kind_token(), "federation_ownership_reclaim_refused");
  // The binding's own producer withdraws it under rule 1, which the ceremony does not judge.
  EXPECT_EQ(derive_withdraws_admission_rule(
                directory, withdraws_by("owner", R"({"references_attestation_id":"b"})"), 5),
            1);
}

TEST(WithdrawsRule, SelfSovereignKeys) {
  RowsDirectory directory;
  // Roles are separated by commas and the spaces around them don't count, so this key is a node.
  // In "nodes,User" below, "nodes" is a different word and doesn't match `node`.
  directory.keys["n"].identity_type = "agent, node ";
  directory.keys["u"].identity_type = "user";
  directory.keys["a"].identity_type = "agent";
  directory.keys["x"].identity_type = "nodes,User";
  // A key without a record counts as self-sovereign, so a missing record must not be read as a
  // node.
  EXPECT_TRUE(is_self_sovereign(directory, "unknown"));
  EXPECT_FALSE(is_self_sovereign(directory, "n"));
  EXPECT_TRUE(is_self_sovereign(directory, "u"));  // no age rows: unknown band
  EXPECT_TRUE(is_self_sovereign(directory, "a"));
  EXPECT_TRUE(is_self_sovereign(directory, "x"));
}

}  // namespace
}  // namespace fenra::federation::admission
