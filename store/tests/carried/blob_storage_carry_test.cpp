// Each relational blob storage against the table below of the BlobStorage operations whose
// interface body stands in for a backend that lacks them ("<name> not implemented for this
// backend"). Every other operation is pure in the interface, so a backend that links carries
// it; and every OutboundQueue operation is pure, so each queue backend carries all of them by
// construction. Each operation here is called once with neutral arguments on a freshly migrated
// store: one the table says a backend carries must answer anything but the stand-in, one it
// does not must answer exactly the stand-in. The in-memory store keeps no blobs, so it has no
// column. The test prints what each backend carries and what it does not, so a gap is visible.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::test {
namespace {

namespace fs = std::filesystem;
using federation::BlobHash;
using federation::BlobStorage;

enum Backend : unsigned { kSqlite = 1, kPostgres = 2 };

struct BlobOperation {
  std::string_view name;
  unsigned carried_by;  // Backend bits
  std::function<void(const BlobStorage&)> call;
};

const BlobHash kHash{};  // no blob has it
constexpr unsigned kBoth = kSqlite | kPostgres;

// In the order the interface declares them.
const std::vector<BlobOperation>& operations() {
  static const std::vector<BlobOperation> table = {
      {"community_dek_put_self_retention", kBoth,
       [](const BlobStorage& b) { b.community_dek_put_self_retention("c", "m", 0, "w", {}); }},
      {"community_dek_key_grant_dirty", kBoth,
       [](const BlobStorage& b) { b.community_dek_key_grant_dirty("c", "m", 0); }},
      {"community_dek_bind_blob_epoch", kBoth,
       [](const BlobStorage& b) { b.community_dek_bind_blob_epoch(kHash, "c", "m", 0); }},
      {"list_at_rest_grants", kBoth, [](const BlobStorage& b) { b.list_at_rest_grants(kHash); }},
      {"community_dek_member_grants_for_epoch", kBoth,
       [](const BlobStorage& b) { b.community_dek_member_grants_for_epoch("c", "m", 0); }},
      {"community_dek_key_grant_watermark", kBoth,
       [](const BlobStorage& b) { b.community_dek_key_grant_watermark("c", "m", 0); }},
      {"community_dek_mark_key_grant_emitted", kBoth,
       [](const BlobStorage& b) { b.community_dek_mark_key_grant_emitted("c", "m", 0, {}); }},
      {"community_dek_list_key_grant_dirty", kBoth,
       [](const BlobStorage& b) { b.community_dek_list_key_grant_dirty("m"); }},
      {"blob_key_grant_watermark", kBoth,
       [](const BlobStorage& b) { b.blob_key_grant_watermark(kHash); }},
      {"blob_mark_key_grant_emitted", kBoth,
       [](const BlobStorage& b) { b.blob_mark_key_grant_emitted(kHash, {}); }},
      {"blob_list_key_grant_dirty", kBoth,
       [](const BlobStorage& b) { b.blob_list_key_grant_dirty("a"); }},
      {"stream_dek_key_grant_watermark", kBoth,
       [](const BlobStorage& b) { b.stream_dek_key_grant_watermark("s", 0); }},
      {"stream_dek_mark_key_grant_emitted", kBoth,
       [](const BlobStorage& b) { b.stream_dek_mark_key_grant_emitted("s", 0, {}); }},
      {"stream_dek_list_key_grant_dirty", kBoth,
       [](const BlobStorage& b) { b.stream_dek_list_key_grant_dirty("o"); }},
      {"community_dek_put_member_grants", kBoth,
       [](const BlobStorage& b) { b.community_dek_put_member_grants("c", "m", 0, {}); }},
      {"rebind_stranded_blob_epochs", kBoth,
       [](const BlobStorage& b) { b.rebind_stranded_blob_epochs("c", "m", 0); }},
      {"community_dek_bindings_of_other_minters", kBoth,
       [](const BlobStorage& b) { b.community_dek_bindings_of_other_minters("c", "m", 0); }},
      {"rebind_blob_epoch", kBoth, [](const BlobStorage& b) { b.rebind_blob_epoch(kHash, "a", "b"); }},
      {"key_grant_pending_put", kBoth,
       [](const BlobStorage& b) { b.key_grant_pending_put(kHash, "self", "att", "signer"); }},
      {"get_at_rest_grant", kBoth, [](const BlobStorage& b) { b.get_at_rest_grant(kHash, "r"); }},
      {"put_at_rest_grant", kBoth,
       [](const BlobStorage& b) { b.put_at_rest_grant(kHash, "r", "algorithm", "w", "self"); }},
      {"list_holders", kBoth, [](const BlobStorage& b) { b.list_holders(kHash); }},
      {"abandon_stream_floor", kBoth,
       [](const BlobStorage& b) { b.abandon_stream_floor("s", "caller"); }},
      {"list_held_by", kBoth, [](const BlobStorage& b) { b.list_held_by("k"); }},
      {"perceptual_hash_matcher", kBoth, [](const BlobStorage& b) { b.perceptual_hash_matcher(); }},
      {"stream_key_state", kBoth, [](const BlobStorage& b) { b.stream_key_state("s"); }},
      {"stream_dek_list", kBoth, [](const BlobStorage& b) { b.stream_dek_list("s"); }},
      {"stream_dek_insert", kBoth,
       [](const BlobStorage& b) { b.stream_dek_insert(federation::StreamKeyRow{}); }},
      {"stream_dek_grants", kBoth, [](const BlobStorage& b) { b.stream_dek_grants("s", 0, "k"); }},
      {"stream_dek_put_grants", kBoth,
       [](const BlobStorage& b) { b.stream_dek_put_grants("s", 0, "k", "self", {}); }},
      {"list_at_rest_grant_recipients", kBoth,
       [](const BlobStorage& b) { b.list_at_rest_grant_recipients(kHash); }},
      {"list_at_rest_blobs_for_recipients", kBoth,
       [](const BlobStorage& b) { b.list_at_rest_blobs_for_recipients("self", {"r"}); }},
      {"stream_dek_list_for_recipients", kBoth,
       [](const BlobStorage& b) { b.stream_dek_list_for_recipients("self", {"r"}); }},
      {"stream_dek_grants_for_recipient", kBoth,
       [](const BlobStorage& b) { b.stream_dek_grants_for_recipient("s", 0, "r"); }},
      {"put_scope_blob", kBoth,
       [](const BlobStorage& b) {
         const std::vector<std::uint8_t> ciphertext(16, 0);
         b.put_scope_blob({}, 0, {}, ciphertext, {}, {});
       }},
      {"get_scope_blob", kBoth, [](const BlobStorage& b) { b.get_scope_blob({}, 0); }},
  };
  return table;
}

// The error text of the call, none when it returned.
std::optional<std::string> answer_of(const BlobOperation& op, const BlobStorage& blobs) {
  try {
    op.call(blobs);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

void check_claims(Backend backend, std::string_view name, const BlobStorage& blobs) {
  std::vector<std::string_view> carried;
  std::vector<std::string_view> not_carried;
  base::log::Capture quiet;  // carried operations may log what they refuse
  for (const BlobOperation& op : operations()) {
    const std::string stand_in =
        federation::BlobError::backend(std::string(op.name) + " not implemented for this backend")
            .what();
    const std::optional<std::string> answer = answer_of(op, blobs);
    if (op.carried_by & backend) {
      carried.push_back(op.name);
      EXPECT_NE(answer, stand_in) << name << " claims " << op.name
                                  << " but answers what stands in for it";
    } else {
      not_carried.push_back(op.name);
      EXPECT_EQ(answer, stand_in) << name << " does not claim " << op.name
                                  << " but answers for it itself";
    }
  }
  std::cout << name << " blob storage carries " << carried.size() << " of "
            << operations().size() << " operations with a stand-in body:\n";
  for (const auto& op : carried) std::cout << "  " << op << "\n";
  std::cout << name << " does not carry " << not_carried.size() << ":\n";
  for (const auto& op : not_carried) std::cout << "  " << op << "\n";
}

TEST(BlobStorageBackendsCarry, Sqlite) {
  const std::string pattern = test_support::make_temp_folder("fenra-carried-blobs-").string();
  const fs::path folder = pattern;
  {
    std::shared_ptr<sqlite::SqliteBackend> backend;
    {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      backend = sqlite::open("sqlite:///" + (folder / "node.db").string(), false);
    }
    const sqlite::SqliteBlobStorage blobs(backend);
    check_claims(kSqlite, "sqlite", blobs);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(BlobStorageBackendsCarry, Postgres) {
  REQUIRE_SERVER();
  postgres::test::ScratchDatabase scratch("fenra_carried_blobs");
  auto backend = postgres::PostgresBackend::open(scratch.url());
  {
    base::log::Capture quiet;
    postgres::run_migrations(*backend);
  }
  const postgres::PostgresBlobStorage blobs(backend);
  check_claims(kPostgres, "postgres", blobs);
}

}  // namespace
}  // namespace fenra::store::test
