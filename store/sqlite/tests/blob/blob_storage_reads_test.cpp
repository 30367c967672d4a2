// The blob reads of SqliteBlobStorage: bodies by storage kind and tier, the access stamp, range
// reads over inline, external and chunk-DAG blobs (including the chunk walk's refusals), heads
// and provenance. Blob rows are written with raw SQL: their writers are another area's.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::sha_of;

// Writes the plaintext manifest by hand, with the sizes taken from the chunks and the total from
// the caller. The root's address is the hash of this exact text, so a changed key order or an
// added space gives another root.
std::string manifest_json(const std::vector<federation::BlobBytes>& chunks, std::uint64_t total) {
  std::string out = "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += ",";
    out += "{\"sha\":\"" + base::hex_encode(sha_of(chunks[i])) +
           "\",\"size\":" + std::to_string(chunks[i].size()) + "}";
  }
  return out + "],\"total_size\":" + std::to_string(total) + ",\"v\":1}";
}

class BlobReadsTest : public ::testing::Test {
 protected:
  blob_test::Store store_;
  SqliteBlobStorage& blobs() { return store_.storage(); }

  // A plaintext chunk DAG over the given chunks (stored unless listed in `missing`).
  federation::BlobHash put_dag(const std::vector<federation::BlobBytes>& chunks, std::uint64_t total) {
    for (const federation::BlobBytes& chunk : chunks) store_.put_inline(chunk);
    const federation::BlobBytes manifest = bytes_of(manifest_json(chunks, total));
    const federation::BlobHash root = sha_of(manifest);
    // The size column holds the length of the content the DAG stands for, not the length of the
    // manifest, and ranges over the DAG are clamped against it.
    store_.put_row(root, "chunk_dag", manifest, std::nullopt, static_cast<std::int64_t>(total));
    return root;
  }
};

TEST_F(BlobReadsTest, BodiesFollowKindAndTierAndEveryFoundReadCountsOneAccess) {
  const federation::BlobBytes inline_bytes = bytes_of("hello");
  store_.put_inline(inline_bytes);
  const federation::BlobHash s3 = sha_of(bytes_of("s3"));
  store_.put_row(s3, "s3", std::nullopt, "s3://bucket/key", 99);
  const federation::BlobBytes sealed_manifest = blob_test::seal("{\"v\":2}");
  // The row is a chunk_dag by kind but sealed by tier. The kind alone would call for parsing,
  // which cannot work on sealed bytes, so the tier has to be looked at first.
  store_.put_row(sha_of(sealed_manifest), "chunk_dag", sealed_manifest, std::nullopt, 7,
                 "community_dek", "community");
  const federation::BlobHash dag = put_dag({bytes_of("abc")}, 3);

  EXPECT_EQ(blobs().get_blob(sha_of(inline_bytes)), federation::BlobBody(federation::blob_body::Inline{inline_bytes}));
  // An external body is answered with its location and recorded size. There is nothing behind this
  // address, so the read cannot have fetched it.
  EXPECT_EQ(blobs().get_blob(s3), federation::BlobBody(federation::blob_body::External{"s3://bucket/key", 99, {}}));
  // A sealed manifest is handed back sealed; a plaintext one parsed.
  EXPECT_EQ(blobs().get_blob(sha_of(sealed_manifest)),
            federation::BlobBody(federation::blob_body::Inline{sealed_manifest}));
  const std::optional<federation::BlobBody> parsed = blobs().get_blob(dag);
  // This must stop the test on failure, because the next line takes the variant's alternative
  // without looking.
  ASSERT_TRUE(parsed && std::holds_alternative<federation::blob_body::ChunkDag>(*parsed));
  const federation::ChunkManifest& manifest = std::get<federation::blob_body::ChunkDag>(*parsed).manifest;
  ASSERT_EQ(manifest.chunks.size(), 1u);
  EXPECT_EQ(manifest.chunks[0].sha256, sha_of(bytes_of("abc")));
  EXPECT_EQ(manifest.chunks[0].size, 3u);

  EXPECT_EQ(store_.access_count(sha_of(inline_bytes)), 1);
  // Asking whether a blob exists counts as an access like reading it, which takes the count from 1
  // to 2.
  EXPECT_TRUE(blobs().has_blob(sha_of(inline_bytes)));
  EXPECT_EQ(store_.access_count(sha_of(inline_bytes)), 2);
  // The size of 5 picks out \"hello\", the one inline row of that length. Dropping the first 19
  // characters removes the date and the time to the second, so what remains is an optional
  // fraction and the UTC offset.
  EXPECT_EQ(store_
                .text("SELECT a.last_accessed_at FROM federation_blob_access a JOIN "
                      "federation_blobs b ON b.sha256 = a.sha256 WHERE b.storage_kind = "
                      "'inline' AND b.size_bytes = 5")
                ->substr(19)
                .ends_with("+00:00"),
            true);

  const federation::BlobHash absent = sha_of(bytes_of("absent"));
  EXPECT_EQ(blobs().get_blob(absent), std::nullopt);
  EXPECT_FALSE(blobs().has_blob(absent));
  // The five rows are the inline body, the s3 row, the sealed manifest, the chunk \"abc\" and its
  // DAG. Looking for an absent blob added none.
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_blobs"), 5);
}

