// Third-party trust charters: the rows the rule judges and those it passes, each refusal with
// its kind and text, the accord's recovery commitments, the signatures that count, and a read
// error that is the answer.

#include "fenra/federation/trust_root/trust_charter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"

namespace fenra::federation::trust_root {
namespace {

using crossing::testing::error_of;
using records::Attestation;
using testing::at;
using ::testing::HasSubstr;
using testing::Signer;
using testing::TrustDirectory;

// The expected messages below spell this key out literally, so a new value has to be changed there
// too.
constexpr const char* kAccord = "duduzavo-dizivo";
// The three recovery values are well-formed commitments, 64 lowercase hex digits each, and they
// differ from one another. A charter that uses all three therefore meets both the format rule and
// the rule that holders may not share a recovery key.
const std::string kRecoveryOne(64, 'b');
const std::string kRecoveryTwo(64, 'c');
const std::string kRecoveryThree(64, 'd');

// Fixture with one directory that holds three signers and two families. Both families have the
// same three founders, and both protocols ask for two of them: 2/3 of three is 2, and a majority
// of three is 2. Since charter() signs as holder-1, a row without co-signers stands at 1 of 2 for
// either family.
class TrustCharter : public ::testing::Test {
 protected:
  // The key records go into the directory as well as the rosters, because a signer whose key
  // cannot be read while its signature is verified does not count towards the quorum.
  TrustCharter() : h1_("holder-1", 41), h2_("holder-2", 42), h3_("holder-3", 43) {
    for (const Signer* s : {&h1_, &h2_, &h3_}) dir_.add_key(s->record());
    dir_.add_family(family(kAccord, "quorum:2/3"));
    dir_.add_family(family("fam-key", "majority"));
  }
  // Only the key and the protocol vary; the roster is the same for every family built here, so the
  // accord and fam-key differ in the rules applied to them and not in who may sign.
  records::Family family(std::string key, std::string protocol) const {
    records::Family f;
    f.family_key_id = std::move(key);
    f.consensus_protocol = std::move(protocol);
    for (const Signer* s : {&h1_, &h2_, &h3_})
      f.members.push_back({s->key_id(), at("2026-01-01T00:00:00Z"), std::string("founder")});
    return f;
  }
  // A charter of `about` by holder-1, co-signed by `cosigners`.
  Attestation charter(std::string about, std::string envelope,
                      std::vector<const Signer*> cosigners = {}) const {
    Attestation r = testing::row(h1_, "c-1", "delegates_to", std::move(about), envelope);
    for (const Signer* s : cosigners) {
      // Each co-signer signs the envelope as the finished row carries it, not the string passed
      // in. A test that alters the envelope after this point would leave these signatures over a
      // different statement, and they would stop counting.
      const auto sig = s->sign(r.attestation_envelope);
      r.additional_scrubs.push_back({s->key_id(), sig.classical, sig.pqc, std::nullopt});
    }
    return r;
  }
  // Digest over a key set with one member, the signer's own registered key. Placed in a recovery
  // slot it is a well-formed commitment that collides with a signing key, which is what the last
  // refusal case of the table needs.
  std::string signing_commitment(const Signer& s) const {
    return key_commitment_digest({committed_key_of(s.record())});
  }

  Signer h1_, h2_, h3_;
  TrustDirectory dir_;
};

// An accord charter envelope with `members` after the label, scope and commitment.
std::string accord_envelope(const std::string& recovery) {
  // The recovery argument is spliced in as raw JSON without quotes, so a caller can pass an object
  // or, for the shape check, an array. The pre-rotation commitment is already filled in, which
  // leaves the recovery part as the only thing a case using this envelope can get wrong there.
  return R"({"dimension":"trust:charter:v1","scope":["infra:serve","infra:attest"],)"
         R"("pre_rotation_commitment":")" +
         testing::commitment_of() +
         R"(",)"
         R"("recovery_commitments":)" +
         recovery + "}";
}
// Arguments map by position to holder-1, holder-2 and holder-3. All three are named each time, so
// the case with a missing holder writes its object by hand.
std::string commitments(const std::string& one, const std::string& two, const std::string& three) {
  return R"({"holder-1":")" + one + R"(","holder-2":")" + two + R"(","holder-3":")" + three +
         R"("})";
}

