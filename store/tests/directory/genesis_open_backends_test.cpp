// The genesis step every store opening runs, on memory, SQLite and PostgreSQL alike: a squatted
// seat fails the open before anything is written; a store whose holder write failed boots
// pre-genesis with the warning; a fresh store takes the accord family once and a second open
// changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/install.hpp"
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
class GenesisOpenOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  const federation::accord::ScopedAccordSeed seed{documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json()};
  int holder_writes = 0;

  // Stands in for a backend's holder writer with plain key rows (the anchor leg reads the key id
  // and the Ed25519 key only).
  std::function<void()> write_holders() {
    return [this] {
      ++holder_writes;
      for (const records::SignedKeyRecord& holder : documents().holders) {
        records::KeyRecord row = admissible(holder.record.key_id);
        row.pubkey_ed25519_base64 = holder.record.pubkey_ed25519_base64;
        put(this->dir(), row);
      }
    };
  }
};
TYPED_TEST_SUITE(GenesisOpenOnEveryBackend, AllBackends);

TYPED_TEST(GenesisOpenOnEveryBackend, ASquattedSeatFailsTheOpenBeforeAnyWrite) {
  records::KeyRecord squatter = admissible("A1");
  squatter.pubkey_ed25519_base64 = documents().c1.ed25519_public_base64();
  put(this->dir(), squatter);
  EXPECT_EQ(genesis::install_genesis_seed_on_open(this->dir(), this->write_holders()),
            "genesis seed: divergent(anchor): accord holder A1 present with a divergent pubkey "
            "(anchor squatting)");
  EXPECT_EQ(this->holder_writes, 0);
  EXPECT_FALSE(this->dir().lookup_public_key("B1"));
  EXPECT_FALSE(this->dir().lookup_family("duduzavo-dizivo"));
}

TYPED_TEST(GenesisOpenOnEveryBackend, AFailedHolderWriteBootsPreGenesis) {
  base::log::Capture capture;
  EXPECT_EQ(genesis::install_genesis_seed_on_open(this->dir(), [] {}), std::nullopt);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].message.starts_with("PRE-GENESIS BOOT:"));
  EXPECT_EQ(capture.events()[0].fields.back().value, "accord holder A1 not seeded");
  // The node goes on working.
  put(this->dir(), admissible("k-after"));
  EXPECT_TRUE(this->dir().lookup_public_key("k-after"));
}

TYPED_TEST(GenesisOpenOnEveryBackend, AFreshStoreTakesTheAccordOnceAndAReopenChangesNothing) {
  base::log::Capture capture;
  EXPECT_EQ(genesis::install_genesis_seed_on_open(this->dir(), this->write_holders()),
            std::nullopt);
  const std::optional<records::Family> family = this->dir().lookup_family("duduzavo-dizivo");
  ASSERT_TRUE(family);
  EXPECT_EQ(family->charter_digest, genesis::expected_accord_family().charter_digest);
  const auto first = capture.lines();
  capture.clear();
  EXPECT_EQ(genesis::install_genesis_seed_on_open(this->dir(), [] {}), std::nullopt);
  EXPECT_EQ(this->dir().lookup_family("duduzavo-dizivo"), family);
  EXPECT_EQ(capture.lines(), first);
}

}  // namespace
}  // namespace fenra::store::test
