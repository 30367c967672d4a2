// The re-bake door of the genesis delegation rows on every backend: it refuses an id that is not
// baked or presented, and deletes a row only while it has the classified row hash; the
// delegation seeding's insert goes through the ordinary write door.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace genesis = federation::genesis;

const genesis::test::SeedDocuments& documents() {
  static const genesis::test::SeedDocuments docs;
  return docs;
}

template <typename Store>
class GenesisRowsOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  const federation::accord::ScopedAccordSeed seed{documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json()};
  base::Instant now = base::parse_rfc3339("2026-04-05T00:00:00Z");

  // The holders as plain key rows with both halves of their keys, and the accord family.
  void hold_holders_and_family() {
    for (const records::SignedKeyRecord& holder : documents().holders) {
      records::KeyRecord row = admissible(holder.record.key_id);
      row.pubkey_ed25519_base64 = holder.record.pubkey_ed25519_base64;
      row.pubkey_ml_dsa_65_base64 = holder.record.pubkey_ml_dsa_65_base64;
      put(this->dir(), row);
    }
    ASSERT_EQ(genesis::seed_accord_family(this->dir()), std::nullopt);
  }
  static const records::Attestation& baked(std::size_t i) {
    return documents().bundle.attestations[i].attestation;
  }
};
TYPED_TEST_SUITE(GenesisRowsOnEveryBackend, AllBackends);

TYPED_TEST(GenesisRowsOnEveryBackend, PurgeDoorRefusesAnUnbakedIdAndAnswersFalseForNoMatch) {
  try {
    this->dir().purge_genesis_delegation_row_v31("row-1", "hash", std::nullopt);
    ADD_FAILURE() << "purged";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_THAT(error.what(), ::testing::HasSubstr("refusing to purge attestation row-1"));
  }
  EXPECT_FALSE(
      this->dir().purge_genesis_delegation_row_v31("genesis-charter", "hash", std::nullopt));
}

// A row the presented (quorum-verified) bundle names passes the door: it is deleted only while
// it has the classified row hash, and its subject index goes with it.
TYPED_TEST(GenesisRowsOnEveryBackend, PurgeDeletesOnlyByTheClassifiedHash) {
  const auto& dir = this->dir();
  put(dir, admissible("k-a"));
  records::LocalAttestationInput in;
  in.attestation_id = "row-rebaked";
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "mood";
  in.subject_key_ids = {"k-a"};
  dir.attestation_insert_local(in);
  const std::optional<records::Attestation> stored = dir.get_attestation("row-rebaked");
  ASSERT_TRUE(stored);
  records::GenesisBundle presented = documents().bundle;
  presented.attestations.front().attestation.attestation_id = "row-rebaked";
  EXPECT_FALSE(dir.purge_genesis_delegation_row_v31("row-rebaked", "other", presented));
  EXPECT_TRUE(dir.get_attestation("row-rebaked"));
  EXPECT_TRUE(dir.purge_genesis_delegation_row_v31("row-rebaked", stored->persist_row_hash,
                                                   presented));
  EXPECT_FALSE(dir.get_attestation("row-rebaked"));
  EXPECT_TRUE(this->store_.subject_keys("row-rebaked").empty());
}

// A baked row the write door refuses (here the grant to a canonical server this store does not
// hold) is an absent fault naming the refusal; the refused row is not written.
TYPED_TEST(GenesisRowsOnEveryBackend, ARefusedBakedInsertIsAnAbsentFault) {
  const auto& dir = this->dir();
  this->hold_holders_and_family();
  const genesis::LegResult fault = genesis::seed_delegation_rows(dir, this->now);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->fault_class(), genesis::GenesisSeedFault::Class::Absent);
  EXPECT_EQ(fault->leg(), genesis::GenesisLeg::Delegation);
  EXPECT_THAT(fault->detail(),
              ::testing::StartsWith("delegation row genesis-grant:" +
                                    std::string(genesis::test::kServerKeyId) +
                                    " could not be installed: "));
  const auto& why = std::get<genesis::BakeNotAdopted>(*fault->reason());
  EXPECT_EQ(why.why.kind, genesis::NotAdoptedCause::Kind::Refused);
  EXPECT_EQ(why.why.refusal, "federation_invalid_argument");
  EXPECT_FALSE(why.held_root_in_force);
  EXPECT_FALSE(dir.get_attestation("genesis-grant:" + std::string(genesis::test::kServerKeyId)));
}

// Every attestation write is held to the reserved ids: a federation-tier row under a baked id
// by a key that is not a seated accord holder is refused before anything is stored.
TYPED_TEST(GenesisRowsOnEveryBackend, AnOrdinaryWriteCannotTakeABakedId) {
  const auto& dir = this->dir();
  put(dir, admissible("k-a"));
  records::Attestation row = this->baked(2);
  row.attesting_key_id = "k-a";
  try {
    dir.put_attestation(records::SignedAttestation{row});
    ADD_FAILURE() << "admitted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_genesis_attestation_reserved");
    EXPECT_THAT(error.what(), ::testing::HasSubstr("this one's attesting_key_id is not a seated "
                                                   "accord holder"));
  }
  EXPECT_FALSE(dir.get_attestation("genesis-lifecycle"));
}

}  // namespace
}  // namespace fenra::store::test
