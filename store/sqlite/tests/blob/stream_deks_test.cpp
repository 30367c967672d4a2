// The stream DEK epochs and grants of SqliteBlobStorage: epoch rows as the sealing path stores
// them (raw SQL: their writer is the chunk write path), grant sets through the storage's own
// write. The newest epoch of a stream, a peer's stream known only by its chunks, per-sealer
// grant lists in byte order, the recipient walk over owner-sealed sets, a grant set's
// first-wrap-stays rule and its all-or-nothing refusal, at-rest grants and self-retention rows,
// and a SQLite failure reported under the operation's name.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::sha_of;

using StreamDekEpoch = SqliteBlobStorage::StreamDekEpoch;
using StreamDekGrant = SqliteBlobStorage::StreamDekGrant;

// Each test runs on its own fixture object, so each starts with a new store and ids such as 's-1'
// can recur between tests without clashing. The put_ helpers write rows directly through the
// store's writer, while the calls being checked go through blobs(), which reaches the storage
// built over that same backend. A test therefore arranges its rows first and then asks the storage
// what it makes of them.
class StreamDeksTest : public ::testing::Test {
 protected:
  // One DEK row of a stream this node sealed, with optional close and terminate stamps.
  void put_epoch(const std::string& stream, int epoch, bool closed = false,
                 bool terminated = false) {
    // The values are pasted into the SQL text, so a stream id must not contain a quote. The wrap
    // is derived from the epoch, epoch 2 giving 'wrap-2', which lets a test tell which row was
    // answered.
    store_.exec(
        "INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
        "group_key_id, self_retention_wrap, closed_at, terminated_at) VALUES ('" +
        stream + "', " + std::to_string(epoch) + ", 'owner-1', 'family', 'family-7', 'wrap-" +
        std::to_string(epoch) + "', " + (closed ? "'2026-01-01 00:00:00.000'" : "NULL") + ", " +
        (terminated ? "'2026-01-02 00:00:00.000'" : "NULL") + ")");
  }
  // The chunk count lives in a table of its own, so a test can leave the row out or store an
  // explicit 0 and compare the two.
  void put_count(const std::string& stream, int epoch, int count) {
    store_.exec(
        "INSERT INTO federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES ('" +
        stream + "', " + std::to_string(epoch) + ", " + std::to_string(count) + ")");
  }
  // A stream row and one indexed chunk of it, as a peer's append leaves them.
  void put_peer_stream(const std::string& stream, const char* owner_sql) {
    // The stream id is part of the chunk text, so two peer streams get different bytes and
    // different hashes. The blob row and the stream row are written before the chunk row that
    // names them.
    const federation::BlobBytes chunk = bytes_of("peer chunk of " + stream);
    store_.put_inline(chunk);
    // owner_sql is pasted as an SQL expression, not as text: a caller passes 'peer-owner' with its
    // own quotes, or a bare NULL for a stream without an owner.
    store_.exec("INSERT INTO federation_streams (stream_id, cohort_scope, owner_key_id) VALUES ('" +
                stream + "', 'federation', " + owner_sql + ")");
    store_.backend().run_writer_task([&](Connection& db) {
      // Bound parameters are used here because the hash is raw bytes. ?3 appears twice, so the
      // stored size and the plaintext size are equal, and both seq and epoch are 0.
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, "
          "plaintext_size_bytes) VALUES (?1, 0, ?2, 0, ?3, ?3)");
      s.bind(1, stream).bind_blob(2, sha_of(chunk)).bind(3, std::int64_t(chunk.size()));
      s.run();
    });
  }

  blob_test::Store store_;
  SqliteBlobStorage& blobs() { return store_.storage(); }
};