TEST_F(BlobReadsTest, InlineAndExternalRanges) {
  const federation::BlobBytes bytes = bytes_of("0123456789");
  store_.put_inline(bytes);
  const federation::BlobHash sha = sha_of(bytes);
  const federation::BlobHash url = sha_of(bytes_of("url"));
  store_.put_row(url, "external_url", std::nullopt, "https://x/y", 50);

  struct Case {
    std::uint64_t start, end;
    std::string expected;
  };
  // Both ends of a range are inclusive, so 3 to 3 is one byte. An end past the body is cut to the
  // last byte: 7 to 1000 over ten bytes becomes 7 to 9 and gives \"789\".
  for (const Case& c : std::vector<Case>{{3, 3, "3"}, {0, 9, "0123456789"}, {7, 1000, "789"}}) {
    EXPECT_EQ(blobs().get_blob_range(sha, c.start, c.end),
              federation::BlobRange(federation::blob_range::Bytes{bytes_of(c.expected)}))
        << c.start << ".." << c.end;
  }
  // The caller gets what it needs to fetch the range itself: the address, the size and the clamped
  // ends. Here 80 is cut to 49, the last byte of 50.
  EXPECT_EQ(blobs().get_blob_range(url, 10, 80),
            federation::BlobRange(federation::blob_range::External{"https://x/y", std::nullopt, 50, 10, 49}));

  // A reversed range is the caller's mistake and has a different kind from a range that is well
  // formed but lies past the end.
  const federation::BlobError reversed = refusal_of([&] { blobs().get_blob_range(sha, 4, 3); });
  EXPECT_EQ(reversed.kind(), federation::BlobError::Kind::InvalidArgument);
  EXPECT_STREQ(reversed.what(), "invalid argument: range_start > range_end");

  // The count is read first and compared as a difference, because the ranges above have already
  // been counted.
  const std::int64_t before = store_.access_count(sha);
  // The last byte is at offset 9, so a start of 10, equal to the size, is the first one refused.
  // The end of 12 is not what matters, as ends are clamped.
  const federation::BlobError past = refusal_of([&] { blobs().get_blob_range(sha, 10, 12); });
  EXPECT_EQ(past.kind(), federation::BlobError::Kind::RangeNotSatisfiable);
  EXPECT_STREQ(past.what(), "range start 10 not satisfiable for blob of size 10");
  EXPECT_EQ(store_.access_count(sha), before + 1);  // still an access
  // An absent blob is nullopt, not an error, so callers must tell it apart from a range that was
  // refused.
  EXPECT_EQ(blobs().get_blob_range(sha_of(bytes_of("none")), 0, 1), std::nullopt);
}

