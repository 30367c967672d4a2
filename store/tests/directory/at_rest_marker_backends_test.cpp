// Sealed content never reaches the database as cleartext: after self, family and community
// writes of a marker text, no column of any row of any table holds the marker, in its own bytes
// or in the hexadecimal form a byte column is rendered in, while the stored envelopes are found.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/sealed_write.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "store/tests/community_member_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace at_rest = federation::at_rest;

federation::BlobBytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

template <typename Store>
class SealedMarkerOnBackends : public CommunityMemberOnBackends<Store> {
 protected:
  // Every text or byte cell of every table of the store, as its bytes (SQLite), or every row as
  // its text form (PostgreSQL, where byte columns read as "\x" and lower-case hexadecimal).
  std::vector<std::string> every_cell() {
    std::vector<std::string> cells;
    if constexpr (Store::kName == "sqlite") {
      this->store_.backend->run_writer_task([&](sqlite::Connection& db) {
        std::vector<std::string> tables;
        sqlite::Statement list =
            db.prepare_uncached("SELECT name FROM sqlite_master WHERE type = 'table'");
        while (list.step()) tables.push_back(list.column_text(0));
        for (const std::string& table : tables) {
          sqlite::Statement rows = db.prepare_uncached("SELECT * FROM \"" + table + "\"");
          while (rows.step()) {
            for (int column = 0; column < rows.column_count(); ++column) {
              // Numbers and NULLs cannot hold the marker; texts and byte strings are read whole.
              const sqlite::ColumnType type = rows.column_type(column);
              if (type == sqlite::ColumnType::kText) cells.push_back(rows.column_text(column));
              if (type != sqlite::ColumnType::kBlob) continue;
              const std::vector<std::uint8_t> cell = rows.column_blob(column);
              cells.emplace_back(cell.begin(), cell.end());
            }
          }
        }
      });
    } else {
      postgres::PgConnection db = this->store_.scratch->connect();
      const postgres::PgResult tables = db.exec(
          "SELECT table_name FROM information_schema.tables WHERE table_schema = 'fenralens' AND "
          "table_type = 'BASE TABLE'");
      for (int i = 0; i < tables.rows(); ++i) {
        const postgres::PgResult rows =
            db.exec("SELECT t::text FROM fenralens.\"" + tables.text(i, 0) + "\" AS t");
        for (int row = 0; row < rows.rows(); ++row) cells.push_back(rows.text(row, 0));
      }
    }
    return cells;
  }
  bool stored_anywhere(const std::vector<std::string>& cells, std::string_view bytes) {
    const std::string hex = base::hex_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (const std::string& cell : cells) {
      if (cell.find(bytes) != std::string::npos || cell.find(hex) != std::string::npos) return true;
    }
    return false;
  }
  std::string stored_body(const federation::BlobHash& sha) {
    const auto body = std::get<federation::blob_body::Inline>(*this->blobs().get_blob(sha));
    return std::string(body.bytes.begin(), body.bytes.end());
  }
};

TYPED_TEST_SUITE(SealedMarkerOnBackends, BlobBackends);

TYPED_TEST(SealedMarkerOnBackends, NoSealedWriteLeavesItsCleartextInAnyRow) {
  const std::string marker = "MARKER-cleartext-5b91e2";
  const at_rest::SealedWrite self = at_rest::store_invisible_encrypted_blob(
      this->blobs(), this->dir(), "self", "amy", bytes_of(marker + "-self"),
      std::string("text/plain"), std::nullopt, "me");
  this->dir().put_family_local(family("fam", {member("amy", "founder")}));
  const at_rest::SealedWrite shared = at_rest::store_invisible_encrypted_blob(
      this->blobs(), this->dir(), "family", "fam", bytes_of(marker + "-family"), std::nullopt,
      std::nullopt, "me");

  const std::shared_ptr<const records::LocalSigner> signer =
      federation::blob_test::make_signer("door", 9);
  records::KeyRecord node =
      admissible(federation::blob_test::key_id_of(*signer), "substrate_persist");
  node.pubkey_ed25519_base64 = base::base64_encode(signer->public_key());
  put(this->dir(), node);
  at_rest::ScopedWrite write;
  write.cohort_scope = "community";
  write.plaintext = bytes_of(marker + "-community");
  write.community_key_id = "c1";
  const at_rest::ScopedWriteOutcome community =
      at_rest::put_blob_scoped(this->blobs(), this->dir(), *signer, write);
  ASSERT_EQ(community.tier, federation::CryptoTier::CommunityDek);

  const std::vector<std::string> cells = this->every_cell();
  EXPECT_FALSE(this->stored_anywhere(cells, marker));
  // The scan sees the sealed bodies themselves, so it would see a cleartext one.
  for (const federation::BlobHash& sha :
       {self.at_rest_sha256, shared.at_rest_sha256, community.at_rest_sha256})
    EXPECT_TRUE(this->stored_anywhere(cells, this->stored_body(sha)));
}

}  // namespace
}  // namespace fenra::store::test
