// The genesis anchor and accord family legs on every backend: the holders the store holds are
// judged against the pinned keys, the accord family is written once, a chartless birth of this
// accord is replaced by the chartered one, and a second pass writes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace genesis = federation::genesis;

const genesis::test::SeedDocuments& documents() {
  static const genesis::test::SeedDocuments docs;
  return docs;
}

template <typename Store>
class GenesisLegsOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  const federation::accord::ScopedAccordSeed seed{documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json()};

  // The holders' keys as plain key rows: the ordinary write refuses an accord-holder claim
  // without custody evidence, and the anchor leg reads only the key id and Ed25519 key.
  void hold_holders() {
    for (const records::SignedKeyRecord& holder : documents().holders) {
      records::KeyRecord row = admissible(holder.record.key_id);
      row.pubkey_ed25519_base64 = holder.record.pubkey_ed25519_base64;
      put(this->dir(), row);
    }
  }
  static std::string shown(const genesis::LegResult& result) {
    return result ? result->display() : "passed";
  }
};
TYPED_TEST_SUITE(GenesisLegsOnEveryBackend, AllBackends);

TYPED_TEST(GenesisLegsOnEveryBackend, AnchorLegPassesOnlyOnThePinnedHolders) {
  const auto& dir = this->dir();
  EXPECT_EQ(this->shown(genesis::verify_anchor_leg(dir)),
            "absent(anchor): accord holder A1 not seeded");
  this->hold_holders();
  EXPECT_EQ(this->shown(genesis::verify_anchor_leg(dir)), "passed");
}

TYPED_TEST(GenesisLegsOnEveryBackend, AnchorLegCatchesASquattedSeat) {
  records::KeyRecord squatter = admissible("A1");
  squatter.pubkey_ed25519_base64 = documents().c1.ed25519_public_base64();
  put(this->dir(), squatter);
  EXPECT_EQ(this->shown(genesis::verify_anchor_leg(this->dir())),
            "divergent(anchor): accord holder A1 present with a divergent pubkey (anchor "
            "squatting)");
}

TYPED_TEST(GenesisLegsOnEveryBackend, AccordFamilyIsSeededOnceAndVerified) {
  const auto& dir = this->dir();
  this->hold_holders();
  EXPECT_EQ(this->shown(genesis::verify_accord_family_leg(dir)),
            "absent(family): accord family duduzavo-dizivo not seeded");
  ASSERT_EQ(this->shown(genesis::seed_accord_family(dir)), "passed");
  const std::optional<records::Family> first = dir.lookup_family("duduzavo-dizivo");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->charter_digest, genesis::expected_accord_family().charter_digest);
  EXPECT_FALSE(first->charter_digest.empty());
  EXPECT_EQ(this->shown(genesis::verify_accord_family_leg(dir)), "passed");
  // A second pass finds the chartered row and leaves it.
  ASSERT_EQ(this->shown(genesis::seed_accord_family(dir)), "passed");
  EXPECT_EQ(dir.lookup_family("duduzavo-dizivo"), first);
}

TYPED_TEST(GenesisLegsOnEveryBackend, ChartlessBirthOfThisAccordIsReplacedByTheCharteredOne) {
  const auto& dir = this->dir();
  this->hold_holders();
  records::Family chartless = genesis::expected_accord_family();
  chartless.charter_digest.clear();
  dir.put_family_local(chartless);
  ASSERT_EQ(this->shown(genesis::seed_accord_family(dir)), "passed");
  const std::optional<records::Family> held = dir.lookup_family("duduzavo-dizivo");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->charter_digest, genesis::expected_accord_family().charter_digest);
  EXPECT_EQ(this->shown(genesis::verify_accord_family_leg(dir)), "passed");
  ASSERT_EQ(this->shown(genesis::seed_accord_family(dir)), "passed");
  EXPECT_EQ(dir.lookup_family("duduzavo-dizivo"), held);
}

}  // namespace
}  // namespace fenra::store::test