TEST_F(BlobReadsTest, ChunkDagRangeWalksOnlyTheCoveringChunks) {
  // By offset, \"abc\" holds 0 to 2, \"defg\" 3 to 6 and \"hi\" 7 to 8. The empty chunk at 3
  // covers no byte, and it must neither end the walk nor shift what follows.
  const std::vector<federation::BlobBytes> chunks = {bytes_of("abc"), bytes_of(""), bytes_of("defg"),
                                         bytes_of("hi")};
  const federation::BlobHash root = put_dag(chunks, 9);
  // The range takes the last byte of \"abc\" and all of \"defg\". It ends at 6, one byte before
  // \"hi\" begins.
  EXPECT_EQ(blobs().get_blob_range(root, 2, 6), federation::BlobRange(federation::blob_range::Bytes{bytes_of("cdefg")}));
  EXPECT_EQ(blobs().get_blob_range(root, 0, 100),
            federation::BlobRange(federation::blob_range::Bytes{bytes_of("abcdefghi")}));
  // The last chunk lies beyond the range: never read.
  EXPECT_EQ(store_.access_count(sha_of(bytes_of("hi"))), 1);

  // Chunks that end before the clamped end answer what they cover.
  const federation::BlobHash short_root = put_dag({bytes_of("xy")}, 2);
  // The condition on the kind is needed because the chunks \"hi\" and \"xy\" also have a size of
  // 2. The root now claims 10 bytes while its manifest still lists 2.
  store_.exec(
      "UPDATE federation_blobs SET size_bytes = 10 WHERE storage_kind = 'chunk_dag' AND "
      "size_bytes = 2");
  EXPECT_EQ(blobs().get_blob_range(short_root, 0, 9), federation::BlobRange(federation::blob_range::Bytes{bytes_of("xy")}));
  // A declared size far beyond what the chunks hold: the answer is still what they cover.
  store_.exec("UPDATE federation_blobs SET size_bytes = 9223372036854775807 WHERE sha256 = x'" +
              base::hex_encode(short_root) + "'");
  // The end is cut to one below the declared size, about 9.2e18, while the chunks hold two bytes.
  // The walk must finish at the end of the manifest, without overflow and without setting aside
  // memory for the declared size.
  EXPECT_EQ(blobs().get_blob_range(short_root, 0, std::numeric_limits<std::uint64_t>::max()),
            federation::BlobRange(federation::blob_range::Bytes{bytes_of("xy")}));
}

