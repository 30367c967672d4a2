// Re-seals on every backend: the instants may change only by the cut to whole milliseconds (an
// expiry may be neither added nor dropped), a change of what the row claims is refused before
// its new seal is looked at, and a local row that was never sealed is re-stamped without a
// verification and gets no signed wire index entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using federation::crossing::testing::bytes_of;
using records::Attestation;
using records::AttestationOutcome;
using records::FederationError;
using ::testing::HasSubstr;

base::Instant cut_to_millis(base::Instant instant) {
  instant.nanos -= instant.nanos % 1'000'000;
  return instant;
}

Object trust_dimension() {
  Object extra;
  extra.push_back("dimension", Value("trust:x:v1"));
  return extra;
}

template <typename Store>
class ResealOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_}) {
      records::KeyRecord record = admissible(signer->key_id());
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    // Asserted now, with digits below the millisecond that a re-seal must cut away.
    now_ = microsecond_now();
    now_.nanos = now_.nanos / 1'000'000 * 1'000'000 + 456'000;
    expiry_ = now_;
    expiry_.seconds += 86'400;
    expiry_.nanos = 654'321'000;
  }

  // A row by alice about bob admitted through the gated write, as the store holds it.
  Attestation admitted(std::string id, std::optional<base::Instant> expires,
                       std::vector<std::string> subjects = {}) const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attested_key_id = bob_.key_id();
    row.attestation_type = "scores";
    row.asserted_at = now_;
    row.expires_at = expires;
    row.subject_key_ids = std::move(subjects);
    row = signed_as(alice_, std::move(row), trust_dimension());
    EXPECT_EQ(this->dir().put_attestation(records::SignedAttestation{row}),
              AttestationOutcome::Inserted);
    return *this->dir().get_attestation(row.attestation_id);
  }

  // `stored` re-sealed by `signer` with the instants given: the envelope is made again around
  // them and signed afresh.
  static Attestation offer(const Signer& signer, Attestation stored, base::Instant asserted_at,
                           std::optional<base::Instant> expires_at) {
    stored.asserted_at = asserted_at;
    stored.expires_at = expires_at;
    Attestation row = signed_as(signer, std::move(stored), trust_dimension());
    // The member order a store keeps at rest; the seal is over the canonical bytes either way.
    records::ensure_storage_stable_envelope(row.attestation_envelope);
    return row;
  }

  bool indexed(const Attestation& row) const {
    const std::string hash =
        base::hex_encode(crypto::sha256(bytes_of(codecs::write_attestation(row))));
    return this->dir().lookup_signed_record_by_content_hash("Attestation", hash).has_value();
  }

  Signer alice_{"alice-key", 1};
  Signer bob_{"bob-key", 2};
  base::Instant now_;
  base::Instant expiry_;
};
TYPED_TEST_SUITE(ResealOnBackends, AllBackends);

TYPED_TEST(ResealOnBackends, InstantsMayOnlyBeCutToTheMillisecond) {
  const Attestation expiring = this->admitted("r-exp", this->expiry_);
  const Attestation open = this->admitted("r-open", std::nullopt);
  const base::Instant asserted = cut_to_millis(this->now_);
  const base::Instant expiry = cut_to_millis(this->expiry_);
  const Signer& alice = this->alice_;
  struct Case {
    const char* name;
    const Attestation& stored;
    Attestation offer;
    std::string refusal;  // the start of the text after the row's id
  };
  const std::vector<Case> cases = {
      {"asserted_at kept to the microsecond", expiring,
       this->offer(alice, expiring, this->now_, expiry), "`asserted_at` moved from "},
      {"expires_at kept to the microsecond", expiring,
       this->offer(alice, expiring, asserted, this->expiry_),
       "`expires_at` moved from Some(" + base::format_rfc3339(this->expiry_) + ") to Some(" +
           base::format_rfc3339(this->expiry_) + ") \u2014 a v31 re-seal changes the SEAL"},
      {"expires_at dropped", expiring, this->offer(alice, expiring, asserted, std::nullopt),
       "`expires_at` moved from Some(" + base::format_rfc3339(this->expiry_) + ") to None \u2014 "},
      {"expires_at added", open, this->offer(alice, open, asserted, expiry),
       "`expires_at` moved from None to Some(" + base::format_rfc3339(expiry) + ") \u2014 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        refusal_of([&] { (void)this->dir().reseal_attestation_v31(c.offer); });
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_THAT(error.what(),
                HasSubstr("reseal of attestation " + c.stored.attestation_id + ": " + c.refusal));
    EXPECT_THAT(error.what(), HasSubstr("(FENRAPersist#656)"));
    EXPECT_EQ(this->dir().get_attestation(c.stored.attestation_id), c.stored);
  }

  // Both instants cut: taken, with the new seal.
  const Attestation cut = this->offer(alice, expiring, asserted, expiry);
  EXPECT_TRUE(this->dir().reseal_attestation_v31(cut));
  const std::optional<Attestation> held = this->dir().get_attestation("r-exp");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->asserted_at, asserted);
  EXPECT_EQ(held->expires_at, expiry);
  EXPECT_EQ(held->scrub_signature_classical, cut.scrub_signature_classical);
  EXPECT_EQ(this->dir().get_attestation("r-open"), open);
}

