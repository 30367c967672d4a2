// The admission of lineage-head co-signatures on every backend, through put_lineage_head_cosign
// with a witness's real hybrid key: each refusal in its turn, a head this node does not hold
// kept as evidence, a family head admitted once and then unchanged, and a refused co-signature
// leaving nothing stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/federation/lineage/cosign_admission.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::LineageCosignOutcome;
using records::LineageCosignRefusal;
using records::LineageHeadCosign;

// Has to equal the founded_at that family() gives, since admission compares a co-signature's
// instant with that of the held head; one second more is already a mismatch.
constexpr const char* kHeadAt = "2026-01-31T12:00:00Z";

// Wraps a reason in the outcome variant, so that a table can compare whole outcomes with
// EXPECT_EQ.
LineageCosignOutcome refused(LineageCosignRefusal reason) {
  return records::Refused<LineageCosignRefusal>{reason};
}

// Registers three keys and a one-member family, and makes co-signatures that are properly signed
// unless a case alters them. The fourth signer stays out of the directory on purpose, to be the
// unregistered witness.
template <typename Store>
class CosignAdmission : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The three types set the refusals apart: "steward, witness" shows that the type may be one
    // entry of a list, "Witness" that letter case counts, and the family member has the plain
    // "witness" type so that membership is the reason it is refused.
    records::KeyRecord witness = witness_.record();
    witness.identity_type = "steward, witness";
    put(this->dir(), witness);
    records::KeyRecord plain = member_.record();
    plain.identity_type = "witness";
    put(this->dir(), plain);
    records::KeyRecord capital = capital_.record();
    capital.identity_type = "Witness";
    put(this->dir(), capital);
    this->dir().put_family_local(family("fam", {member(member_.key_id())}));
    // The head to sign is the hash of the stored family row, so it can be read only after the
    // family is put.
    family_head_ = this->dir().lookup_family("fam")->persist_row_hash;
  }

  // A co-signature by `signer` of `head` in lineage `lineage`, signed over its message.
  LineageHeadCosign cosign(const Signer& signer, std::string lineage, std::string head,
                           std::string signed_at = "2026-02-01T00:00:00Z") const {
    // The default signed_at is twelve hours after the head and inside the key's validity, so a
    // case changes it only to test time. Signing comes last; a field changed afterwards is not
    // covered until resign() is called.
    LineageHeadCosign c;
    c.lineage_key_id = std::move(lineage);
    c.head_digest_sha256_hex = std::move(head);
    c.head_asserted_at = kHeadAt;
    c.signed_at = std::move(signed_at);
    c.witness_key_id = signer.key_id();
    resign(signer, c);
    return c;
  }
  // Replaces both halves of the hybrid signature. The message cannot depend on the old signatures,
  // because a co-signature signed a second time is admitted below.
  static void resign(const Signer& signer, LineageHeadCosign& c) {
    const auto signature = signer.sign(federation::lineage::lineage_cosign_message(c));
    c.signature_classical = signature.classical;
    c.signature_pqc = signature.pqc;
  }

  Signer witness_{"wit-1", 0x31};
  Signer member_{"mem-1", 0x32};
  Signer capital_{"wit-cap", 0x33};
  Signer stranger_{"wit-none", 0x34};
  std::string family_head_;
};
TYPED_TEST_SUITE(CosignAdmission, AllBackends);

