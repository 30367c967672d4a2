// The dimension and emitter rules over a map directory with real hybrid keys: each self-emission
// ban, the reserved level, private use, the accord root stamp and the accord, hard-case and
// reserved-prefix emitters, with the infra-duty conferral resolved against this node's own trust
// root; refusals with their kinds and texts, directory errors passed up unchanged.

#include "fenra/federation/admission/dimension_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"

namespace fenra::federation::admission {
namespace {

using crossing::testing::error_of;
using records::Attestation;
using records::FederationError;
using trust_root::testing::Signer;
using trust_root::testing::TrustDirectory;
namespace support = trust_root::testing;

// A row by `by` about `about`; the rules read only its columns and envelope.
Attestation row_of(std::string by, std::string about, std::string type,
                   std::string envelope = "{}", std::string cohort_scope = "federation") {
  // The fixed id row-1 shows up in the accord root refusals, which quote it. By default a row has
  // an empty envelope and federation scope, the scope at which the private-use rule refuses, so a
  // test of narrower placement has to pass cohort_scope itself.
  Attestation row;
  row.attestation_id = "row-1";
  row.attesting_key_id = std::move(by);
  row.attested_key_id = std::move(about);
  row.attestation_type = std::move(type);
  row.cohort_scope = std::move(cohort_scope);
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

std::string dim(const std::string& dimension) {
  // The dimension is pasted between the quotes without escaping, so a quote or backslash in it
  // would change the JSON. The names used here are plain words, digits, colons and underscores.
  return R"({"dimension":")" + dimension + R"("})";
}

class DimensionRules : public ::testing::Test {
 protected:
  // Four signers stand behind seven directory keys: user_ also backs holder-key,
  // holder-witness-key and detector-key. What separates those keys is the identity_type on their
  // record, which is what the emitter rules look at.
  DimensionRules()
      : user_("user-key", 1), root_("root-key", 2), witness_("witness-key", 3),
        substrate_("substrate-key", 4) {
    add("user-key", user_, "user");
    add("root-key", root_, "user");
    add("witness-key", witness_, "witness");
    add("substrate-key", substrate_, "substrate_persist");
    add("holder-key", user_, "accord_holder");
    add("holder-witness-key", user_, "accord_holder,witness");
    // The spaces around these words are part of the fixture: the detector test passes with the set
    // stored like this, so a comparison with the whole column, as the accord rule makes, would
    // turn it away.
    add("detector-key", user_, " vevorodi_detector , node");
  }
  void add(const std::string& key_id, const Signer& signer, const std::string& identity_type) {
    // Starts from the signer's own record and then replaces its name, identity type and evidence,
    // so one signer can appear under several names with different roles.
    records::KeyRecord record = signer.record();
    record.key_id = key_id;
    record.identity_type = identity_type;
    record.attestation_evidence = support::tpm_evidence();
    dir_.add_key(record);
  }
  // This node's identity is user-key, which validly trusts root-key.
  void node_trusts_root() {
    // A conferral needs three things in place: node_key names the node, the edge row is the node's
    // trust in root-key, and the charter is root-key's row about itself. A test that skips this
    // call gets the refusal saying that the directory has no node identity.
    dir_.node_key = "user-key";
    dir_.add_row(support::row(user_, "edge", "delegates_to", "root-key", support::accepts()));
    dir_.add_row(support::row(root_, "charter", "delegates_to", "root-key", support::charter()));
  }
  void root_confers(const std::string& id, const std::string& to, const std::string& duty) {
    // The duty is the single word of a scope array, signed by root_, and goes in unescaped. Pass a
    // fresh id for each row, as the tests here do, since several conferrals can sit in the
    // directory at once.
    dir_.add_row(support::row(root_, id, "delegates_to", to,
                              R"({"dimension":"trust:confers:v1","scope":[")" + duty + R"("]})"));
  }
  // The refusal's kind token and text, or "" when the rules pass.
  std::string refusal(const Attestation& row) {
    // Puts the kind token before the text so that one string pins both. With a FederationError
    // from the directory the same path yields "federation_backend: ...", which lets the last test
    // tell a failed read from a rule's refusal.
    try {
      check_attestation_dimension_rules(dir_, row);
    } catch (const FederationError& error) {
      return std::string(error.kind_token()) + ": " + error.what();
    }
    return "";
  }

  Signer user_, root_, witness_, substrate_;
  TrustDirectory dir_;
};

TEST_F(DimensionRules, SelfEmissionAndReservedWordsAreRefusedBeforeAnyRead) {
  struct Case {
    const char* name;
    Attestation row;
    std::string expected;  // kind and text start; "" passes
  };
  // For a scores row the self-emission rules judge the envelope's dimension in place of the type,
  // and the age assurance text prints it under attestation_type, although the column says scores.
  // The kind can differ too: capacity:resilience:v1 as a type gives the capacity self-emission
  // kind, while a capacity:score dimension on a scores row gives an invalid argument.
  const std::vector<Case> cases = {
      {"self capacity type", row_of("user-key", "user-key", "capacity:resilience:v1"),
       "federation_capacity_self_emission_rejected: capacity:* self-emission rejected: "
       "attesting_key_id == attested_key_id (\"user-key\") \u2014 a capacity score must not be "
       "self-emitted (VR 3.4.5; attestation_type=\"capacity:resilience:v1\")"},
      {"capacity type about another key", row_of("user-key", "root-key", "capacity:resilience:v1"),
       ""},
      {"self capacity assurance type", row_of("user-key", "user-key", "capacity_assurance:x"),
       "federation_capacity_self_emission_rejected: "},
      {"self age assurance type", row_of("user-key", "user-key", "age_assurance:x"),
       "federation_age_assurance_self_emission_rejected: age_assurance:* self-emission rejected: "
       "attesting_key_id == attested_key_id (\"user-key\") \u2014 a subject must not emit its own "
       "age assurance (VR 3.4.11; attestation_type=\"age_assurance:x\")"},
      {"self scores on an age assurance dimension",
       row_of("user-key", "user-key", "scores", dim("age_assurance:provider:adult:v1")),
       "federation_age_assurance_self_emission_rejected: age_assurance:* self-emission rejected: "
       "attesting_key_id == attested_key_id (\"user-key\") \u2014 a subject must not emit its own "
       "age assurance (VR 3.4.11; attestation_type=\"age_assurance:provider:adult:v1\")"},
      {"self scores on a capacity assurance dimension",
       row_of("user-key", "user-key", "scores",
              dim("capacity_assurance:provider:care:capacitated:v1")),
       "federation_capacity_self_emission_rejected: "},
      {"reserved self-declared level by another key",
       row_of("user-key", "root-key", "age_self_declared:level"),
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "self_declared_level_reserved (dimension=\"age_self_declared:level\")"},
      {"a sub-level of it", row_of("user-key", "root-key", "age_self_declared:level:adult"),
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "self_declared_level_reserved"},
      // Not the reserved level: it goes on, to be refused as a name the registry lacks.
      {"a different word", row_of("user-key", "root-key", "age_self_declared:levels"),
       "federation_namespace_family_unregistered: namespace family unregistered (VR 3.1.7 "
       "R2(b)): \"age_self_declared:levels\" is emitted on family \"age_self_declared:\""},
      {"a registered self-declared band",
       row_of("user-key", "root-key", "age_self_declared:band:adult:v1"), ""},
      {"self scores on a capacity dimension",
       row_of("user-key", "user-key", "scores", dim("capacity:score")),
       "federation_invalid_argument: invalid argument: capacity:* attestation must not be "
       "self-attested (attesting_key_id == attested_key_id) \u2014 MRG \u00a77.5 anti-Goodhart, "
       "AV-62"},
      {"self liveness", row_of("user-key", "user-key", "health:liveness:ping"),
       "federation_dimension_rejected: dimension rejected by admission policy: "
       "invariant_registry_self_emission_forbidden (dimension=\"health:liveness:ping\")"},
      {"liveness about another key", row_of("user-key", "root-key", "health:liveness:ping"), ""},
      {"private-use type at federation scope", row_of("user-key", "root-key", "x_private:audit"),
       "federation_namespace_private_use_not_federatable: namespace private use is not "
       "federatable (VR 3.1.7 R2): \"x_private:audit\" is on the reserved Private Use range "
       "\"x_private:\""},
      {"private-use type at a narrower scope",
       row_of("user-key", "root-key", "x_private:audit", "{}", "community"), ""},
      {"private-use dimension at federation scope",
       row_of("user-key", "root-key", "scores", dim("x_private:a")),
       "federation_namespace_private_use_not_federatable: "},
      // "ledger:" is governed but no registered family: every ledger row stops at the registry.
      {"ledger row", row_of("user-key", "root-key", "scores", dim("ledger:promotion:v1")),
       "federation_namespace_family_unregistered: namespace family unregistered (VR 3.1.7 "
       "R2(b)): \"ledger:promotion:v1\" is emitted on family \"ledger:\", which persist governs "
       "but the vendored VR namespace registry does not register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by the whole table, so its counter starts again for each row;
    // otherwise one read would also fail the rows after it.
    dir_.reads = 0;
    const std::string got = refusal(c.row);
    // Every string begins with the empty string, so a passing case needs an exact comparison. The
    // others are compared as a prefix, which lets the table cut a long refusal short once the kind
    // and the telling part are pinned.
    if (c.expected.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    }
    EXPECT_EQ(dir_.reads, 0) << "only accord, hard-case and reserved-prefix rows read";
  }
}

// Registry conformance: the type unless a carrier pattern matches it whole, then the envelope
// dimension, which no carrier exemption covers; it runs after the self-emission bans and before
// private use and the accord root stamp, and reads nothing.
TEST_F(DimensionRules, TypesAndDimensionsMustBeNamesTheRegistryAdmits) {
  // Holds the kind token and the opening of the text. The expected values built on it add the
  // offending name, which shows whether the type or the dimension was turned down.
  const std::string unregistered =
      "federation_namespace_family_unregistered: namespace family unregistered (VR 3.1.7 R2(b)): ";
  struct Case {
    const char* name;
    Attestation row;
    std::string expected;  // kind and text start; "" passes
  };
  // Two pairs of cases fix the place of this check. capacity:uptime about another key is
  // unregistered, but about its own signer it is a capacity self-emission, so the ban comes first.
  // accord:vote:v1 carries no accord_root, yet it is refused as unregistered, so the root stamp
  // comes later. key_grant:epoch:v1 passes as a type and key_grant:epoch:v2 does not, because an
  // exemption covers a whole pattern and not a head.
  const std::vector<Case> cases = {
      {"an unregistered type under a governed head",
       row_of("user-key", "root-key", "capacity:uptime"),
       unregistered +
           "\"capacity:uptime\" is emitted on family \"capacity:\", which persist governs but the "
           "vendored VR namespace registry does not register \u2014 admitting it would file it "
           "under the ProducerSteward fallback, an authority nobody chose for it"},
      {"a closed family's unknown leaf", row_of("user-key", "root-key", "consent:foo:v1"),
       unregistered + "\"consent:foo:v1\" is emitted on family \"consent:\""},
      // Outside the reserved and closed stems the namespace is open.
      {"a type on an open head", row_of("user-key", "root-key", "reputation:overall:v1"), ""},
      {"an unregistered dimension on a scores row",
       row_of("user-key", "root-key", "scores", dim("detection:x:v1")),
       unregistered + "\"detection:x:v1\" is emitted on family \"detection:\""},
      {"a registered dimension",
       row_of("user-key", "root-key", "scores", dim("detection:temporal_drift:v1")), ""},
      {"a carrier type is exempt",
       row_of("user-key", "user-key", "key_grant:epoch:v1", R"({"kind":"key_grant"})"), ""},
      {"a content carrier type is exempt",
       row_of("user-key", "user-key", "holds_bytes:sha256:0a1b2c3d"), ""},
      {"a carrier name off its pattern is not",
       row_of("user-key", "user-key", "key_grant:epoch:v2"),
       unregistered + "\"key_grant:epoch:v2\""},
      {"the exemption does not reach the dimension",
       row_of("user-key", "user-key", "key_grant:epoch:v1", dim("consent:foo:v1")),
       unregistered + "\"consent:foo:v1\""},
      {"a capacity companion with a capitalized domain",
       row_of("witness-key", "root-key", "scores",
              dim("capacity_assurance:reversible_pending:Care:v1")),
       "federation_invalid_argument: invalid argument: namespace_dimension_case_malformed: "
       "capacity_assurance:reversible_pending:Care:v1 is a VR 3.4.12 capacity companion whose "
       "{domain} is not a lowercase VR vocabulary token \u2014 refused, never folded"},
      {"self-emission is refused first", row_of("user-key", "user-key", "capacity:uptime"),
       "federation_capacity_self_emission_rejected: "},
      {"before the accord root stamp",
       row_of("user-key", "root-key", "scores", dim("accord:vote:v1")),
       unregistered + "\"accord:vote:v1\" is emitted on family \"accord:\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.reads = 0;
    const std::string got = refusal(c.row);
    if (c.expected.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    }
    // Zero reads holds for the passing rows as well: their names fall under no rule that has to
    // know the author's identity type.
    EXPECT_EQ(dir_.reads, 0);
  }
}

TEST_F(DimensionRules, AccordRowsNameTheirRootAndComeFromAWholeAccordHolder) {
  // With the root stamped, the first three rows get past the stamp check, and the author's
  // identity type decides them.
  const std::string stamped = R"({"accord_root":"accord-1"})";
  EXPECT_EQ(refusal(row_of("holder-key", "root-key", "accord:human_dignity", stamped)), "");
  // The identity type must be accord_holder as a whole here. holder-witness-key lists
  // accord_holder next to witness and is refused, whereas the detector's list is split into words
  // for the duty prefixes.
  EXPECT_EQ(refusal(row_of("holder-witness-key", "root-key", "accord:human_dignity", stamped)),
            "federation_accord_dimension_requires_accord_holder: accord:* dimensions require "
            "identity_type=accord_holder (got dimension=\"accord:human_dignity\", attesting "
            "identity_type="
            "\"accord_holder,witness\")");
  // An author with no key record is refused as an emitter with an empty identity type; it is not a
  // lookup error.
  EXPECT_EQ(refusal(row_of("nobody-key", "root-key", "accord:human_dignity", stamped)),
            "federation_accord_dimension_requires_accord_holder: accord:* dimensions require "
            "identity_type=accord_holder (got dimension=\"accord:human_dignity\", attesting "
            "identity_type="
            "\"\")");

  // The root stamp: blank is no root; a lifecycle score reads it from its attested key.
  EXPECT_THAT(
      refusal(row_of("holder-key", "root-key", "accord:human_dignity", R"({"accord_root":" "})")),
      ::testing::StartsWith("federation_accord_root_unnamed: attestation \"row-1\" is on "
                            "the accord:* family (\"accord:human_dignity\") but its signed "
                            "envelope carries no `accord_root`"));
  EXPECT_THAT(refusal(row_of("user-key", "root-key", "scores", dim("accord:human_dignity:v1"))),
              ::testing::StartsWith("federation_accord_root_unnamed: attestation \"row-1\" is on "
                                    "the accord:* family (\"accord:human_dignity:v1\")"));
  // The lifecycle dimension takes its root from attested_key_id, so accord-1 there is enough
  // without an accord_root in the envelope. The author is a plain user key: on this scores row no
  // accord_holder is asked for.
  EXPECT_EQ(refusal(row_of("user-key", "accord-1", "scores", dim("accord:lifecycle:v1"))), "");
  EXPECT_THAT(
      refusal(row_of("user-key", "accord-1", "scores",
                     R"({"dimension":"accord:lifecycle:v1","accord_root":"accord-2"})")),
      ::testing::StartsWith("federation_accord_root_disagrees: attestation \"row-1\" names TWO "
                            "accords: its signed envelope `accord_root` says \"accord-2\", while "
                            "the accord:lifecycle:v1 rule reads the accord from `attested_key_id` "
                            "= \"accord-1\""));
  // A blank attested key names no root, on the lifecycle as everywhere: the envelope's root
  // stands alone, and without one the row names none.
  EXPECT_EQ(refusal(row_of("user-key", " ", "scores",
                           R"({"dimension":"accord:lifecycle:v1","accord_root":"accord-2"})")),
            "");
  EXPECT_THAT(refusal(row_of("user-key", " ", "scores", dim("accord:lifecycle:v1"))),
              ::testing::StartsWith("federation_accord_root_unnamed: attestation \"row-1\" is on "
                                    "the accord:* family (\"accord:lifecycle:v1\")"));
}

TEST_F(DimensionRules, ReservedPrefixesGoToTheirIdentityTypes) {
  struct Case {
    const char* name;
    Attestation row;
    std::string expected;
  };
  // No case here sets up a trusted root, so a rule that needs a delegated duty can do no better
  // than the no-node-identity refusal. hard_case:x shows where that need begins: substrate-key
  // about itself passes on identity type alone, and the same key about root-key must also hold
  // infra:record_hard_case. Emitter rules look up the author, so this loop does not count reads.
  const std::vector<Case> cases = {
      {"substrate self-report", row_of("substrate-key", "root-key", "system:health"), ""},
      {"a user under system:", row_of("user-key", "root-key", "system:health"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"system:health\" requires identity_type \u2208 [\"substrate_persist\"] but got "
       "identity_type=\"user\""},
      {"an unknown author", row_of("nobody-key", "root-key", "audit_chain:x"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"audit_chain:x\" requires identity_type \u2208 [\"substrate_persist\"] but got "
       "identity_type=\"\""},
      {"a scores row on another reserved word meets no rule",
       row_of("user-key", "root-key", "scores", dim("detection:temporal_drift:v1")), ""},
      {"a hard case about itself from a substrate key",
       row_of("substrate-key", "substrate-key", "hard_case:x"), ""},
      {"a hard case from a user key", row_of("user-key", "user-key", "hard_case:x"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"hard_case:x\" requires identity_type \u2208 [\"substrate_persist\"] but got "
       "identity_type=\"user\""},
      // Without a node identity no conferral can be confirmed.
      {"a hard case about another party", row_of("substrate-key", "root-key", "hard_case:x"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"hard_case:x\" requires identity_type \u2208 [\"delegated scope infra:record_hard_case "
       "\u2014 but this directory has no node identity, so conferral cannot be verified. Call "
       "set_node_key_id().\"] but got identity_type=\"substrate_persist\""},
      {"an assurance score by a witness",
       row_of("witness-key", "root-key", "scores",
              dim("capacity_assurance:provider:care:capacitated:v1")),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"capacity_assurance:provider:care:capacitated:v1\" requires identity_type \u2208 "
       "[\"delegated scope "
       "infra:attest_assurance \u2014 but this directory has no node identity"},
      {"a cosigned log row", row_of("witness-key", "root-key", "transparency_log:cosigned:x"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"transparency_log:cosigned:x\" requires identity_type \u2208 [\"delegated scope "
       "infra:attest_assurance \u2014 but"},
      {"a detection row by a detector",
       row_of("detector-key", "root-key", "detection:correlated_action:x"),
       "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: dimension "
       "\"detection:correlated_action:x\" requires identity_type \u2208 [\"delegated scope "
       "infra:detect \u2014 but"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = refusal(c.row);
    if (c.expected.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    }
  }
  // The matched rule's prefix rides on the refusal: the longest of the detection rows here.
  const FederationError error = error_of([&] {
    check_attestation_dimension_rules(
        dir_, row_of("detector-key", "root-key", "detection:correlated_action:x"));
  });
  // get gives a pointer that may be null, so the ASSERT has to come before the dereference. The
  // row's name detection:correlated_action:x loses its last part, which leaves
  // detection:correlated_action: with its closing colon as the prefix.
  const auto* fields = error.get<records::federation_error::ReservedPrefixEmitterMismatch>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->prefix, "detection:correlated_action:");
}

TEST_F(DimensionRules, ADutyPrefixNeedsTheConferralFirstAndThenTheIdentityType) {
  node_trusts_root();
  // witness-key already has the identity type this prefix asks for, so what the first refusal
  // reports is the missing conferral by itself.
  const Attestation assurance =
      row_of("witness-key", "user-key", "scores", dim("age_assurance:provider:adult:v1"));
  EXPECT_EQ(refusal(assurance),
            "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: "
            "dimension \"age_assurance:provider:adult:v1\" requires identity_type \u2208 "
            "[\"delegated scope infra:attest_assurance from a root this node trusts\"] but got "
            "identity_type=\"witness\"");

  // Conferred from a root this node trusts: the witness passes. The duty is a whole word.
  root_confers("grant-other", "witness-key", "infra:attest_assurance_v2");
  // grant-other gives infra:attest_assurance_v2, which begins with the duty's text but is another
  // word, so the row is still refused. The next conferral names the duty exactly and the same row
  // passes, with nothing else changed in the directory.
  EXPECT_NE(refusal(assurance), "");
  root_confers("grant", "witness-key", "infra:attest_assurance");
  EXPECT_EQ(refusal(assurance), "");

  // The same conferral on a key of the wrong identity type: refused with the identity list.
  root_confers("grant-user", "user-key", "infra:attest_assurance");
  // Here the conferral holds and the identity type is wrong, so the bracketed list changes from
  // the delegated scope to witness. That list is what tells the two refusals of this test apart.
  EXPECT_EQ(refusal(row_of("user-key", "root-key", "age_assurance:provider:adult:v1")),
            "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: "
            "dimension \"age_assurance:provider:adult:v1\" requires identity_type \u2208 "
            "[\"witness\"] but got "
            "identity_type=\"user\"");

  // A detector's identity-type set is split and trimmed.
  root_confers("grant-detect", "detector-key", "infra:detect");
  EXPECT_EQ(refusal(row_of("detector-key", "root-key", "detection:distributive:access:x")), "");
}

TEST_F(DimensionRules, AHardCaseAboutAnotherPartyNeedsItsConferral) {
  node_trusts_root();
  // substrate-key has the identity type that hard cases ask for, and the row is refused because it
  // is about root-key. With a trusted root in place the text names the missing conferral; without
  // one, as in the table of reserved prefixes, it asks for a node identity.
  const Attestation about_other = row_of("substrate-key", "root-key", "hard_case:x");
  EXPECT_EQ(refusal(about_other),
            "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: "
            "dimension \"hard_case:x\" requires identity_type \u2208 [\"delegated scope "
            "infra:record_hard_case from a root this node trusts (this row is ABOUT another "
            "party)\"] but got identity_type=\"substrate_persist\"");
  root_confers("grant", "substrate-key", "infra:record_hard_case");
  EXPECT_EQ(refusal(about_other), "");
}

TEST_F(DimensionRules, DirectoryErrorsArePassedUpUnchanged) {
  node_trusts_root();
  // failing_read holds one read name at a time, so the assignment further down also makes the key
  // lookup work again. If the rules swallowed the failure, this row would look like one by an
  // unknown author and be refused with an empty identity type.
  dir_.failing_read = "lookup_public_key";
  EXPECT_EQ(refusal(row_of("substrate-key", "root-key", "system:x")),
            "federation_backend: backend: the store is gone");
  // A record the caller already read is not read again.
  std::optional<records::KeyRecord> substrate = records::KeyRecord{};
  // The key lookup is still set to fail, so this call can succeed only by using the record passed
  // in. It needs no EXPECT: a thrown refusal would fail the test by itself. The identity type is
  // the one field set on the record.
  substrate->identity_type = "substrate_persist";
  check_attestation_dimension_rules(dir_, row_of("substrate-key", "root-key", "system:x"),
                                    substrate);

  // A conferral walk that cannot read is an error, never "not conferred".
  dir_.failing_read = "list_attestations_for";
  // The list read fails during the search for a conferral. Turning that into a refusal would tell
  // a properly conferred witness that it lacks the duty, when the store merely could not answer.
  EXPECT_EQ(refusal(row_of("witness-key", "root-key", "age_assurance:provider:adult:v1")),
            "federation_backend: backend: the store is gone");
}

}  // namespace
}  // namespace fenra::federation::admission
