// The blob rows of the PostgreSQL store against the server that scripts/with-postgres starts
// (FENRA_TEST_POSTGRES_URL), each test in a database of its own.

#include "blob/blob_rows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"

namespace fenra::store::postgres::blob {
namespace {

using test::server_url;

// The inline size limit in bytes, small enough for a test to build bodies on both sides of it: 64
// is stored, 65 is refused.
constexpr std::uint64_t kCap = 64;

// Declared ahead because the fixture's store_inline calls it, while the definition comes after the
// fixture.
federation::BlobHash sha256_of(const federation::BlobBytes& bytes);

// An address with one byte repeated throughout, for rows whose digest is not checked against
// content or is meant not to match.
federation::BlobHash filled(std::uint8_t fill) {
  federation::BlobHash out;
  out.fill(fill);
  return out;
}

// A migrated database of its own, dropped at the end.
class TestDatabase {
 public:
  TestDatabase() : scratch_("fenra_br") {
    backend_ = PostgresBackend::open(scratch_.url(), 4);
    base::log::Capture quiet;  // the phase logs every migration it applies
    run_migrations(*backend_);
  }
  ~TestDatabase() { backend_.reset(); }  // the pool closes before the database is dropped
  std::shared_ptr<PostgresBackend> backend() const { return backend_; }
  PgConnection connect() const { return scratch_.connect(); }

 private:
  test::ScratchDatabase scratch_;
  std::shared_ptr<PostgresBackend> backend_;
};

// Gives each test a fresh database, a store over it, and a separate plain connection. Through that
// connection a test sees what was committed and can write rows the store itself would not produce.
class BlobRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_url().empty()) {
      // Without a server the tests are skipped on a developer's machine but fail under CI, where a
      // skip would let a run that tested nothing pass.
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    // The members are optionals so that nothing connects before the check above has found a
    // server.
    db_.emplace();
    sql_.emplace(db_->connect());
    rows_.emplace(db_->backend(), kCap);
  }

  BlobRows& rows() { return *rows_; }
  PgConnection& sql() { return *sql_; }
  // What is on disk, bypassing the access count.
  std::int64_t count_where(const std::string& where) {
    // The condition is pasted into the statement as it stands, so pass only literals written in
    // the tests.
    return sql()
        .exec("SELECT COUNT(*) AS n FROM fenralens.federation_blobs WHERE " + where)
        .int64(0, "n");
  }
  // Read by plain SQL because get_blob and has_blob raise this counter themselves and would change
  // what is being measured.
  std::int64_t access_count(const federation::BlobHash& sha256) {
    return sql()
        .exec("SELECT access_count FROM fenralens.federation_blobs WHERE sha256 = $1",
              {PgParam::bytes(sha256)})
        .int64(0, "access_count");
  }
  // Stores the bytes under their true digest, so the address check passes and a refusal comes from
  // the scope, the tier, the size or the schema. Returns the address for later reads.
  federation::BlobHash store_inline(const federation::BlobBytes& bytes, std::string_view scope = "federation",
                        federation::CryptoTier tier = federation::CryptoTier::Plaintext,
                        std::optional<std::string> author = std::nullopt) {
    const federation::BlobHash address = sha256_of(bytes);
    rows().store_blob_local(address, federation::blob_body::Inline{bytes}, "text/plain", scope, tier, author);
    return address;
  }

  // The order matters: members are destroyed in reverse, so the store and the plain connection go
  // before the database they use is dropped.
  std::optional<TestDatabase> db_;
  std::optional<PgConnection> sql_;
  std::optional<BlobRows> rows_;
};