// Several offers break more than one rule, and the outcome shows which rule comes first.
TYPED_TEST(CosignAdmission, EachRefusalInItsTurnAndNothingStoredForIt) {
  const std::string other(64, 'c');
  const std::string head = this->family_head_;
  struct Case {
    const char* what;
    LineageHeadCosign cosign;
    LineageCosignOutcome expected;
  };
  auto upper = this->cosign(this->witness_, "fam", std::string(63, 'c') + "C");
  auto short_digest = this->cosign(this->witness_, "fam", std::string(63, 'c'));
  auto empty_prior = this->cosign(this->witness_, "fam", head);
  // Set after signing and not signed again, yet the outcome is malformed and not
  // signature_invalid: the form is judged before the signature.
  empty_prior.prior_head_digest_sha256_hex = "";
  auto bad_instant = this->cosign(this->witness_, "fam", head, "yesterday");
  auto forged = this->cosign(this->witness_, "fam", head);
  // Empties the classical half and leaves the ML-DSA-65 half in place; one good half is not
  // enough.
  forged.signature_classical = "";
  auto mismatch = this->cosign(this->witness_, "fam", head);
  // One second off the held head's instant, then signed again, so that the signature holds and the
  // instant itself is what gets refused.
  mismatch.head_asserted_at = "2026-01-31T12:00:01Z";
  this->resign(this->witness_, mismatch);
  // One second before the head's own instant, which is already outside what admission accepts.
  auto backdated = this->cosign(this->witness_, "fam", head, "2026-01-31T11:59:59Z");
  auto ahead = this->cosign(this->witness_, "nowhere", other, "2999-01-01T00:00:00Z");
  // The 2025-12-31 offer also predates the head but answers witness_not_valid_at, so the key's
  // validity is judged before the skew. The far-future one names an unknown lineage and is refused
  // for skew instead of being held.
  const std::vector<Case> cases = {
      {"upper-case digest", upper, refused(LineageCosignRefusal::malformed)},
      {"63-character digest", short_digest, refused(LineageCosignRefusal::malformed)},
      {"empty prior", empty_prior, refused(LineageCosignRefusal::malformed)},
      {"unreadable instant", bad_instant, refused(LineageCosignRefusal::malformed)},
      {"unregistered", this->cosign(this->stranger_, "fam", head),
       refused(LineageCosignRefusal::witness_not_registered)},
      {"no witness type", this->cosign(this->capital_, "fam", head),
       refused(LineageCosignRefusal::witness_not_witness_type)},
      {"before the key's validity", this->cosign(this->witness_, "fam", head, "2025-12-31T00:00:00Z"),
       refused(LineageCosignRefusal::witness_not_valid_at)},
      {"a family member witnessing", this->cosign(this->member_, "fam", head),
       refused(LineageCosignRefusal::witness_is_founder)},
      {"an empty classical signature", forged, refused(LineageCosignRefusal::signature_invalid)},
      {"signed before the head", backdated, refused(LineageCosignRefusal::skew)},
      {"too far ahead", ahead, refused(LineageCosignRefusal::skew)},
      {"another instant for the head", mismatch,
       refused(LineageCosignRefusal::head_instant_mismatch)},
  };
  // Refusals come back as values, not exceptions, so one loop runs the whole table against a
  // single directory.
  for (const Case& c : cases) {
    EXPECT_EQ(this->dir().put_lineage_head_cosign(c.cosign), c.expected) << c.what;
  }
  EXPECT_TRUE(this->dir().list_lineage_head_cosigns_for("fam").empty());
  // Looked at as well because a lineage unknown here can still get rows: the next case has one
  // held under this name.
  EXPECT_TRUE(this->dir().list_lineage_head_cosigns_for("nowhere").empty());
}

TYPED_TEST(CosignAdmission, AFamilyHeadOnceThenUnchangedAndAnUnknownHeadHeld) {
  const auto first = this->cosign(this->witness_, "fam", this->family_head_);
  // The first offer is inserted and the identical second one answers Unchanged, so a witness may
  // send its co-signature again without harm.
  EXPECT_EQ(this->dir().put_lineage_head_cosign(first), LineageCosignOutcome{records::Inserted{}});
  EXPECT_EQ(this->dir().put_lineage_head_cosign(first), LineageCosignOutcome{records::Unchanged{}});
  // The same key without its ML-DSA-65 half fails the signature before the store is asked.
  auto halved = first;
  halved.signature_pqc.reset();
  EXPECT_EQ(this->dir().put_lineage_head_cosign(halved),
            refused(LineageCosignRefusal::signature_invalid));
  // The listing equals the first co-signature in full, so the refused half-signed one neither
  // replaced it nor added a row.
  EXPECT_EQ(this->dir().list_lineage_head_cosigns_for("fam"), std::vector<LineageHeadCosign>{first});

  // A renewal naming the head itself as prior is admitted.
  auto renewal = this->cosign(this->witness_, "fam", this->family_head_, "2026-02-02T00:00:00Z");
  renewal.prior_head_digest_sha256_hex = this->family_head_;
  // The prior was set after cosign() had signed, so both signatures are made again over the
  // changed message. The later signed_at makes this a new row, hence Inserted and not Unchanged.
  this->resign(this->witness_, renewal);
  EXPECT_EQ(this->dir().put_lineage_head_cosign(renewal),
            LineageCosignOutcome{records::Inserted{}});

  // Neither a community nor a family: verified and kept as evidence of a head.
  const auto unknown = this->cosign(this->witness_, "nowhere", std::string(64, 'd'));
  // The head is reported as unknown but the co-signature is stored all the same; the repeat below
  // answers Unchanged, which it could not do for a row that had been dropped.
  EXPECT_EQ(this->dir().put_lineage_head_cosign(unknown),
            LineageCosignOutcome{records::HeldForUnknownHead{}});
  EXPECT_EQ(this->dir().put_lineage_head_cosign(unknown),
            LineageCosignOutcome{records::Unchanged{}});
}

}  // namespace
}  // namespace fenra::store::test
