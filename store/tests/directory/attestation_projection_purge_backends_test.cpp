// The purge of what was derived from an attestation, on every backend, for a row admitted
// through the gated write: its signed wire index entry goes, the row itself and the entries of
// other kinds stay, a second run finds nothing and succeeds, and the general purge then removes
// the row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using ::testing::IsEmpty;

template <typename Store>
class ProjectionPurges : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    records::KeyRecord record = admissible(alice_.key_id());
    const records::KeyRecord pinned = alice_.record();
    record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
    record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
    put(this->dir(), record);
    put(this->dir(), admissible("bob-key"));
  }

  bool indexed(const records::Attestation& row) const {
    const std::string hash = base::hex_encode(
        crypto::sha256(federation::crossing::testing::bytes_of(codecs::write_attestation(row))));
    return this->dir().lookup_signed_record_by_content_hash("Attestation", hash).has_value();
  }

  Signer alice_{"alice-key", 1};
};
TYPED_TEST_SUITE(ProjectionPurges, AllBackends);

TYPED_TEST(ProjectionPurges, OnlyTheAttestationsOwnIndexEntryGoes) {
  const auto& dir = this->dir();
  const records::Attestation offered =
      signed_scores(this->alice_, "p-1", "bob-key", microsecond_now());
  ASSERT_EQ(dir.put_attestation(records::SignedAttestation{offered}),
            records::AttestationOutcome::Inserted);
  const records::Attestation stored = *dir.get_attestation("p-1");
  ASSERT_TRUE(this->indexed(stored));
  const std::vector<std::string> keys = dir.list_wire_hashes_since("Key", std::nullopt, 100);
  ASSERT_FALSE(keys.empty());

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    dir.purge_attestation_projections("p-1");
    EXPECT_FALSE(this->indexed(stored));
    EXPECT_THAT(dir.list_wire_hashes_since("Attestation", std::nullopt, 100), IsEmpty());
    EXPECT_EQ(dir.list_wire_hashes_since("Key", std::nullopt, 100), keys);
    EXPECT_EQ(dir.get_attestation("p-1"), stored);
  }

  EXPECT_TRUE(dir.purge_attestation_v31("p-1"));
  EXPECT_EQ(dir.get_attestation("p-1"), std::nullopt);
  EXPECT_FALSE(dir.purge_attestation_v31("p-1"));
}

}  // namespace
}  // namespace fenra::store::test