TEST_F(BlobReadsTest, ChunkDagRangeRefusesMissingExternalAndTamperedChunks) {
  const federation::BlobBytes kept = bytes_of("kept");
  const federation::BlobBytes gone = bytes_of("gone");
  const federation::BlobHash root = put_dag({kept, gone}, 8);
  // The row is found by its content. The literal is cast because SQLite never treats a text value
  // and a blob as equal, so a plain 'gone' would match no row.
  store_.exec(
      "DELETE FROM federation_blobs WHERE size_bytes = 4 AND bytes_inline = CAST('gone' "
      "AS BLOB)");
  // \"kept\" covers 0 to 3 and \"gone\" 4 to 7, so this range needs both. The answer is a refusal,
  // not the four bytes that could still be read.
  const federation::BlobError missing = refusal_of([&] { blobs().get_blob_range(root, 0, 7); });
  EXPECT_EQ(missing.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(missing.detail(), "chunk_dag covering chunk " + base::hex_encode(sha_of(gone)) +
                                  " is missing from federation_blobs");
  // A range inside the held chunk does not reach the missing one.
  EXPECT_EQ(blobs().get_blob_range(root, 1, 2), federation::BlobRange(federation::blob_range::Bytes{bytes_of("ep")}));

  // The missing chunk returns under the same hash and size but as an external row, so its storage
  // kind is the one thing left to refuse.
  store_.put_row(sha_of(gone), "s3", std::nullopt, "s3://b/k", 4);
  const federation::BlobError external = refusal_of([&] { blobs().get_blob_range(root, 0, 7); });
  EXPECT_EQ(external.kind(), federation::BlobError::Kind::RangeSpansExternalChunk);

  // The new body has the same length, so a size check would pass and the hash has to catch it. The
  // cast keeps the column a blob.
  store_.exec(
      "UPDATE federation_blobs SET bytes_inline = CAST('KEPT' AS BLOB) WHERE "
      "bytes_inline = CAST('kept' AS BLOB)");
  // Two of the four bytes are asked for, yet the mismatch is found, because the hash is taken over
  // the whole chunk before a part of it is handed out.
  const federation::BlobError tampered = refusal_of([&] { blobs().get_blob_range(root, 0, 1); });
  EXPECT_EQ(tampered.kind(), federation::BlobError::Kind::HashMismatch);
  EXPECT_EQ(std::string(tampered.what()),
            "blob hash mismatch: expected sha256=" + base::hex_encode(sha_of(kept)) +
                ", computed=" + base::hex_encode(sha_of(bytes_of("KEPT"))));
}

// The stamps of the chunk walk, on the writer alone and with readers: every covering chunk read
// counts once (one listed twice, twice) at an instant no earlier than the root's and in walk
// order; the chunk a refusal names counts once its row was read, and no chunk after a refusal is
// read. A failure reading a chunk's row is get_blob's own refusal, word for word.
TEST(BlobRangeStamps, EachChunkReadCountsUpToTheRefusal) {
  // Ways to spoil one DAG. Two of them, kFirstTwice and kOtherSize, act on the manifest before it
  // is stored; the others change the middle chunk's row afterwards.
  enum class Spoil {
    kNone,
    kFirstTwice,
    kMissing,
    kTampered,
    kExternal,
    kNested,
    kOtherSize,
    kTextBody
  };
  struct Case {
    std::string name;
    Spoil spoil;
    std::optional<federation::BlobError::Kind> refusal;
    std::vector<std::int64_t> counts;  // first, middle, last chunk after the range; -1: no row
  };
  using Kind = federation::BlobError::Kind;
  // The middle count shows how far the walk came. It is 1 where the row was read and then refused,
  // 0 for the text body, whose row read itself failed, and -1 where there is no row. The last
  // chunk stays at 0 after each refusal.
  const std::vector<Case> cases = {
      {"whole walk", Spoil::kNone, std::nullopt, {1, 1, 1}},
      {"first listed twice", Spoil::kFirstTwice, std::nullopt, {2, 1, 1}},
      {"missing middle", Spoil::kMissing, Kind::Backend, {1, -1, 0}},
      {"tampered middle", Spoil::kTampered, Kind::HashMismatch, {1, 1, 0}},
      {"external middle", Spoil::kExternal, Kind::RangeSpansExternalChunk, {1, 1, 0}},
      {"nested middle", Spoil::kNested, Kind::Backend, {1, 1, 0}},
      {"middle of another size", Spoil::kOtherSize, Kind::Backend, {1, 1, 0}},
      {"text body in the middle", Spoil::kTextBody, Kind::Backend, {1, 0, 0}},
  };
  for (const std::optional<std::string>& readers :
       {std::optional<std::string>(), std::optional<std::string>("2")}) {
    // All eight cases share one store, so a count left over from one case could show up in
    // another; the case number in the chunk contents prevents that.
    blob_test::Store store(readers);
    SqliteBlobStorage& blobs = store.storage();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name + (readers ? " (readers)" : " (writer only)"));
      const std::string tag = std::to_string(i);
      const federation::BlobBytes first = bytes_of("first-" + tag),
                                  middle = bytes_of("middle-" + tag),
                                  last = bytes_of("last-" + tag);
      for (const federation::BlobBytes& chunk : {first, middle, last}) store.put_inline(chunk);
      const std::string middle_row = "x'" + base::hex_encode(sha_of(middle)) + "'";
      // Changes the body and leaves the hash column as it was, so the walk still finds the row by
      // its address. The argument is an SQL expression and not a value, which is why callers pass
      // a CAST.
      const auto set_middle_body = [&](const std::string& body) {
        store.exec("UPDATE federation_blobs SET bytes_inline = " + body + " WHERE sha256 = " +
                   middle_row);
      };

      // Each chunk travels with the size the manifest will state for it, so that the stated size
      // can be made wrong without touching the stored chunk.
      std::vector<std::pair<federation::BlobBytes, std::size_t>> listed = {
          {first, first.size()}, {middle, middle.size()}, {last, last.size()}};
      if (c.spoil == Spoil::kFirstTwice) listed.insert(listed.begin(), {first, first.size()});
      // Index 1 is the middle chunk because no entry was put in front in this case.
      if (c.spoil == Spoil::kOtherSize) listed[1].second += 1;
      // The manifest is built here and not by manifest_json, which takes the sizes from the chunks
      // themselves and so cannot state a false one.
      std::string manifest = "{\"chunks\":[";
      federation::BlobBytes whole;
      std::uint64_t total = 0;
      for (const auto& [chunk, size] : listed) {
        // The running total doubles as the test for the first entry. That works because no chunk
        // here is empty; an empty first chunk would lose the comma after it.
        if (total) manifest += ",";
        manifest += "{\"sha\":\"" + base::hex_encode(sha_of(chunk)) +
                    "\",\"size\":" + std::to_string(size) + "}";
        // This collects the real bytes in listed order, a repeated chunk included, and is what the
        // successful ranges are compared with. The total below adds the stated sizes instead.
        whole.insert(whole.end(), chunk.begin(), chunk.end());
        total += size;
      }
      manifest += "],\"total_size\":" + std::to_string(total) + ",\"v\":1}";
      const federation::BlobBytes manifest_bytes = bytes_of(manifest);
      const federation::BlobHash root = sha_of(manifest_bytes);
      store.put_row(root, "chunk_dag", manifest_bytes, std::nullopt,
                    static_cast<std::int64_t>(total));

      // The damage comes after the manifest was hashed and stored, so the root stays valid and
      // still points at the middle chunk's original hash.
      switch (c.spoil) {
        case Spoil::kMissing:
          store.exec("DELETE FROM federation_blobs WHERE sha256 = " + middle_row);
          break;
        case Spoil::kTampered:
          set_middle_body("CAST('tampered' AS BLOB)");
          break;
        case Spoil::kExternal:
        case Spoil::kNested:
          // The inline row has to go first, as the new row takes its place under the same hash.
          store.exec("DELETE FROM federation_blobs WHERE sha256 = " + middle_row);
          if (c.spoil == Spoil::kExternal) {
            store.put_row(sha_of(middle), "s3", std::nullopt, "s3://b/k",
                          static_cast<std::int64_t>(middle.size()));
          } else {
            // This body does not hash to the address it is stored under. The test still expects
            // the nested DAG refusal, so the kind of a row is checked before its hash.
            store.put_row(sha_of(middle), "chunk_dag", bytes_of(manifest_json({last}, last.size())),
                          std::nullopt, static_cast<std::int64_t>(last.size()));
          }
          break;
        case Spoil::kTextBody:
          // The bytes stay the same and just the column's type changes, which makes the row
          // unreadable as a blob before its hash could be compared.
          set_middle_body("CAST(bytes_inline AS TEXT)");
          break;
        default:
          break;
      }

      // From inside the first listed chunk to inside the last: both ends are partial reads.
      const std::uint64_t start = 2, end = total - 3;
      if (!c.refusal) {
        // The end is inclusive in a range and exclusive for an iterator, hence the one added to
        // it.
        EXPECT_EQ(blobs.get_blob_range(root, start, end),
                  federation::BlobRange(federation::blob_range::Bytes{federation::BlobBytes(
                      whole.begin() + static_cast<std::ptrdiff_t>(start),
                      whole.begin() + static_cast<std::ptrdiff_t>(end + 1))}));
      } else {
        const federation::BlobError refused =
            refusal_of([&] { blobs.get_blob_range(root, start, end); });
        EXPECT_EQ(refused.kind(), *c.refusal);
        const std::string sha = base::hex_encode(sha_of(middle));
        switch (c.spoil) {
          case Spoil::kMissing:
            EXPECT_EQ(refused.detail(),
                      "chunk_dag covering chunk " + sha + " is missing from federation_blobs");
            break;
          case Spoil::kTampered:
            EXPECT_EQ(std::string(refused.what()),
                      "blob hash mismatch: expected sha256=" + sha +
                          ", computed=" + base::hex_encode(sha_of(bytes_of("tampered"))));
            break;
          case Spoil::kNested:
            EXPECT_EQ(refused.detail(),
                      "chunk_dag covering chunk " + sha + " is itself a ChunkDag (nested DAG)");
            break;
          // In the message the first number is the length of the stored row and the second the
          // manifest's: 8 against 9 for a one-digit case number.
          case Spoil::kOtherSize:
            EXPECT_EQ(refused.detail(),
                      "chunk_dag chunk " + sha + " is " + std::to_string(middle.size()) +
                          " bytes but manifest size is " + std::to_string(middle.size() + 1));
            break;
          case Spoil::kTextBody: {
            // Reading the middle chunk on its own must fail in the same words. This read happens
            // before the counts are compared, and it also adds no access, as the expected 0 for
            // the middle shows.
            const federation::BlobError alone = refusal_of([&] { blobs.get_blob(sha_of(middle)); });
            EXPECT_EQ(std::string(refused.what()), alone.what());
            EXPECT_TRUE(refused.detail().starts_with("get_blob: ")) << refused.what();
            break;
          }
          default:
            break;
        }
      }
      // The root counts once whether the walk succeeds or is refused, and once however many chunks
      // it covers.
      EXPECT_EQ(store.access_count(root), 1);
      EXPECT_EQ((std::vector<std::int64_t>{store.access_count(sha_of(first)),
                                           store.access_count(sha_of(middle)),
                                           store.access_count(sha_of(last))}),
                c.counts);
      // The order of the stamps is checked for the plain walk alone, where each chunk was read
      // exactly once and its last access is its place in the walk.
      if (c.spoil == Spoil::kNone) {
        const auto stamp = [&](const federation::BlobBytes& bytes) {
          return store
              .text("SELECT last_accessed_at FROM federation_blob_access WHERE sha256 = x'" +
                    base::hex_encode(sha_of(bytes)) + "'")
              .value_or("");
        };
        const std::string at_root =
            store
                .text("SELECT last_accessed_at FROM federation_blob_access WHERE sha256 = x'" +
                      base::hex_encode(root) + "'")
                .value_or("");
        // The stored text's order is time order.
        EXPECT_LE(at_root, stamp(first));
        // Less than or equal, because two reads close together may get the same instant.
        EXPECT_LE(stamp(first), stamp(middle));
        EXPECT_LE(stamp(middle), stamp(last));
      }
    }
  }
}