federation::BlobHash sha256_of(const federation::BlobBytes& bytes) {
  // The server computes the digest, independently of the store's own check.
  static const std::string url = server_url();
  // The query touches no table, so it runs on the server's own URL instead of a scratch database,
  // and the function can be used outside the fixture. Each call opens a connection of its own.
  const PgResult result =
      PgConnection::connect(url).exec("SELECT sha256($1) AS d", {PgParam::bytes(bytes)});
  const federation::BlobBytes digest = result.bytes(0, "d");
  federation::BlobHash out;
  // A SHA-256 digest is 32 bytes; the copy has no bound of its own and relies on BlobHash having
  // room for them.
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Tries pairs of scope and tier and expects either a stored row that reads back with both values,
// or the exact refusal text and no row at all.
TEST_F(BlobRowsTest, TheStorageFloorDecidesBeforeAnythingIsWritten) {
  struct Case {
    const char* scope;
    federation::CryptoTier tier;
    const char* refusal;  // nullptr: stored
  };
  // The table holds accepted and refused tiers for the same scope where it can, so a floor that
  // refuses or accepts everything fails. The last case puts a quote inside the scope word and
  // expects it escaped in the message.
  const std::vector<Case> cases = {
      {"self", federation::CryptoTier::Plaintext,
       "invalid argument: storage floor: a \"self\" row cannot be recorded at tier Plaintext "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"self", federation::CryptoTier::CommunityDek, nullptr},
      {"family", federation::CryptoTier::InvisibleEncrypted, nullptr},
      {"community", federation::CryptoTier::Plaintext, nullptr},
      {"community", federation::CryptoTier::InvisibleEncrypted,
       "invalid argument: storage floor: a \"community\" row cannot be recorded at tier "
       "InvisibleEncrypted (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"affiliations", federation::CryptoTier::CommunityDek, nullptr},
      {"species", federation::CryptoTier::CommunityDek,
       "invalid argument: storage floor: a \"species\" row cannot be recorded at tier "
       "CommunityDek (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
      {"gal\"axy", federation::CryptoTier::InvisibleEncrypted,
       "invalid argument: storage floor: a \"gal\\\"axy\" row cannot be recorded at tier "
       "InvisibleEncrypted (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " " + std::string(federation::crypto_tier_label(c.tier)));
    // The counter gives each case its own bytes, {'b', 1}, then {'b', 2}, and so its own digest.
    // With shared bytes the first stored row would stay and answer for the later cases.
    const federation::BlobBytes bytes = {'b', ++n};
    if (c.refusal == nullptr) {
      const federation::BlobHash address = store_inline(bytes, c.scope, c.tier);
      const std::optional<federation::BlobHead> head = rows().blob_head(address);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->cohort_scope, c.scope);
      EXPECT_EQ(head->crypto_tier, c.tier);
      continue;
    }
    try {
      store_inline(bytes, c.scope, c.tier);
      // This records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "expected the floor to refuse";
    } catch (const federation::BlobError& error) {
      EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
      EXPECT_EQ(std::string(error.what()), c.refusal);
    }
    // The address is computed afresh because the refused call returned none; an empty head shows
    // that nothing was written.
    EXPECT_FALSE(rows().blob_head(sha256_of(bytes)));
  }
  // An unknown word passes the floor at plaintext; the column's CHECK refuses it.
  try {
    store_inline({'u'}, "galaxy", federation::CryptoTier::Plaintext);
    FAIL() << "expected the column check to refuse";
  } catch (const federation::BlobError& error) {
    // The kind tells who refused: the floor reports InvalidArgument, while a constraint in the
    // database arrives as Backend with the constraint's name in its detail.
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
    // text is the server's and may vary.
    EXPECT_EQ(error.detail().rfind("store_blob_local insert: ", 0), 0u) << error.what();
    EXPECT_NE(error.detail().find("federation_blobs_cohort_scope_check"), std::string::npos);
  }
}

// Sends bodies that a local store must refuse, each with its own error, around one body exactly at
// the cap. The final count shows that the refused ones left no row.
TEST_F(BlobRowsTest, BodyChecksOfALocalStore) {
  const federation::blob_body::ChunkDag dag{federation::ChunkManifest{}};
  // The floor is checked before the body's kind.
  try {
    // This call breaks two rules at once, the floor for "self" at plaintext and the ban on
    // ChunkDag, so the message reveals which check runs first.
    rows().store_blob_local(filled(1), dag, std::nullopt, "self", federation::CryptoTier::Plaintext, {});
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_NE(std::string(error.what()).find("storage floor"), std::string::npos);
  }
  try {
    // With a scope that may be plaintext, the same body gets past the floor and reaches the check
    // of its kind.
    rows().store_blob_local(filled(1), dag, std::nullopt, "federation", federation::CryptoTier::Plaintext, {});
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: store_blob_local does not accept a ChunkDag body — use "
              "put_blob_chunks");
  }

  const federation::BlobBytes at_cap(kCap, 'x');
  const federation::BlobHash stored = store_inline(at_cap);
  EXPECT_EQ(rows().blob_head(stored)->size_bytes, kCap);
  const federation::BlobBytes over_cap(kCap + 1, 'x');
  try {
    store_inline(over_cap);
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InlineSizeExceeded);
  }
  try {
    // The address is not the digest of 'a', and the scope, tier and size are all acceptable, so
    // only the digest comparison can refuse.
    rows().store_blob_local(filled(7), federation::blob_body::Inline{{'a'}}, std::nullopt, "federation",
                            federation::CryptoTier::Plaintext, {});
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::HashMismatch);
  }
  try {
    // 1 << 63 is 9223372036854775808, one more than a signed 64-bit column can hold. Unchecked, it
    // would turn negative on conversion.
    rows().store_blob_local(filled(8), federation::blob_body::External{"s3://b/k", 1ull << 63, {}},
                            std::nullopt, "federation", federation::CryptoTier::Plaintext, {});
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT");
  }
  // The one row is the 64-byte body stored above.
  EXPECT_EQ(count_where("TRUE"), 1);
}

