// Entering the mesh on every backend that carries it, for a local row signed at write: the
// row crosses once to the federation tier, is then listed by the federation readers (which never
// list a local row) and served after the rows that arrived before its crossing; a second
// crossing answers already-in-mesh and changes neither the row, its serve position nor its wire
// index entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

namespace ct = federation::crossing::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename Store>
class MeshCrossingOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), actor_.record());
    put(this->dir(), node_.record());
  }

  std::vector<std::string> served_ids() const {
    std::vector<std::string> ids;
    for (const records::ServedAttestation& served :
         this->dir().list_attestations_since(std::nullopt, 100)) {
      ids.push_back(served.attestation.attestation_id);
    }
    return ids;
  }

  std::optional<records::FeedPosition> position_of(const std::string& id) const {
    for (const records::ServedAttestation& served :
         this->dir().list_attestations_since(std::nullopt, 100)) {
      if (served.attestation.attestation_id == id) {
        return records::FeedPosition{served.admitted_at, id};
      }
    }
    return std::nullopt;
  }

  bool indexed(const records::Attestation& row) const {
    const std::string hash =
        base::hex_encode(crypto::sha256(ct::bytes_of(codecs::write_attestation(row))));
    return this->dir().lookup_signed_record_by_content_hash("Attestation", hash).has_value();
  }

  ct::Signer actor_{"k-actor", 1};
  ct::Signer node_{"k-node", 2};
};
TYPED_TEST_SUITE(MeshCrossingOnBackends, MeshEntryBackends);

TYPED_TEST(MeshCrossingOnBackends, ALocalRowCrossesOnceAndIsServedAfterEarlierArrivals) {
  const auto& dir = this->dir();
  records::Attestation local = ct::local_row(this->actor_, "a-1");
  local.subject_key_ids = {"k-node"};
  lay(this->store_, local);
  if constexpr (std::is_same_v<TypeParam, PostgresStore>) {
    // The shared laying helper writes the classical half only.
    this->store_.scratch->connect().exec(
        "UPDATE fenralens.federation_attestations SET scrub_signature_pqc = $2 WHERE "
        "attestation_id = $1",
        {local.attestation_id, *local.scrub_signature_pqc});
  }
  // A federation row about another key, asserted after the local one but arrived before its
  // crossing.
  records::Attestation earlier = ct::local_row(this->node_, "earlier");
  earlier.asserted_at = at("2026-03-01T10:00:01Z");
  earlier.scrub_timestamp = earlier.asserted_at;
  earlier.tier = "federation";
  lay(this->store_, earlier);

  EXPECT_EQ(dir.get_attestation("a-1")->tier, "local");
  EXPECT_THAT(ids_of(dir.list_attestations_by("k-actor")), IsEmpty());
  EXPECT_THAT(ids_of(dir.list_attestations_for("k-actor")), IsEmpty());
  EXPECT_THAT(this->served_ids(), ElementsAre("earlier"));

  const records::NodeCoScrub custody =
      this->node_.co_scrub(local.attestation_envelope, "2026-03-01T10:00:02.5Z");
  const records::MeshCrossingOutcome outcome = dir.enter_mesh("a-1", ct::truthful(local), custody);
  const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
  ASSERT_NE(crossed, nullptr) << records::debug_text(outcome);
  EXPECT_EQ(crossed->attestation_id, "a-1");

  const std::optional<records::Attestation> promoted = dir.get_attestation("a-1");
  ASSERT_TRUE(promoted.has_value());
  EXPECT_EQ(promoted->tier, "federation");
  EXPECT_EQ(promoted->promoted_at, at("2026-03-01T10:00:02.5Z"));
  EXPECT_THAT(ids_of(dir.list_attestations_by("k-actor")), ElementsAre("a-1"));
  EXPECT_THAT(ids_of(dir.list_attestations_for("k-actor")), ElementsAre("a-1"));
  EXPECT_THAT(this->served_ids(), ElementsAre("earlier", "a-1"));
  EXPECT_TRUE(this->indexed(*promoted));
  const std::optional<records::FeedPosition> position = this->position_of("a-1");
  ASSERT_TRUE(position.has_value());
  // Paging from the earlier row's position serves the crossed row alone.
  const auto after_earlier = dir.list_attestations_since(this->position_of("earlier"), 10);
  ASSERT_EQ(after_earlier.size(), 1u);
  EXPECT_EQ(after_earlier[0].attestation.attestation_id, "a-1");
  EXPECT_THAT(dir.list_attestations_since(position, 10), IsEmpty());

  // Again: already in the mesh, and nothing moves.
  EXPECT_EQ(dir.enter_mesh("a-1", ct::truthful(local), custody),
            records::MeshCrossingOutcome(records::mesh_crossing_outcome::AlreadyInMesh{"a-1"}));
  EXPECT_EQ(dir.get_attestation("a-1"), promoted);
  EXPECT_EQ(this->position_of("a-1"), position);
  EXPECT_TRUE(this->indexed(*promoted));
  EXPECT_THAT(this->served_ids(), ElementsAre("earlier", "a-1"));
}

}  // namespace
}  // namespace fenra::store::test
