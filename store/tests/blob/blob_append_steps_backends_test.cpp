// The PostgreSQL stream-chunk append's transaction: each failing step names itself and the run
// leaves nothing behind, and a run that binds its chunks (live or adopted) holds its community's
// lock from its first statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using ::testing::HasSubstr;
using ::testing::StartsWith;

BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

// An at-rest envelope of `plaintext` under a fixed test key.
BlobBytes seal(std::string_view plaintext, std::uint8_t nonce_byte) {
  // The fixed key and the caller's nonce byte make the envelope reproducible, so the same text and
  // nonce give the same bytes and the same digest.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(nonce_byte);
  // The layout is eight header bytes, then the 12-byte nonce, then the AES-GCM output, so the
  // sealed body starts at offset 20.
  BlobBytes out = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const BlobBytes body = crypto::aes256_gcm_seal(key, nonce, bytes_of(plaintext));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Turns a thrown BlobError into a value, and a call that throws nothing into nullopt. An exception
// of another type passes straight through.
template <typename F>
std::optional<BlobError> refusal_of(F&& fn) {
  try {
    fn();
  } catch (const BlobError& error) {
    return error;
  }
  return std::nullopt;
}

// Every run built here carries the same ten bytes at position 0, so the runs share one blob digest
// and differ in their stream and writer. A nullopt writer makes the stream ownerless.
federation::StreamAppend plain_run(std::string stream, std::optional<std::string> writer) {
  federation::StreamAppend run;
  run.stream_id = std::move(stream);
  run.cohort_scope = "federation";
  run.tier = CryptoTier::Plaintext;
  run.writer_key_id = std::move(writer);
  const BlobBytes bytes = bytes_of("chunk zero");
  run.chunks.push_back({0, federation::blob_body::Inline{bytes}, bytes.size()});
  return run;
}

// One sealed community chunk of stream `stream`, bound to c1's epoch 0 of minter m1.
federation::StreamAppend bound_run(std::string stream, bool adopt) {
  // The sealed text is the stream's own id, and the live and adopted forms use different nonce
  // bytes, so the two runs store different blobs.
  federation::StreamAppend run;
  run.stream_id = std::move(stream);
  run.cohort_scope = "community";
  run.community_key_id = "c1";
  run.tier = CryptoTier::CommunityDek;
  run.writer_key_id = "writer-a";
  run.adopt = adopt;
  const BlobBytes sealed = seal(run.stream_id, adopt ? 2 : 1);
  // The declared size is that of the plaintext, not of the longer envelope: for "stream-live" it
  // is 11.
  run.chunks.push_back({0, federation::blob_body::Inline{sealed}, run.stream_id.size()});
  run.binding = federation::BlobEpochBinding{"c1", "m1", 0};
  return run;
}

class PostgresAppendSteps : public BlobStorageOnBackends<PostgresBlobs> {
 protected:
  // pg_locks covers the whole server, hence the filter on this database. The count takes in any
  // advisory lock that is waited for, whatever its key, so a test using it must keep other waiters
  // out of the database.
  std::int64_t waiting_advisory_locks() {
    return store_.count(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
  }
  // Polls until a session of this database waits on an advisory lock; false after the deadline.
  bool await_waiting_lock() {
    return test_support::eventually([&] { return waiting_advisory_locks() > 0; },
                                    std::chrono::seconds(120));
  }
};

// Each case hangs a raising trigger on one table and event, so that the append fails at one chosen
// step. The error must then carry that step's label and the trigger's own text, and the row counts
// must be what they were before the run.
TEST_F(PostgresAppendSteps, AFailingStepNamesItselfAndTheRunLeavesNothingBehind) {
  store_.exec(
      "CREATE FUNCTION fenralens.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
  // An ownerless stream that already holds a chunk: the owner's first append adopts it.
  ASSERT_TRUE(std::holds_alternative<BlobHash>(
      blobs().put_blob_chunk(plain_run("ownerless", std::nullopt)).at(0)));
  // `label` is the prefix that the error's detail must start with when the trigger on `table`
  // fires for `event`.
  struct Case {
    const char* name;
    const char* table;
    const char* event;
    federation::StreamAppend run;
    const char* label;
  };
  federation::StreamAppend adopting = plain_run("ownerless", "writer-a");
  const BlobBytes next = bytes_of("chunk one");
  // The setup append took position 0 of this stream, so the adopting run writes position 1 with
  // other bytes.
  adopting.chunks[0] = {1, federation::blob_body::Inline{next}, next.size()};
  const std::vector<Case> cases = {
      {"stream row", "federation_streams", "BEFORE INSERT", plain_run("s-row", "writer-a"),
       "put_blob_chunk stream row: "},
      {"owner adoption", "federation_streams", "BEFORE UPDATE", adopting,
       "put_blob_chunk stream adopt: "},
      {"blob row", "federation_blobs", "BEFORE INSERT", plain_run("s-blob", "writer-a"),
       "put_blob_chunk blob insert: "},
      {"epoch counter", "federation_stream_epoch_counts", "BEFORE INSERT",
       plain_run("s-count", "writer-a"), "put_blob_chunk epoch counter: "},
      {"index row", "federation_stream_chunks", "BEFORE INSERT", plain_run("s-index", "writer-a"),
       "put_blob_chunk index insert: "},
  };
  // The counts are taken after the ownerless append, so they already include its stream, chunk and
  // blob.
  const std::int64_t streams_before = rows("federation_streams");
  const std::int64_t chunks_before = rows("federation_stream_chunks");
  const std::int64_t blobs_before = rows("federation_blobs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "fenralens." + std::string(c.table);
    store_.exec("CREATE TRIGGER refuse " + std::string(c.event) + " ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION fenralens.refuse_for_test()");
    const std::optional<BlobError> error = refusal_of([&] { blobs().put_blob_chunk(c.run); });
    // The trigger is dropped before anything is asserted. A trigger left behind would also refuse
    // the next case's writes to that table, and its name would still be taken there.
    store_.exec("DROP TRIGGER refuse ON " + table);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BlobError::Kind::Backend);
    EXPECT_THAT(error->detail(), StartsWith(c.label));
    EXPECT_THAT(error->detail(), HasSubstr("refused by the test"));
    // The whole run is gone: no new stream row, chunk, blob or owner.
    EXPECT_EQ(rows("federation_streams"), streams_before);
    EXPECT_EQ(rows("federation_stream_chunks"), chunks_before);
    EXPECT_EQ(rows("federation_blobs"), blobs_before);
    EXPECT_EQ(blobs().stream_chunks("ownerless").stream->owner_key_id, std::nullopt);
  }
}

// A second session holds c1's lock while the run starts on a thread. The run must be seen waiting
// with no chunk visible, and must finish with its binding once the lock is released.
TEST_F(PostgresAppendSteps, ABindingRunWaitsForItsCommunitysLockLiveOrAdopted) {
  // c1's epoch 0 minted and enabled, so a live run binds.
  store_.exec(
      "INSERT INTO fenralens.federation_community_dek (community_key_id, minter_key_id, epoch, "
      "wrap_algorithm, wrapped_dek, key_state) VALUES ('c1', 'm1', 0, "
      "'aes256_gcm_content_master', 'wrap-0', 'enabled')");
  struct Case {
    const char* name;
    bool adopt;
  };
  for (const Case c : {Case{"live", false}, Case{"adopted", true}}) {
    SCOPED_TRACE(c.name);
    const federation::StreamAppend run = bound_run(std::string("stream-") + c.name, c.adopt);
    // PostgreSQL lets one session take an advisory lock it already holds, so the holder needs a
    // connection of its own to block the writer.
    postgres::PgConnection holder = store_.scratch->connect();
    // The lock belongs to the transaction, so it stays held until the COMMIT below. Its two hashed
    // keys must be the pair the append locks, or the run would not wait.
    holder.exec_script(
        "BEGIN; SELECT pg_advisory_xact_lock(hashtext('community_dek'), hashtext('c1'))");
    std::optional<federation::ChunkSlotAnswer> answer;
    std::optional<BlobError> failure;
    // The refusal is caught inside the thread, because an exception that leaves a std::thread's
    // function ends the process. `answer` and `failure` are read again only after the join.
    std::thread writer(
        [&] { failure = refusal_of([&] { answer = blobs().put_blob_chunk(run).at(0); }); });
    // The result is kept and checked after the join. A fatal assertion here would return while the
    // thread is still joinable, and its destructor would end the process.
    const bool waited = await_waiting_lock();
    const std::size_t chunks_while_waiting = blobs().stream_chunks(run.stream_id).chunks.size();
    // The commit must come before the join: the writer is waiting for this lock, so joining first
    // would hang the test.
    holder.exec_script("COMMIT");
    writer.join();
    EXPECT_TRUE(waited) << "the run never waited on c1's lock";
    EXPECT_EQ(chunks_while_waiting, 0u);
    ASSERT_FALSE(failure) << failure->what();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<BlobHash>(*answer));
    EXPECT_EQ(blobs().community_dek_blob_epoch(std::get<BlobHash>(*answer)),
              (federation::BlobEpochBinding{"c1", "m1", 0}));
  }
}

}  // namespace
}  // namespace fenra::store::test