// Each refusing case breaks one requirement and meets the others, so the expected text can only
// come from the rule under test. Keep it that way when adding a case: a row with two defects would
// pin the order of the checks as well.
TEST_F(TrustCharter, EachRuleRefusesWithItsTextAndAWellFormedCharterPasses) {
  // Two reason prefixes split the recovery rules. The first covers a commitment that is absent, of
  // the wrong shape or malformed; the second covers well-formed commitments whose key is shared
  // with another holder or already used for signing.
  const std::string kMissing = "accord_recovery_commitment_missing: ";
  const std::string kApart = "accord_recovery_key_not_apart: ";
  const std::string well_formed =
      accord_envelope(commitments(kRecoveryOne, kRecoveryTwo, kRecoveryThree));
  // The row is a function so that it is built and signed during its own case, under that case's
  // trace, and not while the table is being set up.
  struct Case {
    const char* name;
    std::function<Attestation()> row;
    std::optional<std::string> detail;  // none: admitted
  };
  const std::vector<Case> cases = {
      {"witness_quorum 1, before the family is even looked up",
       [&] {
         // The next case shows that a charter for this same unheld key passes with the value 0. A
         // refusal here therefore proves that the witness rule applies without any family to
         // consult.
         return charter("unheld-key", R"({"dimension":"trust:charter:v1","witness_quorum":1})");
       },
       "charter_witness_quorum_below_majority: `witness_quorum` 1 is not a valid charter value "
       "\u2014 declare 0 (witnessed mode off) or a strict majority of the witness directory, at "
       "least 2 (VR 3.2 T6)"},
      {"a family this node does not hold, not the accord",
       [&] {
         // One signature is enough to pass here: with no family held there is no roster to count
         // against, and the key is not the accord's.
         return charter("unheld-key", R"({"dimension":"trust:charter:v1","witness_quorum":0})");
       },
       std::nullopt},
      {"a held family below its quorum", [&] { return charter("fam-key", testing::charter()); },
       "1 of 2 required distinct holders (roster of fam-key)"},
      {"a co-signer outside the roster does not count",
       [&] {
         // This row carries two signatures, but the outsider is in neither the roster nor the
         // directory, so the count stays at 1 of 2.
         const Signer outsider("outsider", 49);
         return charter("fam-key", testing::charter(), {&outsider});
       },
       "1 of 2 required distinct holders (roster of fam-key)"},
      {"a held family at quorum without a pre-rotation commitment",
       [&] { return charter("fam-key", R"({"dimension":"trust:charter:v1"})", {&h2_}); },
       "family charter for fam-key must carry a well-formed \"pre_rotation_commitment\" (64 "
       "lowercase hex \u2014 sha256 of the pre-committed successor key set); a quorum-rooted "
       "family survives losing a seat, but the seats themselves still rotate"},
      {"a held family at quorum with a malformed commitment",
       [&] { return charter("fam-key", testing::charter(std::string(64, 'A')), {&h2_}); },
       "family charter for fam-key must carry a well-formed \"pre_rotation_commitment\" (64 "
       "lowercase hex \u2014 sha256 of the pre-committed successor key set); a quorum-rooted "
       "family survives losing a seat, but the seats themselves still rotate"},
      {"a well-formed charter of a held family at quorum",
       [&] { return charter("fam-key", testing::charter(), {&h2_}); }, std::nullopt},
      {"the accord signed by one holder", [&] { return charter(kAccord, well_formed); },
       "family_charter_admission: family charter for duduzavo-dizivo is signed by holder-1 "
       "\u2014 the accord's own consensus_protocol 1 of 2 required distinct holders (roster of 3) "
       "makes this root a threshold, not a seat, and a charter below it would hand one holder "
       "the authority that grants everything"},
      {"the accord at threshold without a pre-rotation commitment",
       [&] {
         // The recovery commitments are complete and holder-2 co-signs, so the absent pre-rotation
         // commitment is the only ground for refusal.
         return charter(kAccord,
                        R"({"dimension":"trust:charter:v1","recovery_commitments":)" +
                            commitments(kRecoveryOne, kRecoveryTwo, kRecoveryThree) + "}",
                        {&h2_});
       },
       "family charter for duduzavo-dizivo must carry a well-formed \"pre_rotation_commitment\" "
       "(64 lowercase hex \u2014 sha256 of the pre-committed successor key set); a quorum-rooted "
       "family survives losing a seat, but the seats themselves still rotate"},
      {"the accord without recovery commitments",
       [&] { return charter(kAccord, testing::charter(), {&h2_}); },
       kMissing + "the accord's charter must carry \"recovery_commitments\": an object naming "
                  "each holder's pre-committed recovery key (VR 4.2.6)"},
      {"the accord's recovery commitments not an object",
       [&] { return charter(kAccord, accord_envelope("[\"" + kRecoveryOne + "\"]"), {&h2_}); },
       kMissing + "the accord's charter must carry \"recovery_commitments\": an object naming "
                  "each holder's pre-committed recovery key (VR 4.2.6)"},
      {"a holder without a commitment",
       [&] {
         // holder-2 is left out of the object. An absent entry gets the same text as a malformed
         // one, and the text names the holder concerned.
         return charter(kAccord,
                        accord_envelope(R"({"holder-1":")" + kRecoveryOne + R"(","holder-3":")" +
                                        kRecoveryThree + R"("})"),
                        {&h2_});
       },
       kMissing + "the recovery commitment for holder-2 is not 64 lowercase hex (a sha256 over "
                  "the recovery key, VR 3.2 T3)"},
      {"a commitment in upper-case hex",
       [&] {
         // Right length and valid hex digits, but upper case: the format check does not fold case.
         // The first two holders are well formed, so the message names holder-3.
         return charter(
             kAccord,
             accord_envelope(commitments(kRecoveryOne, kRecoveryTwo, std::string(64, 'D'))),
             {&h2_});
       },
       kMissing + "the recovery commitment for holder-3 is not 64 lowercase hex (a sha256 over "
                  "the recovery key, VR 3.2 T3)"},
      {"a commitment one character short",
       [&] {
         // 63 valid digits, so only the length is wrong.
         return charter(
             kAccord,
             accord_envelope(commitments(kRecoveryOne, std::string(63, 'c'), kRecoveryThree)),
             {&h2_});
       },
       kMissing + "the recovery commitment for holder-2 is not 64 lowercase hex (a sha256 over "
                  "the recovery key, VR 3.2 T3)"},
      {"two holders committing to one recovery key",
       [&] {
         // holder-2 and holder-3 share one value. The message quotes the shared commitment instead
         // of naming the two holders.
         return charter(kAccord,
                        accord_envelope(commitments(kRecoveryOne, kRecoveryTwo, kRecoveryTwo)),
                        {&h2_});
       },
       kApart + "two holders commit to the same recovery key (commitment " + kRecoveryTwo + ")"},
      {"a recovery commitment that is a standing holder's signing key",
       [&] {
         // holder-2's slot holds the digest of holder-1's signing key. It is well formed and
         // unlike the other two commitments, and the refusal shows that a recovery key is compared
         // with the signing keys of other holders, not just with its owner's.
         return charter(
             kAccord,
             accord_envelope(commitments(kRecoveryOne, signing_commitment(h1_), kRecoveryThree)),
             {&h2_});
       },
       kApart + "the recovery commitment for holder-2 is the signing key of standing holder "
                "holder-1; a recovery key is held apart from every signing key"},
      {"a well-formed accord charter signed at the accord's threshold",
       [&] { return charter(kAccord, well_formed, {&h3_}); }, std::nullopt},
      {"a self-issued charter is judged by the root charter rules, not here",
       [&] {
         // holder-1 issues this row about itself. The first case shows that a witness_quorum of 1
         // is refused when this rule judges the row, so passing here proves that a self-issued row
         // is let through before that check.
         Attestation r =
             charter("holder-1", R"({"dimension":"trust:charter:v1","witness_quorum":1})");
         return r;
       },
       std::nullopt},
      {"a conferral row is no charter",
       [&] { return charter(kAccord, R"({"dimension":"trust:confers:v1","witness_quorum":1})"); },
       std::nullopt},
      {"an unlabelled delegation is no charter",
       [&] { return charter(kAccord, R"({"witness_quorum":1})"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attestation row = c.row();
    // Admission has no return value to test: a row passes when nothing is thrown. The early
    // continue also keeps the code below from reading an empty detail.
    if (!c.detail) {
      EXPECT_NO_THROW(admit_trust_charter(dir_, row));
      continue;
    }
    const records::FederationError error = error_of([&] { admit_trust_charter(dir_, row); });
    // Every refusal in the table shares one kind, so only the text tells the rules apart.
    EXPECT_EQ(error.kind_token(), "federation_charter_invalid") << error.what();
    // The whole message is compared, fixed prefix included, so any change of wording in the rule
    // has to be made here too.
    EXPECT_EQ(std::string(error.what()), "root charter admission refused: " + *c.detail);
  }
}

TEST_F(TrustCharter, TheAccordNotHeldCannotBeJudgedWhileAnotherUnheldFamilyPasses) {
  // This directory has no families and no keys, unlike the fixture's own.
  TrustDirectory bare;
  const std::string envelope =
      accord_envelope(commitments(kRecoveryOne, kRecoveryTwo, kRecoveryThree));
  // The envelope is complete and two holders sign, so nothing but the missing family stands in the
  // way. The kind differs from the table's: the charter is not found invalid, it cannot be judged
  // yet.
  const records::FederationError error =
      error_of([&] { admit_trust_charter(bare, charter(kAccord, envelope, {&h2_})); });
  EXPECT_EQ(error.kind_token(), "federation_no_constitutional_root_yet");
  EXPECT_THAT(error.what(),
              HasSubstr("a `trust:charter:v1` naming duduzavo-dizivo cannot be judged: this node "
                        "holds no such family, so the quorum it must carry cannot be re-derived"));
  // The same directory passes a charter for another family it does not hold, even with a single
  // signature. Only the accord turns a missing family into a refusal.
  EXPECT_NO_THROW(admit_trust_charter(bare, charter("fam-key", envelope)));

  // A capsule proxy that does not carry families holds none: the same two answers.
  dir_.failing_read = "lookup_family";
  // The fixture's directory does hold both families, so the answers below come from the failing
  // read alone. An unsupported lookup is taken to mean that the family is not held, whereas the
  // backend failure in the last test is passed on to the caller.
  dir_.failure = records::FederationError::unsupported("lookup_family");
  EXPECT_EQ(
      error_of([&] { admit_trust_charter(dir_, charter(kAccord, envelope, {&h2_})); }).kind_token(),
      "federation_no_constitutional_root_yet");
  EXPECT_NO_THROW(admit_trust_charter(dir_, charter("fam-key", envelope)));
}

TEST_F(TrustCharter, OnlyVerifyingSignaturesOfDistinctHoldersCount) {
  const std::string envelope =
      accord_envelope(commitments(kRecoveryOne, kRecoveryTwo, kRecoveryThree));
  // holder-1 twice, and holder-2's signature over another statement: still one holder.
  Attestation r = charter(kAccord, envelope, {&h1_});
  // A genuine signature by a rostered holder, but over another statement, so it does not verify
  // against this row's envelope. The row ends with three signatures: holder-1 twice, counted once,
  // and this one, not counted.
  const auto other = h2_.sign(base::json::parse(R"({"other":1})"));
  r.additional_scrubs.push_back({"holder-2", other.classical, other.pqc, std::nullopt});
  EXPECT_THAT(error_of([&] { admit_trust_charter(dir_, r); }).what(),
              HasSubstr("1 of 2 required distinct holders (roster of 3)"));

  // The statement form: a local charter's one signature is all that counts.
  const std::vector<records::ScrubSig> one = {
      {"holder-1", r.scrub_signature_classical, r.scrub_signature_pqc, std::nullopt}};
  // In this form the caller hands over the signatures as a list instead of a row with a primary
  // signature and extra scrubs. The same distinct-holder count applies to it.
  EXPECT_THAT(error_of([&] {
                admit_trust_charter(dir_, TrustCharterRow{"delegates_to", "holder-1", kAccord,
                                                          r.attestation_envelope, one});
              }).what(),
              HasSubstr("1 of 2 required distinct holders (roster of 3)"));
  // holder-3 signs the same envelope that holder-1 signed, which makes two distinct verifying
  // holders and meets the accord's threshold of 2.
  const auto sig = h3_.sign(r.attestation_envelope);
  const std::vector<records::ScrubSig> two = {one[0],
                                              {"holder-3", sig.classical, sig.pqc, std::nullopt}};
  EXPECT_NO_THROW(admit_trust_charter(
      dir_, TrustCharterRow{"delegates_to", "holder-1", kAccord, r.attestation_envelope, two}));
}

TEST_F(TrustCharter, ADirectoryErrorIsTheAnswer) {
  // The table admits this same charter when the reads work, so an error here can only come from
  // the read that is made to fail.
  const Attestation r = charter("fam-key", testing::charter(), {&h2_});
  // (A key read that fails while a signature is verified only means that signer does not count.)
  for (const char* read : {"lookup_family", "active_family_members"}) {
    SCOPED_TRACE(read);
    // Only the name of the read is set and the failure itself keeps its default, which surfaces as
    // a backend error. Neither read may be swallowed: taking a failed family lookup for an unheld
    // family would let the charter pass unjudged.
    dir_.failing_read = read;
    EXPECT_EQ(error_of([&] { admit_trust_charter(dir_, r); }).kind_token(), "federation_backend");
  }
}

}  // namespace
}  // namespace fenra::federation::trust_root