TEST_F(BlobRowsTest, ExternalReferencesAreS3OnlyForTheExactPrefix) {
  struct Case {
    const char* uri;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/key", "s3"},
      {"s3://", "s3"},
      {"S3://bucket/key", "external_url"},
      {"s3:/bucket", "external_url"},
      {"s3:", "external_url"},
      {"https://example.org/b", "external_url"},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // No content is at hand for an external body, so a made-up address is accepted here.
    const federation::BlobHash address = filled(++n);
    // The body's own media type is not stored; the argument is.
    rows().store_blob_local(address, federation::blob_body::External{c.uri, 1000u + n, "image/png"},
                            "video/mp4", "federation", federation::CryptoTier::Plaintext, "key-a");
    // The kind is checked through the head and the reference through the body. Sizes run 1001,
    // 1002 and so on, so a row read back for the wrong case would not match.
    EXPECT_EQ(rows().blob_head(address)->storage_kind, c.kind);
    const std::optional<federation::BlobBody> body = rows().get_blob(address);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, federation::BlobBody(federation::blob_body::External{c.uri, 1000u + n, "video/mp4"}));
  }
}

// A second write of the same bytes succeeds without an error but changes nothing: scope, tier and
// author stay those of the first.
TEST_F(BlobRowsTest, TheFirstWriteOfADigestStays) {
  const federation::BlobBytes bytes = {'s', 'a', 'm', 'e'};
  const federation::BlobHash address = store_inline(bytes, "community", federation::CryptoTier::CommunityDek, "key-first");
  // Scope, tier and author all differ from the first write, so an overwrite of a single one of
  // them would show below.
  store_inline(bytes, "federation", federation::CryptoTier::Plaintext, "key-second");
  const federation::BlobHead head = *rows().blob_head(address);
  EXPECT_EQ(head.cohort_scope, "community");
  EXPECT_EQ(head.crypto_tier, federation::CryptoTier::CommunityDek);
  // The last field is empty because no binding row ties this digest to a community; the delete
  // test adds such a row and reads the id back.
  EXPECT_EQ(rows().blob_provenance(address),
            (federation::BlobProvenance{"key-first", "community", std::nullopt}));
  EXPECT_EQ(count_where("TRUE"), 1);
}