TEST_F(BlobReadsTest, HeadAndProvenanceRecordNoAccess) {
  const federation::BlobBytes bytes = blob_test::seal("community text");
  store_.put_row(sha_of(bytes), "inline", bytes, std::nullopt,
                 static_cast<std::int64_t>(bytes.size()), "community_dek", "community", "author-1");
  // The hash is copied from the blob table, which holds one row at this point, so exactly one
  // binding is made and no hash has to be written into the SQL.
  store_.exec(
      "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
      "minter_key_id, epoch) SELECT sha256, 'community-1', 'minter-1', 1 FROM "
      "federation_blobs");
  // The size is that of the sealed bytes as stored, not of the text inside them.
  EXPECT_EQ(blobs().blob_head(sha_of(bytes)),
            (federation::BlobHead{"inline", federation::CryptoTier::CommunityDek, "community", bytes.size()}));
  EXPECT_EQ(blobs().blob_provenance(sha_of(bytes)),
            (federation::BlobProvenance{"author-1", "community", "community-1"}));
  // The count is read after both calls, so it shows that neither of them left an access stamp.
  EXPECT_EQ(store_.access_count(sha_of(bytes)), 0);
  EXPECT_EQ(blobs().blob_head(sha_of(bytes_of("x"))), std::nullopt);
  EXPECT_EQ(blobs().blob_provenance(sha_of(bytes_of("x"))), std::nullopt);
}

