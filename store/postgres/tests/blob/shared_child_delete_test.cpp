// A child page that two roots name survives the delete of one of them, also when the second root
// names it (an adopted relation, or a seal) while the delete is under way: two pooled
// connections, the delete held at a table lock a third connection takes, the writer running in
// that window. What is left agrees with itself: every relation names a held root and page.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/testing/eventually.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using federation::BlobBytes;
using federation::BlobHash;
using Outcome = federation::ManifestChildOutcome;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

class SharedChildDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace("fenra_scd");
    backend_ = PostgresBackend::open(scratch_->url(), 4);
    base::log::Capture quiet;
    run_migrations(*backend_);
    blobs_.emplace(backend_);
    sql_.emplace(scratch_->connect());
  }
  void TearDown() override {
    blobs_.reset();
    backend_.reset();
  }

  BlobHash put(std::string_view text) {
    const BlobBytes bytes = bytes_of(text);
    blobs_->store_blob_local(crypto::sha256(bytes), federation::blob_body::Inline{bytes},
                             std::nullopt, "federation", federation::CryptoTier::Plaintext,
                             std::nullopt);
    return crypto::sha256(bytes);
  }
  bool held(const BlobHash& sha) { return blobs_->blob_head(sha).has_value(); }
  // Whether a backend of this database waits on a lock while running a statement that starts
  // with `statement`.
  bool waits_at(const std::string& statement) {
    return sql_->exec(
                   "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE datname = "
                   "current_database() AND wait_event_type = 'Lock' AND starts_with(query, $1)",
                   {statement})
               .int64(0, "n") > 0;
  }

  // Relations that name a root or a page no row holds.
  std::int64_t dangling_relations() {
    return sql_
        ->exec(
            "SELECT COUNT(*) AS n FROM fenralens.federation_manifest_children c WHERE NOT EXISTS "
            "(SELECT 1 FROM fenralens.federation_blobs b WHERE b.sha256 = c.child_sha256) OR NOT "
            "EXISTS (SELECT 1 FROM fenralens.federation_blobs b WHERE b.sha256 = c.root_sha256)")
        .int64(0, "n");
  }

  std::optional<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
  std::optional<PostgresBlobStorage> blobs_;
  std::optional<PgConnection> sql_;
};

TEST_F(SharedChildDelete, AChildNamedByARootWrittenDuringTheDeleteStaysHeld) {
  const BlobHash doomed = put("root a"), kept = put("root b"), page = put("shared page");
  ASSERT_EQ(blobs_->record_manifest_child(doomed, 0, page).kind, Outcome::Kind::kRecorded);

  // The third connection holds the binding table, which the delete clears after it has chosen
  // the children it takes along.
  PgConnection gate = scratch_->connect();
  gate.exec("BEGIN");
  gate.exec("LOCK TABLE fenralens.federation_community_blob_epoch IN SHARE MODE");
  auto deleted = std::async(std::launch::async, [&] { return blobs_->delete_blob(doomed); });
  ASSERT_TRUE(test_support::eventually(
      [&] { return waits_at("DELETE FROM fenralens.federation_community_blob_epoch"); }));

  // The second root names the page meanwhile: it either lands before the delete decides about
  // the page, or waits for the delete to end and then finds the page gone.
  auto recorded =
      std::async(std::launch::async, [&] { return blobs_->record_manifest_child(kept, 0, page); });
  ASSERT_TRUE(test_support::eventually([&] {
    return recorded.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           waits_at("SELECT");
  }));
  gate.exec("COMMIT");
  EXPECT_TRUE(deleted.get());
  const Outcome outcome = recorded.get();

  EXPECT_FALSE(held(doomed));
  if (outcome.kind == Outcome::Kind::kRecorded) {
    EXPECT_TRUE(held(page)) << "a root names a page the delete took along";
  } else {
    EXPECT_EQ(outcome.kind, Outcome::Kind::kChildNotHeld);
    EXPECT_FALSE(held(page));
  }
  EXPECT_EQ(dangling_relations(), 0);
}

// The same race with a seal that writes its root over the page: the seal either finds the page
// held and keeps it held, or waits for the delete and writes the page again.
TEST_F(SharedChildDelete, ASealWrittenDuringTheDeleteKeepsItsPage) {
  const BlobHash doomed = put("root a");
  const BlobBytes page_bytes = bytes_of("shared page");
  const BlobHash page = put("shared page");
  ASSERT_EQ(blobs_->record_manifest_child(doomed, 0, page).kind, Outcome::Kind::kRecorded);

  federation::StreamSealWrite write;
  write.body = bytes_of("root b");
  write.sha256 = crypto::sha256(write.body);
  write.size_bytes = write.body.size();
  write.children.push_back({page_bytes, 0, page});
  write.stream_id = "sealed-meanwhile";
  write.cohort_scope = "federation";
  write.tier = federation::CryptoTier::Plaintext;

  PgConnection gate = scratch_->connect();
  gate.exec("BEGIN");
  gate.exec("LOCK TABLE fenralens.federation_community_blob_epoch IN SHARE MODE");
  auto deleted = std::async(std::launch::async, [&] { return blobs_->delete_blob(doomed); });
  ASSERT_TRUE(test_support::eventually(
      [&] { return waits_at("DELETE FROM fenralens.federation_community_blob_epoch"); }));
  auto sealed = std::async(std::launch::async, [&] { blobs_->seal_stream_with_scope(write); });
  ASSERT_TRUE(test_support::eventually([&] {
    return sealed.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           waits_at("SELECT");
  }));
  gate.exec("COMMIT");
  EXPECT_TRUE(deleted.get());
  sealed.get();

  EXPECT_FALSE(held(doomed));
  EXPECT_TRUE(held(write.sha256));
  EXPECT_TRUE(held(page)) << "the sealed root names a page the delete took along";
  EXPECT_EQ(dangling_relations(), 0);
}

}  // namespace
}  // namespace fenra::store::postgres
