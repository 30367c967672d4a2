/*
 * Checks that the charter an accord version names commits a recovery key for each seat and for no
 * one else, with allowance for seats that a recovery moved to a new key. HistoryDirectory serves
 * scripted charters and group versions to check_accord_recovery_commitments, and refusal_of turns
 * the result into text that is compared whole, empty meaning accepted. The other tests cover
 * finding the charter, passing on a store failure, and listing the recorded recovery statements
 * from the same kind of version history.
 */
#include "fenra/federation/family/recovery_commitments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/accord_recovery.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"

namespace fenra::federation::family {
namespace {

using base::json::parse;
using records::FederationError;

constexpr std::string_view kAccord = "duduzavo-dizivo";
constexpr std::string_view kCharter = "charter-digest-1";

// Holds the attestations about the family and its version history; counts the reads.
class HistoryDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  HistoryDirectory() : NullAccessorsDirectory(5) {}
  std::vector<records::Attestation> attestations;
  std::vector<records::GroupVersion> versions;
  bool fail_attestations = false;
  // Mutable because the const overrides count in it; zero proves that a refusal was reached
  // without asking the store.
  mutable int reads = 0;

  // Ignores the key and returns all scripted rows, so choosing the right charter is left to the
  // code under test.
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    ++reads;
    if (fail_attestations) throw FederationError::backend("list_attestations_for: disk gone");
    return attestations;
  }
  // The expectations pin the arguments: a read for another cohort or key fails the test even if
  // the result would be right.
  std::vector<records::GroupVersion> list_group_versions(const records::Cohort& cohort,
                                                         std::string_view key) const override {
    ++reads;
    EXPECT_EQ(cohort, records::Cohort::family);
    EXPECT_EQ(key, kAccord);
    return versions;
  }

};

// The id differs from the row hash on purpose: a version's charter_digest has to match
// persist_row_hash, and a lookup by id would find nothing.
records::Attestation charter(std::string row_hash, std::string envelope) {
  records::Attestation row;
  row.attestation_id = "charter-" + row_hash;
  row.persist_row_hash = std::move(row_hash);
  row.attestation_envelope = parse(envelope);
  return row;
}

// Without an argument the version has no authorization at all, a state the history search must
// step over rather than refuse.
records::GroupVersion recorded(std::optional<std::string> authorization) {
  records::GroupVersion version;
  version.group_key_id = std::string(kAccord);
  if (authorization) version.authorization = parse(*authorization);
  return version;
}

// Keeps the seats in the order given, because the first uncovered seat in that order is the one a
// refusal names. An empty charter_digest means that the version names no charter.
records::SignedFamily accord_version(std::vector<std::string> seats,
                                     std::string charter_digest = std::string(kCharter)) {
  records::SignedFamily version;
  version.family.family_key_id = std::string(kAccord);
  version.family.charter_digest = std::move(charter_digest);
  for (std::string& seat : seats) {
    records::FamilyMember member;
    member.key_id = std::move(seat);
    version.family.members.push_back(std::move(member));
  }
  return version;
}

// Fits charter refusals only: another kind of FederationError fails the token check, and other
// exceptions pass through. Success gives the empty string, which no refusal text equals.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_charter_invalid") << error.what();
    return error.what();
  }
  return "";
}

const std::string kPrefix = "root charter admission refused: ";
std::string missing(std::string_view key) {
  return kPrefix + "accord_recovery_commitment_missing: holder " + std::string(key) +
         " has no recovery commitment in the charter the version names (VR 4.2.6: committed in "
         "the charter at seating)";
}
std::string stray(std::string_view key) {
  return kPrefix + "accord_recovery_commitment_stray: the charter commits a recovery key for " +
         std::string(key) + ", which holds no seat";
}

