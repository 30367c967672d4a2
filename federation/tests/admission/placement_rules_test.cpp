// The placement, capacity-consent and licensure rules over scripted principals, consent stances
// and delegation rows: who a group-plane row may name, whose consent a capacity score needs and
// which chain lets a key emit licensure on an authority's behalf.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "federation/tests/support/rows_directory.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::federation::admission {
namespace {

using base::json::parse;
using crossing::testing::error_of;
using records::Attestation;
using records::ConsentStance;

// Exercises three admission checks, on cohort placement, capacity consent and licensure
// delegation, against a directory whose answers each test sets. A test builds a row with the
// helper below, scripts principals, a consent stance or delegation rows, and then calls the check,
// which returns quietly or throws a FederationError. Keys without a scripted principal resolve to
// themselves, so identities need scripting only where two keys share one. The directory also
// counts principal lookups and records consent questions, which lets tests verify what a check
// asked as well as what it decided. The recorders are mutable because the overridden queries are
// const.
class Scripted final : public federation::testing::RowsDirectory {
 public:
  std::map<std::string, std::string, std::less<>> principals;  // key -> identity
  ConsentStance stance = ConsentStance::Unspecified;
  mutable std::vector<std::string> consent_questions;
  mutable int principal_reads = 0;

  std::string principal_of(std::string_view key) const override {
    ++principal_reads;
    const auto found = principals.find(key);
    return found == principals.end() ? std::string(key) : found->second;
  }
  ConsentStance resolve_scoped_consent(std::string_view target, std::string_view subject,
                                       std::string_view scope,
                                       std::optional<std::string_view> qualifier,
                                       const base::Instant&) const override {
    consent_questions.push_back(std::string(target) + " " + std::string(subject) + " " +
                                std::string(scope) + " " + std::string(qualifier.value_or("-")));
    return stance;
  }
};

// Builds a row by "by" about "about" at federation tier. The defaults are no subjects, an empty
// JSON object as envelope and the type "scores", so a case spells out just what it varies. The
// envelope is parsed here, so it must be valid JSON.
Attestation row(std::string by, std::string about, std::string scope,
                std::vector<std::string> subjects = {}, std::string envelope = "{}",
                std::string type = "scores") {
  Attestation out;
  out.attestation_id = "r";
  out.attesting_key_id = std::move(by);
  out.attested_key_id = std::move(about);
  out.cohort_scope = std::move(scope);
  out.subject_key_ids = std::move(subjects);
  out.attestation_envelope = parse(envelope);
  out.attestation_type = std::move(type);
  out.tier = "federation";
  return out;
}

TEST(TargetedCohortPlacement, AGroupPlaneRowNamesOnlyItsProducersPrincipal) {
  const std::string proposal = R"({"dimension":"membership:proposal:v1"})";
  struct Case {
    const char* name;
    Attestation row;
    // Holds the first key expected to be refused. With two foreign invitees, "carol" is reported
    // and "dave" is not, so the order of the subject list matters.
    std::optional<std::string> refused_key;  // none: passes
    std::string code;
  };
  // The scope is matched exactly: "community" refuses a row about bob, while "Family" with a
  // capital passes as an unknown word. The proposal dimension tolerates a single foreign subject,
  // and the second one makes the row refused.
  const std::vector<Case> cases = {
      {"about itself", row("alice", "alice", "family"), std::nullopt, ""},
      {"about another user", row("alice", "bob", "community"), "bob", "attested_party"},
      {"the same row at federation", row("alice", "bob", "federation"), std::nullopt, ""},
      {"a word outside the vocabulary", row("alice", "bob", "Family"), std::nullopt, ""},
      {"about a key of the same identity", row("alice", "alice-phone", "affiliations"),
       std::nullopt, ""},
      {"a proposal names its one invitee", row("alice", "alice", "family", {"carol"}, proposal),
       std::nullopt, ""},
      {"a proposal with two invitees", row("alice", "alice", "family", {"carol", "dave"}, proposal),
       "carol", "named_subject"},
      {"a subject of the same identity, then another",
       row("alice", "alice", "community", {"alice-phone", "alice", "dave"}), "dave",
       "named_subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted directory;
    // Makes alice-phone and alice one identity, so a row naming either as a party stays within its
    // producer's principal. The other keys resolve to themselves.
    directory.principals["alice-phone"] = "alice";
    if (!c.refused_key) {
      EXPECT_NO_THROW(check_targeted_cohort_placement(directory, c.row));
      continue;
    }
    const records::FederationError error =
        error_of([&] { check_targeted_cohort_placement(directory, c.row); });
    EXPECT_EQ(error.kind_token(), "federation_cohort_standing_refused");
    const std::string text = error.what();
    // The error's display writes the three key and scope values quoted.
    EXPECT_NE(text.find("targeted-cohort placement refused (" + c.code + "): cohort_scope \"" +
                        c.row.cohort_scope + "\" requires the row to name no party but its own "
                        "producer \"alice\", but its"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("names \"" + *c.refused_key + "\"."), std::string::npos) << text;
  }

  // A producer naming only itself needs no other key resolved.
  Scripted directory;
  // The attested key equals the attesting key, so one lookup for the producer is enough. A second
  // lookup would show that the check resolves a key it can already compare by text.
  check_targeted_cohort_placement(directory, row("alice", "alice", "family"));
  EXPECT_EQ(directory.principal_reads, 1);
}

TEST(CapacityConsent, AScoreAboutAnotherNeedsItsGrant) {
  struct Case {
    const char* name;
    Attestation row;
    ConsentStance stance;
    // Kept apart from the refusal, because a granted row is asked about and passes, while a local
    // or self-directed row passes with no question put at all.
    bool asked;
    bool refused;
  };
  const std::string capacity = R"({"dimension":"capacity:cpu:v1"})";
  // Differs from the refused "never given" row in its tier alone, so its pass can be put down to
  // the tier.
  Attestation local = row("a", "b", "federation", {}, capacity);
  local.tier = "local";
  const std::vector<Case> cases = {
      {"granted", row("a", "b", "federation", {}, capacity), ConsentStance::Granted, true, false},
      {"revoked", row("a", "b", "federation", {}, capacity), ConsentStance::Revoked, true, true},
      {"never given", row("a", "b", "federation", {}, capacity), ConsentStance::Unspecified, true,
       true},
      {"at local tier", local, ConsentStance::Unspecified, false, false},
      {"about itself", row("a", "a", "federation", {}, capacity), ConsentStance::Unspecified,
       false, false},
      {"named by its type", row("a", "b", "federation", {}, R"({"dimension":"trust:x:v1"})",
                                "capacity:memory"),
       ConsentStance::Expired, true, true},
      {"a dimension too short to be one", row("a", "b", "federation", {}, R"({"dimension":"capacity"})"),
       ConsentStance::Unspecified, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted directory;
    directory.stance = c.stance;
    if (c.refused) {
      const records::FederationError error =
          error_of([&] { check_capacity_consent(directory, c.row); });
      EXPECT_EQ(error.kind_token(), "federation_consent_gate_refused");
      // The message names the emission by the attestation type when that carries the capacity
      // prefix, and otherwise by the dimension. The row typed capacity:memory is therefore
      // reported under that name and not under its trust:x:v1 dimension.
      const std::string emission = c.row.attestation_type.starts_with("capacity:")
                                       ? c.row.attestation_type
                                       : std::string("capacity:cpu:v1");
      EXPECT_NE(std::string(error.what())
                    .find("no live consent covers this " + emission +
                          " emission (capacity rule): subject b has not granted attester a"),
                std::string::npos)
          << error.what();
    } else {
      EXPECT_NO_THROW(check_capacity_consent(directory, c.row));
    }
    // Compares the whole log, so a repeated question fails as well as a missing one. The attester
    // "a" goes in as target and the scored key "b" as subject, with analyze:capacity as scope; the
    // dash means no qualifier was passed.
    EXPECT_EQ(directory.consent_questions,
              c.asked ? std::vector<std::string>{"a b analyze:capacity -"}
                      : std::vector<std::string>{});
  }
}

TEST(LicensureDelegator, OnlyALicenseChainLendsAnAuthority) {
  // The envelope text is left without its closing brace until the optional delegation_id has been
  // appended, so both forms end as valid JSON.
  const auto licensure = [](std::string by, std::string dimension, bool delegation) {
    std::string envelope = R"({"dimension":")" + dimension + "\"";
    if (delegation) envelope += R"(,"delegation_id":"d-1")";
    return row(std::move(by), "subject", "federation", {}, envelope + "}");
  };
  Scripted directory;
  // One delegation from board to clerk with license scope. It is the sole row in the directory, so
  // board's authority reaches clerk and no other key.
  Attestation chain;
  chain.attestation_id = "g";
  chain.attestation_type = "delegates_to";
  chain.attesting_key_id = "board";
  chain.attested_key_id = "clerk";
  chain.attestation_envelope = parse(R"({"scope":"license"})");
  directory.rows.push_back(chain);

  // The four passing rows each miss a different condition for refusal: the dimension has an empty
  // authority part, the emitter is the named authority itself, the envelope carries no
  // delegation_id, or the chain reaches the emitter. The last also shows that the authority is
  // read from a dimension without a version suffix.
  EXPECT_NO_THROW(check_licensure_delegator(directory, licensure("x", "licensure::v1", true)));
  EXPECT_NO_THROW(check_licensure_delegator(directory, licensure("k", "licensure:k:v1", true)));
  EXPECT_NO_THROW(check_licensure_delegator(directory, licensure("x", "licensure:k:v1", false)));
  EXPECT_NO_THROW(check_licensure_delegator(directory, licensure("clerk", "licensure:board", true)));
  // Here x claims a delegation for board, but the stored chain ends at clerk. Having a
  // delegation_id in the envelope is thus not enough by itself.
  const records::FederationError error = error_of(
      [&] { check_licensure_delegator(directory, licensure("x", "licensure:board:v1", true)); });
  EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
  EXPECT_NE(std::string(error.what())
                .find("licensure_delegator_not_authority: x emitted licensure:board:v1 but no "
                      "`license`-scoped delegation chain from board reaches it"),
            std::string::npos)
      << error.what();
}

}  // namespace
}  // namespace fenra::federation::admission

#endif