// Fixes which reads count as an access: get_blob and has_blob each add one, blob_head and
// blob_provenance add none. Absent digests are tried first and give empty results, not errors.
TEST_F(BlobRowsTest, ReadsCountAccessesAndHeadsDoNot) {
  const federation::BlobHash absent = filled(0xee);
  EXPECT_FALSE(rows().get_blob(absent));
  EXPECT_FALSE(rows().has_blob(absent));
  EXPECT_FALSE(rows().blob_head(absent));
  EXPECT_FALSE(rows().blob_provenance(absent));

  const federation::BlobBytes bytes = {'h', 'i'};
  const federation::BlobHash address = store_inline(bytes);
  EXPECT_EQ(access_count(address), 0);
  EXPECT_EQ(rows().get_blob(address), federation::BlobBody(federation::blob_body::Inline{bytes}));
  EXPECT_EQ(access_count(address), 1);
  EXPECT_TRUE(rows().has_blob(address));
  // The count is 2 here, one from get_blob and one from has_blob, and must still be 2 after the
  // two metadata reads below.
  EXPECT_EQ(access_count(address), 2);
  rows().blob_head(address);
  rows().blob_provenance(address);
  EXPECT_EQ(access_count(address), 2);
  // A NULL last_accessed_at would make the comparison NULL and drop the row from the count, so
  // this also shows that the time was set.
  EXPECT_EQ(count_where("last_accessed_at >= first_seen_at"), 1);
}

// Follows a chunk DAG through its life: written in one call, read back as a parsed manifest, read
// again once its root is marked as sealed, and finally a second DAG that must vanish because one
// of its rows is bad.
TEST_F(BlobRowsTest, ChunkDagsAreWrittenWholeAndReadByTier) {
  const federation::BlobBytes a = {'c', '1'}, b = {'c', '2', '2'};
  const federation::BlobHash ha = sha256_of(a), hb = sha256_of(b);
  // The manifest is spelled out by hand because the root's address is the digest of exactly these
  // bytes. The sizes must agree: chunks of 2 and 3 bytes give the total of 5.
  const std::string manifest_text = R"({"chunks":[{"sha":")" + base::hex_encode(ha) +
                                    R"(","size":2},{"sha":")" + base::hex_encode(hb) +
                                    R"(","size":3}],"total_size":5,"v":1})";
  const federation::BlobBytes manifest(manifest_text.begin(), manifest_text.end());
  const federation::BlobHash root = sha256_of(manifest);
  rows().put_blob_chunks({{ha, "inline", a, std::nullopt, 2},
                          {hb, "inline", b, std::nullopt, 3},
                          {root, "chunk_dag", manifest, std::nullopt, 5}});
  const std::optional<federation::BlobBody> read = rows().get_blob(root);
  ASSERT_TRUE(read);
  const auto* dag = std::get_if<federation::blob_body::ChunkDag>(&*read);
  ASSERT_NE(dag, nullptr);
  EXPECT_EQ(dag->manifest.total_size, 5u);
  ASSERT_EQ(dag->manifest.chunks.size(), 2u);
  EXPECT_EQ(dag->manifest.chunks[1].sha256, hb);
  // The call takes no media type, scope, tier or author, so all three rows, both chunks and the
  // root, must carry these values.
  EXPECT_EQ(count_where("media_type IS NULL AND cohort_scope = 'federation' AND crypto_tier = "
                        "'plaintext' AND author_key_id IS NULL"),
            3);

  // A sealed root comes back as its stored bytes, unopened.
  sql().exec(
      "UPDATE fenralens.federation_blobs SET crypto_tier = 'community_dek' WHERE sha256 = $1",
      {PgParam::bytes(root)});
  // The row still has the kind chunk_dag; the tier alone makes the read return the manifest's
  // bytes as an inline body instead of parsing them.
  EXPECT_EQ(rows().get_blob(root), federation::BlobBody(federation::blob_body::Inline{manifest}));

  // A failing row leaves none of its DAG: the second row breaks the kind-columns check.
  const federation::BlobBytes c = {'c', '3'};
  try {
    // The first row is valid by itself, so its absence afterwards can only come from the rollback.
    // The second claims to be inline but carries a reference and no bytes.
    rows().put_blob_chunks({{sha256_of(c), "inline", c, std::nullopt, 2},
                            {filled(9), "inline", std::nullopt, "s3://x", 2}});
    FAIL() << "expected the insert to be refused";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.detail().rfind("put_blob_chunks insert: ", 0), 0u) << error.what();
  }
  EXPECT_FALSE(rows().blob_head(sha256_of(c)));
}