// The statements every reader of a store runs, each with the kind of the reader that ran it,
// through SQLite's trace hook; the hooks come off before the readers are given back for good.
class ReaderLog {
 public:
  // Needs a store opened with readers, since the pool is dereferenced at once. Statements that ran
  // before the log was made are not in it.
  explicit ReaderLog(SqliteBackend& backend) : pool_(*backend.readers()) { hook(true); }
  // The hooks point into this object, so they must be gone before its members are. Declare a log
  // after its store, so that it is destroyed while the pool still exists.
  ~ReaderLog() { hook(false); }

  // The kinds of reader that ran a statement whose text holds `sql`.
  std::set<ReadKind> kinds_running(std::string_view sql) const {
    std::set<ReadKind> kinds;
    for (const auto& [kind, text] : statements_) {
      if (text.find(sql) != std::string::npos) kinds.insert(kind);
    }
    return kinds;
  }

 private:
  // The context handed to SQLite with each reader: where to log, and which kind of reader it is.
  struct Hook {
    ReaderLog* log;
    ReadKind kind;
  };
  // Has the signature SQLite asks for and is static because it is called as a C function. For a
  // statement event the third argument is the prepared statement.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    const auto* hook = static_cast<const Hook*>(context);
    // The text has its parameters unexpanded, so a search may contain ?1. It is copied because
    // SQLite owns the original. There is no lock, so while a log exists the readers must be used
    // from one thread.
    hook->log->statements_.emplace_back(hook->kind,
                                        sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
  // Every reader out at once, each hooked (or unhooked) once.
  void hook(bool on) {
    std::vector<ReadPool::Lease> leases;
    // The leases are collected before a hook is set. If they were returned one by one, the pool
    // could hand out the same reader twice and leave another without a hook. Nothing else may hold
    // a reader meanwhile.
    for (std::size_t i = 0; i < pool_.total(); ++i) leases.push_back(pool_.acquire());
    for (ReadPool::Lease& lease : leases) {
      if (on) hooks_.push_back(std::make_unique<Hook>(Hook{this, lease.kind()}));
      // An event mask of 0 with a null callback removes the hook. When hooking, the context is the
      // entry just added.
      sqlite3_trace_v2(lease->handle(), on ? SQLITE_TRACE_STMT : 0, on ? &on_statement : nullptr,
                       on ? hooks_.back().get() : nullptr);
    }
  }

  ReadPool& pool_;
  // SQLite keeps the raw address of each hook, so each is allocated on its own: growing the vector
  // moves the pointers and not the hooks.
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::vector<std::pair<ReadKind, std::string>> statements_;
};

// A plaintext chunk DAG over `chunks`, each stored inline, on `store`.
federation::BlobHash put_file_dag(blob_test::Store& store,
                                  const std::vector<federation::BlobBytes>& chunks) {
  // The total is summed from the chunks, so the row's size, the manifest and the stored bytes
  // agree.
  std::uint64_t total = 0;
  for (const federation::BlobBytes& chunk : chunks) {
    store.put_inline(chunk);
    total += chunk.size();
  }
  const federation::BlobBytes manifest = bytes_of(manifest_json(chunks, total));
  store.put_row(sha_of(manifest), "chunk_dag", manifest, std::nullopt,
                static_cast<std::int64_t>(total));
  return sha_of(manifest);
}

// A point read made next to writes (the sealed read's lookups around its access stamp, a key
// looked up by the checks ahead of a write) runs on a row reader; a range over a DAG's chunks
// and the settle of a re-offered row run on a mapped one.
TEST(BlobReaderKinds, PointReadsTakeRowReadersAndChunkRangesMappedOnes) {
  blob_test::Store store("2");
  const federation::BlobHash root =
      put_file_dag(store, {federation::BlobBytes(5000, 'a'), federation::BlobBytes(5000, 'b')});
  // The directory shares the store's backend, so its lookups go through the same pool and are seen
  // by the log.
  const std::shared_ptr<SqliteDirectory> directory =
      SqliteDirectory::create(store.backend().shared_from_this());
  // Made after the setup, so that the statements of the DAG writes and of the directory's creation
  // are not in the log.
  ReaderLog log(store.backend());

  // Lookups that find nothing are enough here: a statement is traced when it starts, whatever it
  // returns.
  const federation::BlobHash absent = sha_of(bytes_of("absent"));
  EXPECT_EQ(store.storage().blob_head(absent), std::nullopt);
  EXPECT_EQ(store.storage().stream_chunk_at("stream-x", 0), std::nullopt);
  EXPECT_EQ(store.storage().get_at_rest_grant(absent, "viewer-x"), std::nullopt);
  EXPECT_EQ(directory->lookup_public_key("node-x"), std::nullopt);
  EXPECT_EQ(directory->lookup_signed_record_by_content_hash("Key", std::string(64, '0')),
            std::nullopt);
  // The first chunk covers 0 to 4999 and the second 5000 to 9999, so this range reads both.
  ASSERT_TRUE(store.storage().get_blob_range(root, 10, 9000).has_value());

  struct Case {
    const char* read;
    std::string_view sql;
    ReadKind kind;
  };
  // Each fragment is a piece of SQL text that stands for one read. When a query is reworded, its
  // fragment has to follow, or the set found below will be empty.
  const Case cases[] = {
      {"blob head", "cohort_scope, size_bytes FROM federation_blobs", ReadKind::kRows},
      {"stream chunk by position", "FROM federation_stream_chunks c JOIN", ReadKind::kRows},
      {"at-rest grant", "FROM federation_blob_key_grants WHERE", ReadKind::kRows},
      {"key by id", "FROM federation_keys WHERE key_id = ?1", ReadKind::kRows},
      {"settle of a re-offer", "FROM signed_wire_index WHERE", ReadKind::kMapped},
      {"chunks of a range", "typeof(bytes_inline)", ReadKind::kMapped},
  };
  for (const Case& c : cases) {
    // Comparing whole sets catches two mistakes: a statement that ran on both kinds of reader, and
    // one that did not run or is no longer matched.
    EXPECT_EQ(log.kinds_running(c.sql), std::set<ReadKind>{c.kind}) << c.read;
  }
}

// A mapped reader that has read the file maps it afresh once another connection commits: a
// range over chunks written, and checkpointed into the main file past the end it had mapped,
// after its last read reads those chunks' bytes.
TEST(BlobReaderKinds, ARangeReadSeesChunksCommittedAfterTheReadersLastRead) {
  blob_test::Store store("2");
  const std::vector<federation::BlobBytes> first = {federation::BlobBytes(40000, 'a'),
                                                    federation::BlobBytes(40000, 'b')};
  const federation::BlobHash first_root = put_file_dag(store, first);
  // Moves the write-ahead log into the main file and empties it, so the next read has to take the
  // chunks from the main file, which is the part that gets mapped.
  store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // An absent blob or an answer of another kind becomes an empty body, so the comparison fails
  // cleanly instead of reading a missing value.
  const auto range_of = [&](const federation::BlobHash& root) {
    const std::optional<federation::BlobRange> range =
        store.storage().get_blob_range(root, 0, 79999);
    const auto* bytes = range ? std::get_if<federation::blob_range::Bytes>(&*range) : nullptr;
    return bytes != nullptr ? bytes->bytes : federation::BlobBytes{};
  };
  federation::BlobBytes whole = first[0];
  whole.insert(whole.end(), first[1].begin(), first[1].end());
  // This read is part of the setup too: it makes the mapped reader map the file at its present
  // length. Without it the second read would have no older mapping to replace.
  EXPECT_EQ(range_of(first_root), whole);

  const std::vector<federation::BlobBytes> second = {federation::BlobBytes(40000, 'c'),
                                                     federation::BlobBytes(40000, 'd')};
  const federation::BlobHash second_root = put_file_dag(store, second);
  // The file has grown by the second DAG, and after this checkpoint its pages are in the main
  // file, no longer in the log, so a mapping of the old length would not reach them.
  store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  whole = second[0];
  whole.insert(whole.end(), second[1].begin(), second[1].end());
  // The letters differ from those of the first DAG, so old bytes returned by mistake would not
  // compare equal.
  EXPECT_EQ(range_of(second_root), whole);
  EXPECT_EQ(store.storage().blob_head(second_root).has_value(), true);
}

TEST(BlobValuesTest, StorageKindLabelAndHashCheck) {
  EXPECT_EQ(federation::storage_kind_label(federation::blob_body::Inline{}), "inline");
  EXPECT_EQ(federation::storage_kind_label(federation::blob_body::ChunkDag{}), "chunk_dag");
  EXPECT_EQ(federation::storage_kind_label(federation::blob_body::External{"s3:/", 0, {}}), "external_url");
  EXPECT_EQ(federation::storage_kind_label(federation::blob_body::External{"s3://bucket/key", 0, {}}), "s3");
  EXPECT_EQ(federation::storage_kind_label(federation::blob_body::External{"https://s3://x", 0, {}}), "external_url");
  const federation::BlobBytes bytes = bytes_of("abc");
  // The check gives no result; it returns quietly on a match and throws on a mismatch, so a caller
  // cannot overlook a return value.
  EXPECT_NO_THROW(federation::check_blob_sha256(sha_of(bytes), bytes));
  EXPECT_EQ(refusal_of([&] { federation::check_blob_sha256(sha_of(bytes_of("x")), bytes); }).kind(),
            federation::BlobError::Kind::HashMismatch);
}

}  // namespace
}  // namespace fenra::store::sqlite