TEST(AccordRecoveryCommitments, CoverageOfTheSeats) {
  const std::string ab = R"({"recovery_commitments":{"A":"ca","B":"cb"}})";
  // A hands its seat to A2. With commitments for A and B and seats A2 and B, this statement covers
  // A2 through A's commitment and also keeps A from counting as a stray; without it the answer is
  // that A2 is missing.
  const std::string replaced_a =
      R"({"kind":"fenra.accord_recovery.v1","old_holder_key_id":"A","new_holder_key_id":"A2"})";
  // A well-formed recovery between two keys that have neither seat nor commitment here, so it must
  // not help A2.
  const std::string replaced_x =
      R"({"kind":"fenra.accord_recovery.v1","old_holder_key_id":"X","new_holder_key_id":"Y"})";
  struct Case {
    std::string name;
    std::string charter_envelope;
    std::vector<std::string> seats;
    std::optional<std::string> statement;     // this version's recovery
    std::optional<std::string> recorded_auth;  // one recorded version's authorization
    std::string expected;                     // empty: accepted
  };
  // Several rows could fail on more than one count and so fix the order. Seats D, C against
  // commitments 0, A name D: seats go in list order, not sorted, and come before strays.
  // Commitments Z, A, M with the one seat A name M, the lowest stray key. The number 7 under B
  // voids A's valid text too, so the first seat, A, is reported and not B.
  const std::vector<Case> cases = {
      {"every seat committed", ab, {"A", "B"}, {}, {}, ""},
      {"a seat without a commitment", R"({"recovery_commitments":{"A":"ca"}})", {"A", "B"}, {}, {},
       missing("B")},
      {"a commitment without a seat", R"({"recovery_commitments":{"A":"ca","B":"cb","C":"cc"}})",
       {"A", "B"}, {}, {}, stray("C")},
      {"missing seats in seat order, before any stray", R"({"recovery_commitments":{"0":"c","A":"c"}})",
       {"D", "C"}, {}, {}, missing("D")},
      {"strays in ascending key order", R"({"recovery_commitments":{"Z":"c","A":"c","M":"c"}})",
       {"A"}, {}, {}, stray("M")},
      {"this version's recovery seats A2 and keeps A's commitment", ab, {"A2", "B"}, replaced_a,
       {}, ""},
      {"a recorded recovery seats A2", ab, {"A2", "B"},
       {}, R"({"change_envelope":)" + replaced_a + R"(,"quorum_signatures":[]})", ""},
      {"a recorded change of another kind does not", ab, {"A2", "B"}, {},
       R"({"change_envelope":{"kind":"fenra.accord_roster_change.v1","new_holder_key_id":"A2"}})",
       missing("A2")},
      {"a recovery of other seats covers nothing here", ab, {"A2", "B"}, replaced_x, {},
       missing("A2")},
      {"commitments that are not an object", R"({"recovery_commitments":["A","B"]})", {"A", "B"},
       {}, {}, missing("A")},
      {"a commitment that is not a text voids them all",
       R"({"recovery_commitments":{"A":"ca","B":7}})", {"A", "B"}, {}, {}, missing("A")},
      {"no commitments member, no seats", R"({"other":1})", {}, {}, {}, ""},
      {"key ids compare exactly", ab, {"a", "B"}, {}, {}, missing("a")},
  };
  for (const Case& c : cases) {
    HistoryDirectory directory;
    // The first charter has another digest and commits nothing, so code that took the first row
    // instead of the named one would refuse the accepted cases.
    directory.attestations = {charter("other-digest", R"({"recovery_commitments":{}})"),
                              charter(std::string(kCharter), c.charter_envelope)};
    // The version without authorization comes first, so the search has to go past it to reach the
    // one that matters.
    if (c.recorded_auth) directory.versions = {recorded(std::nullopt), recorded(c.recorded_auth)};
    std::optional<base::json::Value> statement;
    if (c.statement) statement = parse(*c.statement);
    EXPECT_EQ(refusal_of([&] {
                check_accord_recovery_commitments(directory, accord_version(c.seats), statement);
              }),
              c.expected)
        << c.name;
  }
}

TEST(AccordRecoveryCommitments, TheCharterMustBeNamedAndHeldHere) {
  HistoryDirectory directory;
  directory.attestations = {charter("CHARTER-DIGEST-1", R"({"recovery_commitments":{"A":"c"}})")};
  EXPECT_EQ(refusal_of([&] {
              check_accord_recovery_commitments(directory, accord_version({"A"}, ""), std::nullopt);
            }),
            kPrefix + "accord_recovery_commitment_missing: the accord's version names no charter, "
                      "so no holder has a recovery commitment");
  // The refusal follows from the version alone, before the store is asked.
  EXPECT_EQ(directory.reads, 0);

  // A digest that differs only in letter case is another charter.
  const std::string not_held =
      kPrefix + "accord_charter_not_held: the charter charter-digest-1 the version names is not "
                "held here (retryable: it may not have arrived)";
  EXPECT_EQ(refusal_of([&] {
              check_accord_recovery_commitments(directory, accord_version({"A"}), std::nullopt);
            }),
            not_held);
  // Offered again once the charter has arrived, the version passes.
  directory.attestations.push_back(
      charter(std::string(kCharter), R"({"recovery_commitments":{"A":"c"}})"));
  EXPECT_EQ(refusal_of([&] {
              check_accord_recovery_commitments(directory, accord_version({"A"}), std::nullopt);
            }),
            "");

  directory.fail_attestations = true;
  // Not done through refusal_of, which expects the charter token: a store failure must keep its
  // own kind, so that it is not taken for a verdict on the charter.
  try {
    check_accord_recovery_commitments(directory, accord_version({"A"}), std::nullopt);
    FAIL() << "a store failure must propagate";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
  }
}

TEST(AccordRecoveryStatements, OnlyRecordedRecoveriesInHistoryOrder) {
  HistoryDirectory directory;
  // Two of the six qualify. The others lack an authorization, hold a plain string, have another
  // kind, or have the right kind with a trailing space, which shows that the kind is compared
  // exactly.
  directory.versions = {
      recorded(std::nullopt),
      recorded(R"({"change_envelope":{"kind":"fenra.accord_recovery.v1","n":1}})"),
      recorded(R"("not an object")"),
      recorded(R"({"change_envelope":{"kind":"fenra.accord_roster_change.v1"}})"),
      recorded(R"({"change_envelope":{"kind":"fenra.accord_recovery.v1 "}})"),
      recorded(R"({"change_envelope":{"kind":"fenra.accord_recovery.v1","n":2}})"),
  };
  const std::vector<base::json::Value> statements =
      accord::list_accord_recovery_statements(directory, kAccord);
  ASSERT_EQ(statements.size(), 2u);
  // What comes back is the inner change_envelope, not the whole authorization around it; n tells
  // the two apart and shows that the history order is kept.
  EXPECT_EQ(statements[0], parse(R"({"kind":"fenra.accord_recovery.v1","n":1})"));
  EXPECT_EQ(statements[1], parse(R"({"kind":"fenra.accord_recovery.v1","n":2})"));
}

}  // namespace
}  // namespace fenra::federation::family
