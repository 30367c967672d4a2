/*
 * Drives verify_accord_recovery with offered family versions and compares its answer as one
 * string: the key it seats, not a recovery, or the exact text of the refusal. Each version comes
 * from AccordFixture, which edits the statement and family first, then hashes and signs them; a
 * test that needs a stale signature or a changed directory makes its change after that. The
 * refusal table breaks a valid recovery in one way per row and expects that rule's code. The last
 * test puts recorded seatings in the directory's version list to decide which commitment the
 * recovery key has to reproduce.
 */
#include "fenra/federation/accord/accord_recovery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/family/family_test_support.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::accord {
namespace {

using family::testing::AccordFixture;
using family::testing::Signer;
using records::FederationError;

// The code of a refusal, "" when admitted.
std::string outcome(const AccordFixture& f, const records::SignedFamily& version) {
  // Three results fold into one string: a returned key id reads as seats followed by the id, an
  // empty optional as not a recovery, and a FederationError as its full message. Another exception
  // type isn't caught here, so it fails the test instead of passing for a refusal.
  try {
    const std::optional<std::string> seated = verify_accord_recovery(f.directory, version);
    return seated ? "seats " + *seated : "not a recovery";
  } catch (const FederationError& error) {
    return error.what();
  }
}

// The refusals expected below start with this text. It can occur twice in one message: when the
// recovery key has no ML-DSA-65 half, the inner refusal, prefix included, is quoted after the
// key_mismatch code.
const std::string kRefused = "root charter admission refused: ";

// The positive path: the unedited version passes every rule, so each row of the refusal table
// below can be put down to its own change.
TEST(AccordRecovery, AnAdmittedRecoverySeatsTheNewKey) {
  AccordFixture f;
  EXPECT_EQ(outcome(f, f.recovery_version()), "seats A2");
  // A statement with its members in another order signs and verifies the same.
  records::SignedFamily reordered = f.recovery_version();
  // The proof's signature stays the one made over the first order, and the family signature covers
  // only the family, so nothing is signed again after the reversal.
  base::json::Object members = reordered.supersede_proof->change_envelope.as_object();
  base::json::Object reversed;
  for (auto it = members.members().rbegin(); it != members.members().rend(); ++it) {
    reversed.set(it->first, it->second);
  }
  reordered.supersede_proof->change_envelope = base::json::Value(std::move(reversed));
  EXPECT_EQ(outcome(f, reordered), "seats A2");
  // The new seat may carry its own joined_at; nothing else of it may change.
  EXPECT_EQ(outcome(f, f.recovery_version([](base::json::Object&, records::Family& fam) {
              fam.members[0].joined_at = base::parse_rfc3339("2026-05-05T00:00:00Z");
            })),
            "seats A2");
}

// An empty answer means the version is left to other rules, while a refusal would reject it. The
// family id and the statement's kind have to match exactly for the recovery rules to apply.
TEST(AccordRecovery, WhatIsNotARecoveryIsAnsweredWithoutAnyRead) {
  AccordFixture f;
  std::vector<records::SignedFamily> cases;
  records::SignedFamily other = f.recovery_version();
  // Differs from the accord's id in letter case only, so the id is compared case-sensitively. The
  // family signature is now stale, yet the answer is still not a recovery, because no signature is
  // checked for a version of another family.
  other.family.family_key_id = "Duduzavo-Dizivo";
  cases.push_back(other);
  records::SignedFamily no_proof = f.recovery_version();
  // Without a proof there is no statement whose kind could be read, and that has to be answered
  // without an error.
  no_proof.supersede_proof.reset();
  cases.push_back(no_proof);
  cases.push_back(f.recovery_version([](base::json::Object& s, records::Family&) {
    s.set("kind", base::json::Value("fenra.accord_recovery.v2"));
  }));
  // A kind that is a number counts as another kind and doesn't raise a type error; a statement
  // without a kind gets the same answer.
  cases.push_back(f.recovery_version(
      [](base::json::Object& s, records::Family&) { s.set("kind", base::json::Value(1)); }));
  cases.push_back(
      f.recovery_version([](base::json::Object& s, records::Family&) { s.erase("kind"); }));
  // One directory serves all five cases, and building versions doesn't call its accessors, so the
  // empty call log checked after the loop covers every one of them.
  for (const records::SignedFamily& version : cases) {
    EXPECT_EQ(outcome(f, version), "not a recovery");
  }
  EXPECT_TRUE(f.directory.calls.empty());
}

TEST(AccordRecovery, EachRuleRefusesWithItsCode) {
  using Edit = std::function<void(base::json::Object&, records::Family&)>;
  using Setup = std::function<void(AccordFixture&, records::SignedFamily&)>;
  // The two hooks act at different times. edit runs before hashing and signing, so its change is
  // consistently signed and only the targeted rule can object; setup runs on the finished version
  // and the directory, so it can make signatures stale or remove records. Either may be left
  // empty.
  struct Case {
    std::string name;
    Edit edit;
    Setup setup;
    std::string expected;
  };
  // Built from the same id and number as the fixture's recovery signer, so it equals the
  // commitment the charter holds for A.
  const std::string spent_commitment = family::testing::commitment_of(Signer("R", 0x14));
  const std::string kUnbound =
      kRefused + "accord_recovery_statement_unbound: the statement must name this family, the "
                 "held head it replaces and the offered version's content hash, and the version "
                 "must name the held head";
  const std::string kChangesMore =
      kRefused + "accord_recovery_changes_more_than_its_seat: a recovery swaps the holder's own "
                 "seat and changes nothing else (VR 4.2.6)";
  const std::string kMalformed =
      kRefused + "accord_recovery_next_commitment_malformed: the new key's recovery commitment "
                 "is not 64 lowercase hex";
  // A refusal names one rule only, so the order of the checks matters where a change breaks
  // several. Swapping the two seats, for instance, leaves A2 seated and the hash bound, so it gets
  // as far as the rule that the new key takes the old one's position.
  const std::vector<Case> cases = {
      {"no held accord", {}, [](AccordFixture& f, auto&) { f.directory.families.clear(); },
       kRefused + "accord_recovery_no_held_accord: duduzavo-dizivo"},
      {"the version does not name the held head",
       [](auto&, records::Family& fam) { fam.prev_head_digest = "other"; }, {},
       kRefused + "accord_recovery_statement_unbound: the statement must name this family, the "
                  "held head it replaces and the offered version's content hash, and the "
                  "version must name the held head"},
      {"the statement names another head while the version names the held one",
       [](base::json::Object& s, auto&) {
         // The version's own prev_head_digest still names the held head, so this shows that the
         // statement's copy is compared separately.
         s.set("prior_persist_row_hash", base::json::Value("other"));
       },
       {}, kUnbound},
      {"the statement names another family",
       [](base::json::Object& s, auto&) { s.set("family_key_id", base::json::Value("fam-x")); },
       {}, kUnbound},
      {"the proof replaces another head",
       {}, [](AccordFixture&, records::SignedFamily& v) {
         // The proof's own prior hash lies outside the signed statement. Changing it leaves both
         // signatures intact, so only the binding rule can catch it.
         v.supersede_proof->prior_persist_row_hash = "other";
       },
       kUnbound},
      {"next hash is the version's stored hash, not the computed one",
       [](base::json::Object& s, records::Family& fam) {
         // Here the family and the statement agree on the hash stored, and the version is still
         // refused: the content hash is computed from the family and the stored field isn't
         // believed. Because the edit sets the next hash itself, the fixture doesn't fill in the
         // computed one.
         fam.persist_row_hash = "stored";
         s.set("next_persist_row_hash", base::json::Value("stored"));
       },
       {}, kUnbound},
      {"next hash is not the computed one",
       [](base::json::Object& s, auto&) { s.set("next_persist_row_hash", base::json::Value("x")); },
       {}, kRefused + "accord_recovery_statement_unbound: the statement must name this family, "
                      "the held head it replaces and the offered version's content hash, and "
                      "the version must name the held head"},
      {"old holder holds no seat",
       [](base::json::Object& s, auto&) { s.set("old_holder_key_id", base::json::Value("Q")); }, {},
       kRefused + "accord_recovery_not_a_holder: Q holds no seat"},
      {"new holder already seated",
       [](base::json::Object& s, records::Family& fam) {
         // The family's first seat is renamed as well, so statement and family agree. The refusal
         // then comes from B being seated already and not from a mismatch between the two.
         s.set("new_holder_key_id", base::json::Value("B"));
         fam.members[0].key_id = "B";
       },
       {}, kRefused + "accord_recovery_seat_taken: B already holds a seat"},
      {"empty new holder",
       [](base::json::Object& s, auto&) { s.set("new_holder_key_id", base::json::Value(1)); }, {},
       kRefused + "accord_recovery_seat_taken:  already holds a seat"},
      {"new key is not an accord holder", {},
       [](AccordFixture& f, auto&) { f.directory.keys["A2"].roles.clear(); },
       kRefused + "accord_recovery_not_a_holder_key: A2 is not an accord_holder key record (VR "
                  "4.2.6)"},
      {"the role changes too",
       [](auto&, records::Family& fam) { fam.members[0].role = "founder"; }, {},
       kRefused + "accord_recovery_changes_more_than_its_seat: a recovery swaps the holder's own "
                  "seat and changes nothing else (VR 4.2.6)"},
      {"the new key sits at another position",
       [](auto&, records::Family& fam) { std::swap(fam.members[0], fam.members[1]); }, {},
       kRefused + "accord_recovery_changes_more_than_its_seat: a recovery swaps the holder's own "
                  "seat and changes nothing else (VR 4.2.6)"},
      {"a member is added",
       [](auto&, records::Family& fam) { fam.members.push_back(family::testing::seat("C")); }, {},
       kChangesMore},
      {"a member is removed", [](auto&, records::Family& fam) { fam.members.pop_back(); }, {},
       kChangesMore},
      {"the name changes", [](auto&, records::Family& fam) { fam.family_name = "Another"; }, {},
       kChangesMore},
      {"signed by the old holder", {},
       [](AccordFixture& f, records::SignedFamily& v) { family::testing::sign_as(v, f.a); },
       kRefused + "accord_recovery_record_not_signed_by_new_key: the version is signed by A, not "
                  "A2"},
      {"63 hex characters",
       [](base::json::Object& s, auto&) {
         // The letter e is a valid lowercase hex digit, so only the length is wrong: 63 here and
         // 65 in the next row, one on each side of the required 64.
         s.set("next_recovery_commitment", base::json::Value(std::string(63, 'e')));
       },
       {}, kMalformed},
      {"65 hex characters",
       [](base::json::Object& s, auto&) {
         s.set("next_recovery_commitment", base::json::Value(std::string(65, 'e')));
       },
       {}, kMalformed},
      {"a statement value changed after signing", {},
       [](AccordFixture&, records::SignedFamily& v) {
         // No rule looks at a note member, so the statement still says everything it must, and
         // only the recovery key's signature, made over the statement without the note, no longer
         // fits. The expected text stops at the code because the rest comes from the signature
         // check.
         base::json::Object statement = v.supersede_proof->change_envelope.as_object();
         statement.set("note", base::json::Value("added later"));
         v.supersede_proof->change_envelope = base::json::Value(std::move(statement));
       },
       kRefused + "accord_recovery_signature: "},
      {"signed by the recovery key", {},
       [](AccordFixture& f, records::SignedFamily& v) { family::testing::sign_as(v, f.recovery); },
       kRefused + "accord_recovery_record_not_signed_by_new_key: the version is signed by R, not "
                  "A2"},
      {"upper-case next commitment",
       [](base::json::Object& s, auto&) {
         // The length is right at 64 and the digits are hex, so only the upper case is at fault.
         s.set("next_recovery_commitment", base::json::Value(std::string(64, 'E')));
       },
       {}, kRefused + "accord_recovery_next_commitment_malformed: the new key's recovery "
                      "commitment is not 64 lowercase hex"},
      {"no commitment in force", {},
       [](AccordFixture& f, auto&) {
         // The new charter row keeps the digest the held family names, so a charter is still
         // found, but it commits B alone. Without the clear, the first row would still supply A's
         // commitment.
         f.directory.attestations.clear();
         f.add_charter("charter-1", R"({"B":"cb"})");
       },
       kRefused + "accord_recovery_commitment_missing: no recovery commitment is in force for A"},
      {"recovery key not registered", {},
       [](AccordFixture& f, auto&) { f.directory.keys.erase("R"); },
       kRefused + "accord_recovery_key_unregistered: recovery key R is not registered"},
      {"recovery key id with other keys", {},
       [](AccordFixture& f, auto&) { f.directory.keys["R"] = Signer("R", 0x44).record(); },
       kRefused + "accord_recovery_key_mismatch: the stored keys of R do not reproduce A's "
                  "recovery commitment (an id that matches with other keys is not the committed "
                  "key)"},
      {"recovery key without its ML-DSA-65 half", {},
       [](AccordFixture& f, auto&) { f.directory.keys["R"].pubkey_ml_dsa_65_base64.reset(); },
       kRefused + "accord_recovery_key_mismatch: root charter admission refused: key R carries "
                  "no ML-DSA-65 public key, so it cannot be committed to: a commitment binds both "
                  "halves of the hybrid key (VR 3.2 T3)"},
      {"next commitment repeats the spent one",
       [spent_commitment](base::json::Object& s, auto&) {
         // The commitment is well formed, so it passes the hex rule and is refused only for being
         // equal to the one this recovery uses up.
         s.set("next_recovery_commitment", base::json::Value(spent_commitment));
       },
       {}, kRefused + "accord_recovery_next_commitment_not_fresh: the new key's recovery "
                      "commitment repeats the spent one"},
      {"recovery key already rotated another seat", {},
       [](AccordFixture& f, auto&) {
         // The earlier seating moved X to Y, neither of them in the offered family. The recovery
         // key is spent by its id alone, whichever seat it rotated, and since the entry doesn't
         // seat A, the charter's commitment for A stays in force.
         records::GroupVersion earlier;
         earlier.authorization = base::json::parse(
             R"({"change_envelope":{"kind":"fenra.accord_recovery.v1","old_holder_key_id":"X",)"
             R"("new_holder_key_id":"Y","recovery_key_id":"R"}})");
         f.directory.versions.push_back(earlier);
       },
       kRefused + "accord_recovery_key_spent: R already rotated a seat"},
      {"two signatures", {},
       [](AccordFixture& f, records::SignedFamily& v) {
         // The first signature is still the recovery key's valid one; the number of signatures
         // alone is refused.
         v.supersede_proof->quorum_signatures.push_back(
             family::testing::share_of(f.a, v.supersede_proof->change_envelope));
       },
       kRefused + "accord_recovery_signature: a recovery carries exactly one signature: the "
                  "recovery key's"},
      {"signed by another key", {},
       [](AccordFixture& f, records::SignedFamily& v) {
         // There is exactly one signature and it fits the statement, so the count passes and the
         // refusal rests on the signer's id.
         v.supersede_proof->quorum_signatures = {
             family::testing::share_of(f.a, v.supersede_proof->change_envelope)};
       },
       kRefused + "accord_recovery_signature: signed by A, not the recovery key"},
      {"the recovery key's signature without its post-quantum half", {},
       [](AccordFixture&, records::SignedFamily& v) {
         // The signer's id and the classical half stay in place. The verifier's own message
         // follows the code, since a hybrid signature needs both halves.
         v.supersede_proof->quorum_signatures[0].mldsa65_signature_base64.reset();
       },
       kRefused + "accord_recovery_signature: PQC signature without pubkey (or vice versa) "
                  "\u2014 both required"},
  };
  // Each row gets a new fixture, so a setup that clears families or erases keys can't affect the
  // rows after it.
  for (const Case& c : cases) {
    AccordFixture f;
    records::SignedFamily version = f.recovery_version(c.edit);
    // Rows without a setup hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.setup) c.setup(f, version);
    const std::string got = outcome(f, version);
    // A signature check's own text follows a code that ends in ": ".
    if (c.expected.ends_with(": ")) {
      // The size comparison requires some reason after the code; a bare code would pass the prefix
      // test alone.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size())
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Two sources can commit A to a recovery key: the charter, and the statement of the recovery that
// seated A. These cases make them disagree, and the recorded seating wins both when it admits R
// and when it refuses R.
TEST(AccordRecovery, TheNewestRecordedSeatingDecidesTheCommitmentInForce) {
  // A was seated by a recovery committing C1 to R, later than the charter's other commitment:
  // R must reproduce C1, whatever the charter says.
  AccordFixture f;
  // The charter now commits A to 64 letters c, which R can't reproduce, so the admission below can
  // only rest on the recorded seating.
  f.directory.attestations.clear();
  f.add_charter("charter-1", R"({"A":")" + std::string(64, 'c') + R"(","B":"cb"})");
  records::GroupVersion seating;
  // The recorded recovery used R0, not R. Had it named R, that key would count as spent and the
  // recovery would be refused for that reason.
  seating.authorization = base::json::parse(
      R"({"change_envelope":{"kind":"fenra.accord_recovery.v1","new_holder_key_id":"A",)"
      R"("recovery_key_id":"R0","next_recovery_commitment":")" +
      family::testing::commitment_of(f.recovery) + R"("}})");
  f.directory.versions.push_back(seating);
  EXPECT_EQ(outcome(f, f.recovery_version()), "seats A2");

  // With the history naming another commitment for A, the charter's matching one is ignored.
  AccordFixture g;
  records::GroupVersion other = seating;
  other.authorization = base::json::parse(
      R"({"change_envelope":{"kind":"fenra.accord_recovery.v1","new_holder_key_id":"A",)"
      R"("recovery_key_id":"R0","next_recovery_commitment":")" + std::string(64, 'd') + R"("}})");
  // This fixture keeps its original charter, which does commit A to R, so the mismatch shows that
  // there is no fallback to the charter once a seating is recorded.
  g.directory.versions.push_back(other);
  EXPECT_EQ(outcome(g, g.recovery_version()),
            kRefused + "accord_recovery_key_mismatch: the stored keys of R do not reproduce A's "
                       "recovery commitment (an id that matches with other keys is not the "
                       "committed key)");
  // Of two recoveries that seated A, the newer one's commitment is in force.
  g.directory.versions.push_back(seating);
  // The list runs from oldest to newest. It now holds the d commitment and then R's, so R's
  // decides; the next push puts the d commitment last again and the answer turns back to a
  // mismatch.
  EXPECT_EQ(outcome(g, g.recovery_version()), "seats A2");
  g.directory.versions.push_back(other);
  EXPECT_EQ(outcome(g, g.recovery_version()),
            kRefused + "accord_recovery_key_mismatch: the stored keys of R do not reproduce A's "
                       "recovery commitment (an id that matches with other keys is not the "
                       "committed key)");
}

}  // namespace
}  // namespace fenra::federation::accord
