// How far the genesis seed install gets on a fresh store of each backend, opened the way the
// backend opens it (SQLite and PostgreSQL through their own opening step and holder writer; the
// memory store, which has no opening step, through the install with the holders put by its
// ordinary key write). The test seed carries the three holders, one canonical server and the
// baked delegation rows; the boot goes on pre-genesis, and the warning names the leg that
// stopped it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/install.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/store/postgres/genesis_open.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace genesis = federation::genesis;

const genesis::test::SeedDocuments& documents() {
  static const genesis::test::SeedDocuments docs;
  return docs;
}

template <typename Store>
class GenesisReachOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  const federation::accord::ScopedAccordSeed seed{documents().accord_holder_seed_json(),
                                                  documents().canonical_seed_json()};

  // The holders' seed records placed past the key write's admissions, for the memory store, as
  // the relational stores' openings write them.
  void hold_plain_holders() {
    for (const records::SignedKeyRecord& holder : documents().holders) {
      records::KeyRecord row = holder.record;
      row.persist_row_hash = codecs::key_record_row_hash(row);
      this->store_.backend->with_state([&](memory::MemoryState& state) {
        state.key_arrival_stamps.insert_or_assign(row.key_id, base::Instant::now());
        state.key_records.insert_or_assign(row.key_id, row);
      });
    }
  }

  // The canonical server's row placed past the key write's admissions, as a seed row is.
  void hold_server_row() {
    const records::SignedKeyRecord& server = documents().bundle.serve_nodes.front();
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      ASSERT_EQ(sqlite::seed_genesis_rows(*this->store_.backend, {&server, 1}), 1u);
    } else if constexpr (std::is_same_v<Store, PostgresStore>) {
      const auto& directory = dynamic_cast<const postgres::PostgresDirectory&>(this->dir());
      records::KeyRecord row = server.record;
      row.persist_row_hash = codecs::key_record_row_hash(row);
      ASSERT_TRUE(directory.insert_genesis_seed_row(row));
    } else {
      records::KeyRecord row = server.record;
      row.persist_row_hash = codecs::key_record_row_hash(row);
      this->store_.backend->with_state([&](memory::MemoryState& state) {
        state.key_arrival_stamps.insert_or_assign(row.key_id, base::Instant::now());
        state.key_records.insert_or_assign(row.key_id, row);
      });
    }
  }

  // Runs the store's genesis step; the fields of the pre-genesis warning, or "installed".
  std::string open_genesis() {
    base::log::Capture capture;
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      sqlite::install_genesis_on_open(this->store_.backend);
    } else if constexpr (std::is_same_v<Store, PostgresStore>) {
      postgres::install_genesis_on_open(
          postgres::PostgresBackend::open(this->store_.scratch->url()));
    } else {
      const std::optional<std::string> failure = genesis::install_genesis_seed_on_open(
          this->dir(), [&] { hold_plain_holders(); });
      if (failure) return *failure;
    }
    for (const base::log::Event& event : capture.events()) {
      if (!event.message.starts_with("PRE-GENESIS BOOT:")) continue;
      std::string shown;
      for (const base::log::EventField& field : event.fields) {
        shown += field.name + "=" + field.value.value_or("") + "\n";
      }
      return shown;
    }
    return "installed";
  }

  bool holds_key(std::string_view id) const { return bool(this->dir().lookup_public_key(id)); }
};
TYPED_TEST_SUITE(GenesisReachOnEveryBackend, AllBackends);

// The canonical server's record is refused by the key write: its `canonical` role needs three
// accord holders proving hardware custody among its co-scrubs.
TYPED_TEST(GenesisReachOnEveryBackend, AFreshStoreStopsAtTheCanonicalServer) {
  const std::string warning = this->open_genesis();
  EXPECT_THAT(warning, ::testing::StartsWith(
                           "posture=pre_genesis\nleg=canonical\nfault=absent\ndetail=seed "
                           "canonical server fenra-canonical-1-abcdefghij: federation_keys row "
                           "\"fenra-canonical-1-abcdefghij\" carries the `canonical` role but is "
                           "not accord-conferred (scrub_key_id=\"A1\", reason: accord quorum "
                           "unreachable: floor 3 exceeds the 0 qualifying roster member(s)"));
  for (std::string_view holder : {"A1", "B1", "C1"}) EXPECT_TRUE(this->holds_key(holder));
  EXPECT_TRUE(this->dir().lookup_family("duduzavo-dizivo"));
  EXPECT_FALSE(this->holds_key(genesis::test::kServerKeyId));
}

// With the server's row in place (after a first opening seeded the holders it is scrubbed by)
// the canonical leg passes, the re-offer of the held record changing nothing, and the baked
// delegation rows, recognised as the genesis' own, are installed.
TYPED_TEST(GenesisReachOnEveryBackend, WithTheServerHeldTheInstallCompletes) {
  EXPECT_THAT(this->open_genesis(), ::testing::HasSubstr("leg=canonical"));
  this->hold_server_row();
  const std::optional<records::KeyRecord> server =
      this->dir().lookup_public_key(genesis::test::kServerKeyId);
  EXPECT_EQ(this->open_genesis(), "installed");
  EXPECT_EQ(this->dir().lookup_public_key(genesis::test::kServerKeyId), server);
  EXPECT_TRUE(this->dir().get_attestation("genesis-charter"));
}

}  // namespace
}  // namespace fenra::store::test