TEST_F(StreamDeksTest, KeyStateAnswersTheNewestEpochWithItsCountAndStamps) {
  put_epoch("s-1", 0, true, true);
  // The epochs go in as 0, 2, 1. An answer taken from the last inserted row, or from the only open
  // one, would be epoch 1, so the expected 2 shows that the highest number decides.
  put_epoch("s-1", 2, true, false);
  put_epoch("s-1", 1);
  put_count("s-1", 2, 5);
  put_epoch("s-2", 0);  // no count row: reads 0
  put_epoch("s-3", 4, false, true);
  put_count("s-3", 4, 0);

  const auto state = blobs().stream_key_state("s-1");
  ASSERT_TRUE(state.latest_epoch.has_value());
  EXPECT_EQ(*state.latest_epoch,
            (StreamDekEpoch{"s-1", 2, "owner-1", "family", "family-7", "wrap-2", 5, true, false}));
  // The count row says 5, yet no chunk row exists, so has_chunks stays false. The stream's owner
  // is likewise empty although the epoch row names 'owner-1', because no federation_streams row
  // was written.
  EXPECT_FALSE(state.has_chunks);
  EXPECT_EQ(state.owner_key_id, std::nullopt);

  struct Case {
    const char* stream;
    std::uint64_t epoch, chunk_count;
    bool closed, terminated;
  };
  // s-2 has no count row and s-3 has a stored 0; both must read 0. s-3 is terminated without being
  // closed, so neither flag may be derived from the other.
  for (const Case& c : {Case{"s-2", 0, 0, false, false}, Case{"s-3", 4, 0, false, true}}) {
    SCOPED_TRACE(c.stream);
    const auto latest = blobs().stream_key_state(c.stream).latest_epoch;
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->epoch, c.epoch);
    EXPECT_EQ(latest->chunk_count, c.chunk_count);
    EXPECT_EQ(latest->closed, c.closed);
    EXPECT_EQ(latest->terminated, c.terminated);
  }
}

TEST_F(StreamDeksTest, InsertStoresAFreshEpochOnceAndAnswersTheStoredRow) {
  const StreamDekEpoch fresh{"s-9", 3, "owner-1", "self", "self-1", "wrap-a", 99, true, true};
  // Only the six written columns count: a fresh row has no chunks and is open.
  EXPECT_EQ(blobs().stream_dek_insert(fresh),
            (StreamDekEpoch{"s-9", 3, "owner-1", "self", "self-1", "wrap-a", 0, false, false}));
  // A second writer of the same epoch leaves with the first writer's wrap.
  StreamDekEpoch racing = fresh;
  racing.self_retention_wrap = "wrap-b";
  racing.owner_key_id = "owner-2";
  EXPECT_EQ(blobs().stream_dek_insert(racing).self_retention_wrap, "wrap-a");
  // The racing insert named a different owner and still added no second row: stream and epoch
  // alone identify an epoch here.
  EXPECT_EQ(blobs().stream_dek_list("s-9").size(), 1U);
  // The count and stamps the chunk store keeps come back with the row.
  put_count("s-9", 3, 4);
  // The argument still carries a count of 99, so the 4 can only have come from the count table.
  EXPECT_EQ(blobs().stream_dek_insert(fresh).chunk_count, 4U);

  StreamDekEpoch widest = fresh;
  // This is 2^63 - 1, the largest value a signed 64-bit SQLite integer holds. One more would turn
  // negative if it were simply cast, so it is refused as an invalid argument instead of being
  // stored.
  widest.epoch = 9223372036854775807ULL;
  EXPECT_EQ(blobs().stream_dek_insert(widest).epoch, 9223372036854775807ULL);
  widest.epoch = 9223372036854775808ULL;
  EXPECT_STREQ(refusal_of([&] { blobs().stream_dek_insert(widest); }).what(),
               "invalid argument: stream epoch exceeds i64");
  // The table's scope rule refuses a commons stream, under the operation's name.
  StreamDekEpoch commons = fresh;
  // A new stream id is needed: under 's-9' epoch 3 a row already exists, and the insert could be
  // answered with that row before the scope mattered.
  commons.stream_id = "s-10";
  commons.cohort_scope = "federation";
  const federation::BlobError refused = refusal_of([&] { blobs().stream_dek_insert(commons); });
  EXPECT_EQ(refused.kind(), federation::BlobError::Kind::Backend);
  EXPECT_TRUE(std::string(refused.what()).starts_with("backend: stream_dek_insert: "));
  EXPECT_TRUE(blobs().stream_dek_list("s-10").empty());
}