// The meaning check runs first: each offer below also carries a seal that cannot verify, and the
// refusal names the changed column, not the seal.
TYPED_TEST(ResealOnBackends, AChangedMeaningIsRefusedBeforeTheSealIsChecked) {
  const Attestation stored = this->admitted("r-m", std::nullopt, {"carol-key", "dave-key"});
  const Attestation good =
      this->offer(this->alice_, stored, cut_to_millis(this->now_), std::nullopt);
  const std::string tail =
      " \u2014 a v31 re-seal changes the SEAL, never the row's meaning or its placement "
      "(FENRAPersist#650)";
  struct Case {
    const char* name;
    std::function<void(Attestation&)> change;
    std::string text;  // the whole refusal; empty: the seal's own refusal
  };
  const std::vector<Case> cases = {
      {"a weight where none was", [](Attestation& r) { r.weight = 1.0; },
       "invalid argument: reseal of attestation r-m: `weight` Some(1.0) diverges from the stored "
       "None" +
           tail},
      {"subjects reordered",
       [](Attestation& r) {
         r.subject_key_ids = {"dave-key", "carol-key"};
       },
       "invalid argument: reseal of attestation r-m: `subject_key_ids` [\"dave-key\", "
       "\"carol-key\"] diverges from the stored [\"carol-key\", \"dave-key\"]" +
           tail},
      {"the seal alone", [](Attestation&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attestation offer = good;
    c.change(offer);
    offer.scrub_signature_classical = base::base64_encode(std::vector<std::uint8_t>(64, 7));
    const FederationError error =
        refusal_of([&] { (void)this->dir().reseal_attestation_v31(offer); });
    if (c.text.empty()) {
      EXPECT_THAT(std::string(error.what()), ::testing::Not(HasSubstr("diverges")));
    } else {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    EXPECT_EQ(this->dir().get_attestation("r-m"), stored);
  }
}

// A row stored before its seal was made carries the empty sentinel, which only the local tier
// holds; re-sealing it with the sentinel again verifies nothing and rewrites the row, and, the
// row being local, no signed wire index entry is made for it.
TYPED_TEST(ResealOnBackends, AnUnsealedLocalRowIsRestampedWithoutAVerification) {
  Attestation row;
  row.attestation_id = "u-local";
  row.attested_key_id = this->bob_.key_id();
  row.attestation_type = "scores";
  row.asserted_at = cut_to_millis(this->now_);
  row.subject_key_ids = {"carol-key"};
  row = signed_as(this->alice_, std::move(row), trust_dimension());
  records::ensure_storage_stable_envelope(row.attestation_envelope);
  row.tier = "local";
  row.scrub_signature_classical.clear();
  row.scrub_signature_pqc.reset();
  row.persist_row_hash = "h-local";
  lay(this->store_, row);
  const Attestation stored = *this->dir().get_attestation(row.attestation_id);

  EXPECT_TRUE(this->dir().reseal_attestation_v31(stored));

  Attestation expected = stored;
  expected.pqc_completed_at.reset();
  expected.persist_row_hash.clear();
  expected.persist_row_hash = codecs::attestation_row_hash(expected);
  const std::optional<Attestation> held = this->dir().get_attestation(row.attestation_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, expected);
  EXPECT_NE(held->persist_row_hash, "h-local");
  EXPECT_THAT(this->store_.subject_keys(row.attestation_id),
              ::testing::ElementsAre("bob-key", "carol-key"));
  EXPECT_FALSE(this->indexed(*held));

  // A seal that does not verify is refused, and the row stays as re-stamped.
  Attestation forged = stored;
  forged.scrub_signature_classical = base::base64_encode(std::vector<std::uint8_t>(64, 7));
  const FederationError error =
      refusal_of([&] { (void)this->dir().reseal_attestation_v31(forged); });
  EXPECT_THAT(std::string(error.what()), ::testing::Not(HasSubstr("diverges")));
  EXPECT_EQ(this->dir().get_attestation(row.attestation_id), held);
}

}  // namespace
}  // namespace fenra::store::test