// Places rows that the schema normally keeps out and checks how the store reads them. The two
// constraints are dropped first, which harms no other test because the database belongs to this
// one.
TEST_F(BlobRowsTest, RowsTheSchemaWouldRefuseReadAsTheirPartSays) {
  sql().exec_script(
      "ALTER TABLE fenralens.federation_blobs DROP CONSTRAINT "
      "federation_blobs_size_bytes_non_negative, DROP CONSTRAINT "
      "federation_blobs_crypto_tier_check");
  const federation::BlobHash negative = filled(1);
  sql().exec(
      "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, external_ref, size_bytes) "
      "VALUES ($1, 's3', 's3://b/k', -5)",
      {PgParam::bytes(negative)});
  // The two reads treat the size of -5 differently: the head reports 0, while get_blob below fails
  // and names the broken constraint.
  EXPECT_EQ(rows().blob_head(negative)->size_bytes, 0u);
  try {
    rows().get_blob(negative);
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(std::string(error.what()),
              "backend: size_bytes column went negative — schema CHECK violated");
  }
  const federation::BlobHash odd_tier = filled(2);
  sql().exec(
      "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
      "crypto_tier) VALUES ($1, 'inline', '\\x00', 1, 'rot13')",
      {PgParam::bytes(odd_tier)});
  // The tier is stored as text, and a word outside the known set must raise an error that quotes
  // it instead of falling back to some default tier.
  try {
    rows().blob_head(odd_tier);
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: blob_head: row carries unknown tier \"rot13\"");
  }
}

// Deletes a root with two children and expects the children, their bindings and the manifest links
// to go with it, while an unrelated blob with its own binding stays.
TEST_F(BlobRowsTest, DeleteTakesChildrenAndBindingsAlongInOneTransaction) {
  // A digest that is not stored answers false and raises no error; the last line expects the same
  // of a repeated delete.
  EXPECT_FALSE(rows().delete_blob(filled(0x55)));

  const federation::BlobHash root = store_inline({'r'}, "community", federation::CryptoTier::CommunityDek);
  const federation::BlobHash child1 = store_inline({'1'}, "community", federation::CryptoTier::CommunityDek);
  const federation::BlobHash child2 = store_inline({'2'}, "community", federation::CryptoTier::CommunityDek);
  const federation::BlobHash other = store_inline({'o'}, "community", federation::CryptoTier::CommunityDek);
  for (int i = 0; i < 2; ++i) {
    // The links are written by hand, index 0 to child1 and index 1 to child2, because these blobs
    // were stored singly and not as a DAG.
    sql().exec(
        "INSERT INTO fenralens.federation_manifest_children (root_sha256, child_index, "
        "child_sha256) VALUES ($1, $2, $3)",
        {PgParam::bytes(root), i, PgParam::bytes(i == 0 ? child1 : child2)});
  }
  // All four blobs get a binding, including the unrelated one, so a delete that cleared the whole
  // table would be noticed.
  for (const federation::BlobHash& h : {root, child1, child2, other}) {
    sql().exec(
        "INSERT INTO fenralens.federation_community_blob_epoch (at_rest_sha256, "
        "community_key_id, epoch, minter_key_id) VALUES ($1, 'comm-1', 0, 'key-m')",
        {PgParam::bytes(h)});
  }
  EXPECT_EQ(rows().blob_provenance(root)->community_key_id, "comm-1");

  EXPECT_TRUE(rows().delete_blob(root));
  for (const federation::BlobHash& h : {root, child1, child2}) EXPECT_FALSE(rows().blob_head(h));
  EXPECT_TRUE(rows().blob_head(other));
  const PgResult left = sql().exec(
      "SELECT (SELECT COUNT(*) FROM fenralens.federation_community_blob_epoch) AS bindings, "
      "(SELECT COUNT(*) FROM fenralens.federation_manifest_children) AS children");
  // Of four bindings the three for the root and its children are gone, which leaves the one of the
  // unrelated blob; both manifest links went with the root.
  EXPECT_EQ(left.int64(0, "bindings"), 1);
  EXPECT_EQ(left.int64(0, "children"), 0);
  EXPECT_FALSE(rows().delete_blob(root));
}