TEST_F(StreamDeksTest, KeyStateOfAPeerStreamHasChunksAndItsOwnerButNoEpoch) {
  put_peer_stream("peer-claimed", "'peer-owner'");
  put_peer_stream("peer-unclaimed", "NULL");

  EXPECT_EQ(blobs().stream_key_state("peer-claimed"),
            (SqliteBlobStorage::StreamKeyState{std::nullopt, true, "peer-owner"}));
  EXPECT_EQ(blobs().stream_key_state("peer-unclaimed"),
            (SqliteBlobStorage::StreamKeyState{std::nullopt, true, std::nullopt}));
  // A stream nobody has stored is not an error; it answers the default state, without epoch,
  // chunks or owner.
  EXPECT_EQ(blobs().stream_key_state("never-seen"), SqliteBlobStorage::StreamKeyState{});
}

TEST_F(StreamDeksTest, KeyStateReadsANegativeStoredCountAsZero) {
  // The epoch column checks its sign; a count written below zero by a damaged store must not
  // wrap to a huge number. Dropping the check is the only way to store one.
  put_epoch("s-neg", 3);
  // The recreated table has the same columns and key but no CHECK, so -4 can be stored. Read
  // straight into an unsigned 64-bit count it would become 18446744073709551612.
  store_.exec(
      "DROP TABLE federation_stream_epoch_counts; CREATE TABLE federation_stream_epoch_counts "
      "(stream_id TEXT NOT NULL, epoch INTEGER NOT NULL, chunk_count INTEGER NOT NULL, PRIMARY "
      "KEY (stream_id, epoch)); INSERT INTO federation_stream_epoch_counts VALUES ('s-neg', 3, "
      "-4)");
  EXPECT_EQ(blobs().stream_key_state("s-neg").latest_epoch->chunk_count, 0u);
}

// The wrapped text names its recipient, so comparing whole grants also catches a wrap returned for
// the wrong one.
StreamDekGrant wrap(const std::string& recipient) {
  return StreamDekGrant{recipient, "x25519_mlkem768_aes256_gcm_hkdf_sha256",
                        "wrap-for-" + recipient};
}

TEST_F(StreamDeksTest, GrantsAreThoseOfOneSealerAndEpochInByteOrder) {
  // The names go in unsorted and with one capital. 'Z' (0x5A) sorts before 'a' (0x61) in byte
  // order, so Zed comes first; a case-insensitive order would put it last. No epoch row is stored,
  // so grants do not depend on one.
  EXPECT_EQ(blobs().stream_dek_put_grants("s-1", 1, "owner-1", "family",
                                          {wrap("bob"), wrap("Zed"), wrap("alice")}),
            3u);
  // Each of these three sets differs from the first in just one part of the key: the sealer, the
  // epoch, then the stream. A lookup that ignored one of them would return an extra recipient.
  blobs().stream_dek_put_grants("s-1", 1, "relay-9", "family", {wrap("carol")});
  blobs().stream_dek_put_grants("s-1", 2, "owner-1", "family", {wrap("dave")});
  blobs().stream_dek_put_grants("s-2", 1, "owner-1", "family", {wrap("erin")});

  EXPECT_EQ(blobs().stream_dek_grants("s-1", 1, "owner-1"),
            (std::vector<StreamDekGrant>{wrap("Zed"), wrap("alice"), wrap("bob")}));
  EXPECT_EQ(blobs().stream_dek_grants("s-1", 1, "relay-9"),
            (std::vector<StreamDekGrant>{wrap("carol")}));
  // relay-9 has grants at epoch 1 and owner-1 at epoch 2, but this pair has none, so the result is
  // empty.
  EXPECT_TRUE(blobs().stream_dek_grants("s-1", 2, "relay-9").empty());
  EXPECT_TRUE(blobs().stream_dek_grants("s-1", 3, "owner-1").empty());
}

TEST_F(StreamDeksTest, AGrantSetKeepsTheFirstWrapAndCountsOnlyNewOnes) {
  ASSERT_EQ(blobs().stream_dek_put_grants("s-1", 0, "owner-1", "self", {wrap("a"), wrap("b")}), 2u);
  StreamDekGrant replacement = wrap("a");
  replacement.wrapped_dek = "another wrap for a";
  struct Case {
    const char* name;
    std::vector<StreamDekGrant> wraps;
    std::uint64_t stored;
  };
  // The cases run in order against one growing set. 'c' is new in the second case; in the third
  // the first 'd' is stored and the second is skipped, which gives 1. Reordering or removing cases
  // changes the final list.
  const Case cases[] = {
      {"the same set again", {wrap("a"), wrap("b")}, 0},
      {"one new, one stored", {wrap("b"), wrap("c")}, 1},
      {"a recipient twice in one list", {wrap("d"), wrap("d")}, 1},
      {"a different wrap for a stored recipient", {replacement}, 0},
      {"an empty list", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blobs().stream_dek_put_grants("s-1", 0, "owner-1", "self", c.wraps), c.stored);
  }
  // Whole grants are compared, so this also proves that 'a' still holds its first wrap after the
  // replacement was counted as 0.
  EXPECT_EQ(blobs().stream_dek_grants("s-1", 0, "owner-1"),
            (std::vector<StreamDekGrant>{wrap("a"), wrap("b"), wrap("c"), wrap("d")}));
}

TEST_F(StreamDeksTest, AGrantSetTheTableRefusesLeavesNothingBehind) {
  StreamDekGrant classical = wrap("b");
  classical.wrap_algorithm = "x25519_aes256_gcm";
  struct Case {
    const char* name;
    std::int64_t epoch;
    std::string scope;
    std::vector<StreamDekGrant> wraps;
  };
  // In the first case the valid wrap for 'a' precedes the refused one, so a write that kept its
  // earlier rows would leave 'a' behind. The other two are refused from their first wrap on. The
  // -1 has to reach the table's own CHECK, not an earlier argument check.
  const Case cases[] = {
      {"second wrap of another algorithm", 0, "self", {wrap("a"), classical}},
      {"another scope", 0, "federation", {wrap("a")}},
      {"negative epoch", -1, "self", {wrap("a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const federation::BlobError error = refusal_of(
        [&] { blobs().stream_dek_put_grants("s-1", c.epoch, "owner-1", c.scope, c.wraps); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_TRUE(std::string(error.what()).starts_with("backend: stream_dek_put_grants: "))
        << error.what();
    EXPECT_NE(std::string(error.what()).find("CHECK constraint failed"), std::string::npos)
        << error.what();
  }
  // The whole table is counted once after all the cases, so a row left by any of them fails the
  // test.
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_stream_dek_grants"), 0);
}

TEST_F(StreamDeksTest, EpochListsAreAscendingAndRecipientListsCountOnlyTheOwnersSet) {
  put_epoch("s-b", 3);
  put_epoch("s-b", 0);
  put_epoch("s-b", 1);
  put_epoch("s-a", 0);
  put_epoch("s-a", 1);
  put_count("s-b", 1, 2);
  put_epoch("s-self", 0);
  // put_epoch writes the 'family' scope for every row, so the self-scoped stream is made by
  // changing its row afterwards.
  store_.exec("UPDATE federation_stream_deks SET cohort_scope = 'self' WHERE stream_id = 's-self'");

  std::vector<std::uint64_t> epochs;
  for (const StreamDekEpoch& e : blobs().stream_dek_list("s-b")) epochs.push_back(e.epoch);
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{0, 1, 3}));
  // Index 1 is epoch 1 of the sorted list 0, 1, 3, the only epoch of this stream with a count row.
  EXPECT_EQ(blobs().stream_dek_list("s-b")[1].chunk_count, 2u);
  EXPECT_TRUE(blobs().stream_dek_list("never-seen").empty());

  // Owner-sealed wraps: s-b epoch 1 holds r1 and r2, s-a epoch 0 holds r2; a relay's wrap for
  // r1 on s-a epoch 1 does not count; s-self holds r1 but at another scope.
  blobs().stream_dek_put_grants("s-b", 1, "owner-1", "family", {wrap("r1"), wrap("r2")});
  blobs().stream_dek_put_grants("s-a", 0, "owner-1", "family", {wrap("r2")});
  blobs().stream_dek_put_grants("s-a", 1, "relay-9", "family", {wrap("r1")});
  blobs().stream_dek_put_grants("s-self", 0, "owner-1", "self", {wrap("r1")});

  // Each epoch is reduced to "stream/epoch", so one comparison checks the selection, the order and
  // that nothing is listed twice.
  auto listed = [&](std::string_view scope, const std::vector<std::string>& recipients) {
    std::vector<std::string> out;
    for (const StreamDekEpoch& e : blobs().stream_dek_list_for_recipients(scope, recipients)) {
      out.push_back(e.stream_id + "/" + std::to_string(e.epoch));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string scope;
    std::vector<std::string> recipients;
    std::vector<std::string> epochs;
  };
  // s-b/1 has wraps for both r1 and r2 but is listed once, and s-a precedes s-b although its
  // grants were written later. s-a/1 stays out because its wrap was sealed by relay-9 while the
  // epoch belongs to owner-1. An empty recipient list selects nothing, not everything.
  const Case cases[] = {
      {"both recipients", "family", {"r1", "r2"}, {"s-a/0", "s-b/1"}},
      {"only a relay's wrap", "family", {"r1"}, {"s-b/1"}},
      {"self scope", "self", {"r1", "r2"}, {"s-self/0"}},
      {"unknown scope", "federation", {"r1"}, {}},
      {"nobody holds a wrap", "family", {"r9"}, {}},
      {"empty list", "family", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.scope, c.recipients), c.epochs);
  }
}

TEST_F(StreamDeksTest, AtRestGrantAnswersTheStoredWrapOrNone) {
  const federation::BlobBytes sealed = bytes_of("an at-rest envelope");
  const federation::BlobHash sha = sha_of(sealed);
  store_.put_inline(sealed, "invisible_encrypted", "self");
  store_.backend().run_writer_task([&](Connection& db) {
    Statement s = db.prepare_uncached(
        "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, "
        "wrap_algorithm, wrapped_dek, cohort_scope) VALUES (?1, ?2, ?3, ?4, 'self')");
    s.bind_blob(1, sha).bind(2, "__persist_self__").bind(3, "aes256_gcm_content_master");
    s.bind(4, "bm9uY2UtYW5kLWNpcGhlcnRleHQ=").run();
    // A statement that has run must be reset before SQLite accepts new bindings. All four
    // parameters are then bound again for the second grant.
    s.reset();
    s.bind_blob(1, sha).bind(2, "occ-1").bind(3, "x25519_mlkem768_aes256_gcm_hkdf_sha256");
    s.bind(4, "{\"v2\":\"envelope\"}").run();
  });

  // The two wraps have different algorithms and text forms, and each must come back exactly as
  // stored.
  EXPECT_EQ(blobs().get_at_rest_grant(sha, "__persist_self__"),
            (federation::WrappedDek{"aes256_gcm_content_master", "bm9uY2UtYW5kLWNpcGhlcnRleHQ="}));
  EXPECT_EQ(
      blobs().get_at_rest_grant(sha, "occ-1"),
      (federation::WrappedDek{"x25519_mlkem768_aes256_gcm_hkdf_sha256", "{\"v2\":\"envelope\"}"}));
  // Both halves of the key must match: first a known hash with an unknown recipient, then a known
  // recipient with a hash that has no grants. Each answers none without throwing.
  EXPECT_EQ(blobs().get_at_rest_grant(sha, "occ-2"), std::nullopt);
  EXPECT_EQ(blobs().get_at_rest_grant(federation::BlobHash{}, "occ-1"), std::nullopt);
}

TEST_F(StreamDeksTest, ALibraryFailureIsBackendUnderTheOperationName) {
  // With the tables gone, these reads fail inside SQLite. Such a failure must surface as an error
  // and not look like the empty results that unknown streams and recipients give.
  store_.exec(
      "DROP TABLE federation_stream_dek_grants; DROP TABLE federation_streams; DROP TABLE "
      "federation_blob_key_grants; DROP TABLE federation_stream_deks");
  struct Case {
    const char* prefix;
    // The call is stored, not run, while the table of cases is built; refusal_of runs it later and
    // catches what it throws.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"backend: stream_key_state: ", [&] { blobs().stream_key_state("s-1"); }},
      {"backend: stream_dek_grants: ", [&] { blobs().stream_dek_grants("s-1", 0, "o"); }},
      {"backend: stream_dek_list: ", [&] { blobs().stream_dek_list("s-1"); }},
      {"backend: stream_dek_list_for_recipients: ",
       [&] { blobs().stream_dek_list_for_recipients("self", {"r"}); }},
      {"backend: get_at_rest_grant: ", [&] { blobs().get_at_rest_grant(federation::BlobHash{}, "o"); }},
  };
  for (const Case& c : cases) {
    const federation::BlobError error = refusal_of(c.call);
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_TRUE(std::string(error.what()).starts_with(c.prefix)) << error.what();
    // SQLite's own message must survive behind the operation's prefix, so a log shows both which
    // operation failed and why.
    EXPECT_NE(std::string(error.what()).find("no such table"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