// Uses plain TEST because it needs no server: it points at a local port where none is expected to
// listen. Opening the backend must succeed even so, as the failure is expected only when a client
// is first taken.
TEST(BlobRowsPool, APoolFailureIsRetriedFourTimesAndCarriedWhole) {
  BlobRows rows(PostgresBackend::open("postgresql://127.0.0.1:1/none", 1), kCap);
  const auto started = std::chrono::steady_clock::now();
  try {
    rows.has_blob(filled(1));
    FAIL();
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    // The doubled "backend: " is intended: the pool's error text, with its own prefix, is carried
    // whole inside the BlobError, which adds another.
    EXPECT_EQ(std::string(error.what()).rfind("backend: backend: pool get (after 4 attempts): ", 0),
              0u)
        << error.what();
  }
  // Four attempts have three waits between them, and together these must last at least 300 ms; a
  // retry loop without pauses would finish sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  try {
    rows.delete_blob(filled(1));
    FAIL();
  } catch (const federation::BlobError& error) {
    // Deleting names its step, so "pool get: " stands between the two prefixes here, unlike in
    // has_blob above.
    EXPECT_EQ(std::string(error.what())
                  .rfind("backend: pool get: backend: pool get (after 4 attempts): ", 0),
              0u)
        << error.what();
  }
}

// A chunk DAG whose second insert waits on a row another transaction is writing: the connection
// is lost there; nothing of the DAG stays, and the store does not retry the statement.
TEST_F(BlobRowsTest, AConnectionLostMidDagLeavesNoRowBehind) {
  const federation::BlobBytes a = {'k', '1'}, b = {'k', '2'};
  const federation::BlobHash ha = sha256_of(a), hb = sha256_of(b);
  // The blocker has a connection of its own because it must hold a transaction open while sql()
  // keeps polling outside it.
  PgConnection blocker = db_->connect();
  blocker.exec("BEGIN");
  // This row stays uncommitted, so an insert of the same digest has to wait for the transaction's
  // outcome. That holds the DAG at its second row, after the first has been written.
  blocker.exec(
      "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) "
      "VALUES ($1, 'inline', $2, 2)",
      {PgParam::bytes(hb), PgParam::bytes(b)});

  // The write runs on another thread because it blocks on that row while this thread finds its
  // connection and ends it.
  auto put = std::async(std::launch::async, [&] {
    rows().put_blob_chunks(
        {{ha, "inline", a, std::nullopt, 2}, {hb, "inline", b, std::nullopt, 2}});
  });
  const bool killed = test_support::eventually([&] {
    const PgResult waiting = sql().exec(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE 'INSERT INTO fenralens.federation_blobs%'");
    // Exactly one waiting insert means the DAG has reached its second row; until then the poll
    // tries again. The query is limited to the current database, so inserts of other tests are not
    // hit.
    if (waiting.rows() != 1) return false;
    sql().exec("SELECT pg_terminate_backend($1::int)", {waiting.int32(0, "pid")});
    return true;
  });
  ASSERT_TRUE(killed);
  try {
    // get() rethrows on this thread what the write threw on the other, so the BlobError can be
    // caught and inspected here.
    put.get();
    FAIL() << "expected the lost connection to fail the write";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.detail().rfind("put_blob_chunks insert: ", 0), 0u) << error.what();
  }
  // With the blocker rolled back, a row for the second chunk could only have come from the store,
  // so both heads below test the lost write alone.
  blocker.exec("ROLLBACK");
  EXPECT_FALSE(rows().blob_head(ha));
  EXPECT_FALSE(rows().blob_head(hb));
  // The caller's repeat gets a fresh client and writes the whole DAG.
  rows().put_blob_chunks({{ha, "inline", a, std::nullopt, 2}, {hb, "inline", b, std::nullopt, 2}});
  // Both rows now exist, which also shows that the broken connection does not keep the pool from
  // serving the next call.
  EXPECT_TRUE(rows().blob_head(ha));
  EXPECT_TRUE(rows().blob_head(hb));
}

}  // namespace
}  // namespace fenra::store::postgres::blob
