/*
 * Checks how key rows get a serve position and how they are encoded, adopted and superseded. A
 * position is the clock's time, or one microsecond past the greatest stored position once that has
 * reached the clock, and it is kept as text in the table. Rewrites encode a record into columns
 * and run a conditional update on the writer, which yields the new mutated_at or nothing if the
 * row no longer matches what the caller checked. The last test ties both together by interleaving
 * inserts and rewrites from several threads against positions read back from the table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/sql/key_writes.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using key_test::key_record;
using key_test::RowExtras;
using key_test::seed;
using key_test::shifted;
using key_test::stored_text;

// ---- serve positions -------------------------------------------------------------------------

TEST(KeyServePosition, IsNowUnlessTheGreatestPositionHasNotFallenBehindTheClock) {
  const base::Instant now = at("2026-06-01T12:00:00.5Z");
  struct Case {
    std::optional<std::string> greatest;
    base::Instant expected;
  };
  // The step past a stored position is one microsecond, so 13:00:00.25 gives 13:00:00.250001. The
  // carry case adds 1000 ns to .999999500 and must roll into the next second. NULL, empty text and
  // text that is not an instant fall back to the clock without an error.
  const Case cases[] = {
      {std::nullopt, now},
      {"2026-06-01T11:00:00+00:00", now},
      {"2026-06-01T12:00:00.5+00:00", at("2026-06-01T12:00:00.500001Z")},  // equal: not earlier
      {"2026-06-01T13:00:00.25+00:00", at("2026-06-01T13:00:00.250001Z")},
      {"2026-06-01T13:00:00.999999500Z", at("2026-06-01T13:00:01.0000005Z")},  // carry
      {"yesterday", now},
      {"", now},
  };
  for (const Case& c : cases) {
    // The "NULL" label keeps the nullopt case apart from the empty-text case in a failure message.
    EXPECT_EQ(serve_position_after(c.greatest, now), c.expected) << c.greatest.value_or("NULL");
  }
}

// Fractions come in groups of three digits: none, .500, .000001 or .000000001. With the +00:00
// suffix this form also sorts as text in time order, because '+' sorts before '.' and before the
// digits: 00+00:00, then 00.500+00:00, then 00.500001+00:00. A greatest position picked by text
// comparison depends on that.
TEST(KeyServePosition, TextFormHasAnOffsetAndTheFewestFractionDigits) {
  EXPECT_EQ(key_row_instant_text(at("2026-06-01T12:00:00Z")), "2026-06-01T12:00:00+00:00");
  EXPECT_EQ(key_row_instant_text(at("2026-06-01T12:00:00.5Z")), "2026-06-01T12:00:00.500+00:00");
  EXPECT_EQ(key_row_instant_text(at("2026-06-01T12:00:00.000001Z")),
            "2026-06-01T12:00:00.000001+00:00");
  EXPECT_EQ(key_row_instant_text(at("2026-06-01T12:00:00.000000001Z")),
            "2026-06-01T12:00:00.000000001+00:00");
}

TEST(KeyServePosition, TheTableOrdersAdmissionsAndRewritesTogether) {
  auto store = key_test::memory_store();
  auto next = [&] {
    return store->run_reader_task([](Connection& c) { return next_key_serve_position(c); });
  };
  // Taken before the first call, so it is a lower bound for any later position that comes from the
  // clock.
  const base::Instant before = base::Instant::now();
  const base::Instant empty = next();
  EXPECT_GE(empty, before);
  EXPECT_LE(empty, base::Instant::now());

  // Rows in the past leave the clock in charge.
  seed(*store, key_record("old"), RowExtras{.admitted_at = "2020-01-01T00:00:00+00:00"});
  EXPECT_GE(next(), before);

  // A row mutated one hour ahead of every admission moves the next position past it.
  const base::Instant ahead = shifted(base::Instant::now(), 3600);
  seed(*store, key_record("moved"),
       RowExtras{.admitted_at = "2020-01-01T00:00:01+00:00",
                 .mutated_at = key_row_instant_text(ahead)});
  // Exact equality is possible because `ahead` is later than the clock: the result is `ahead` plus
  // one microsecond whatever the time of the call, so `before` can stand for the current time.
  EXPECT_EQ(next(), serve_position_after(key_row_instant_text(ahead), before));

  // A greatest position that is not an instant ('g' sorts after every digit) gives the clock.
  key_test::exec(*store, "UPDATE federation_keys SET admitted_at = 'garbage' WHERE key_id = 'old'");
  // The unreadable text hides the row an hour ahead, since it wins the text comparison. The result
  // therefore drops back below `ahead`.
  const base::Instant garbage = next();
  EXPECT_GE(garbage, before);
  EXPECT_LT(garbage, ahead);
}

TEST(KeyServePosition, BackendFailureIsWordedAsTheLastServePosition) {
  auto store = key_test::memory_store();
  // With foreign keys enforced, SQLite deletes a table's rows before dropping it and checks the
  // references to them. Switching enforcement off lets the drop go through whatever refers to the
  // table.
  key_test::exec(*store, "PRAGMA foreign_keys = OFF; DROP TABLE federation_keys;");
  try {
    // This call takes the store and not a connection. The SQLite failure arrives as a
    // FederationError whose detail is the operation's prefix followed by SQLite's own message.
    next_key_serve_position(*store);
    ADD_FAILURE() << "no error";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_EQ(error.detail(), "last serve position: no such table: federation_keys");
  }
}

// ---- column encoding ---------------------------------------------------------------------------

TEST(KeyRecordColumnsEncode, EmptyOptionalPartsAreNullAndHexIsChecked) {
  records::KeyRecord record = key_record("k-1");
  KeyRecordColumns bare = encode_key_record_columns(record);
  // An empty role list is stored as NULL, not as the text "[]".
  EXPECT_EQ(bare.roles, std::nullopt);
  EXPECT_EQ(bare.attestation_evidence, std::nullopt);
  EXPECT_EQ(bare.valid_until, std::nullopt);
  EXPECT_EQ(bare.original_content_hash, (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ(bare.registration_envelope, R"({"key_id":"k-1","n":1})");
  EXPECT_EQ(bare.scrub_timestamp, "2026-01-02T03:04:06.500+00:00");

  // The quote inside a role must come out escaped, and the evidence must keep its member order,
  // "z" before "a", so the encoder may not sort keys.
  record.roles = {"verify", "a\"b"};
  record.attestation_evidence = base::json::parse(R"({"z":1,"a":[true]})");
  KeyRecordColumns full = encode_key_record_columns(record);
  EXPECT_EQ(full.roles, R"(["verify","a\"b"])");
  EXPECT_EQ(full.attestation_evidence, R"({"z":1,"a":[true]})");

  // One case for each way the hex can be wrong: an odd number of digits, letters outside the hex
  // range, and a space between bytes. The failure comes from the encoder, so such a record does
  // not reach an update.
  for (const char* bad : {"abc", "zz", "00 ff"}) {
    record.original_content_hash = bad;
    try {
      encode_key_record_columns(record);
      ADD_FAILURE() << bad;
    } catch (const records::FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      EXPECT_TRUE(error.detail().starts_with("original_content_hash hex: ")) << error.detail();
    }
  }
}

// ---- rewrites ------------------------------------------------------------------------------

// A self-signed row, its anchor, and the anchor-scrubbed record of the same key.
class KeyRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = key_test::memory_store();
    seed(*store_, key_record("anchor", "canonical"));
    // consent_role and trusted_by get values here so that a rewrite which cleared these local
    // columns would be noticed.
    seed(*store_, key_record("node-1"), RowExtras{.consent_role = "peer", .trusted_by = "anchor"});
    // Kept as the stored text, not as an instant, so later comparisons also catch a change of
    // form.
    admitted_ = *stored_text(*store_, "node-1", "admitted_at");
    anchored_ = key_record("node-1");
    anchored_.scrub_key_id = "anchor";
    anchored_.pubkey_ml_dsa_65_base64 = "mldsa-new";
    anchored_.scrub_signature_classical = "sig-by-anchor";
    anchored_.scrub_timestamp = at("2026-04-05T06:07:08Z");
    anchored_.roles = {"verify"};
    anchored_.persist_row_hash = "hash-anchored";
  }

  // The expected Ed25519 key is passed apart from the record, so a test can offer a record that
  // fits the row together with a key that does not. The result is the new mutated_at, or nullopt
  // when the update matched no row.
  std::optional<base::Instant> adopt(const records::KeyRecord& record, std::string_view pubkey) {
    return store_->run_writer_task([&](Connection& db) {
      return update_adopted_key_record(db, record.key_id, pubkey,
                                       encode_key_record_columns(record));
    });
  }
  // Works like adopt, with one more condition: the row's persist_row_hash must still be
  // `stored_hash`. This makes the update a compare-and-swap against the content the caller read.
  std::optional<base::Instant> supersede(const records::KeyRecord& record, std::string_view pubkey,
                                         std::string_view stored_hash) {
    return store_->run_writer_task([&](Connection& db) {
      return update_superseded_key_record(db, record.key_id, pubkey,
                                          encode_key_record_columns(record), stored_hash);
    });
  }
  std::optional<records::KeyRecord> stored(std::string_view key_id) {
    return store_->run_reader_task([&](Connection& db) { return select_key_record(db, key_id); });
  }

  std::shared_ptr<SqliteBackend> store_;
  std::string admitted_;
  records::KeyRecord anchored_;
};

TEST_F(KeyRewrite, AdoptRewritesTheServedColumnsAndKeepsLocalOnes) {
  const std::optional<base::Instant> stamped = adopt(anchored_, "pk-node-1");
  ASSERT_TRUE(stamped);
  records::KeyRecord expected = anchored_;
  expected.consent_role = "peer";  // never touched by a rewrite
  EXPECT_EQ(stored("node-1"), expected);
  EXPECT_EQ(stored_text(*store_, "node-1", "admitted_at"), admitted_);
  // The returned instant and the stored stamp must agree, because callers learn the row's new
  // serve position from the return value.
  EXPECT_EQ(stored_text(*store_, "node-1", "mutated_at"), key_row_instant_text(*stamped));
  EXPECT_EQ(stored_text(*store_, "node-1", "trusted_by"), "anchor");
  EXPECT_EQ(stored_text(*store_, "node-1", "attestation_evidence"), std::nullopt);
}

TEST_F(KeyRewrite, AdoptChangesNothingWhenTheRowIsNoLongerWhatWasChecked) {
  const records::KeyRecord before = *stored("node-1");
  EXPECT_EQ(adopt(anchored_, "pk-someone-else"), std::nullopt);  // another Ed25519 key
  records::KeyRecord ghost = anchored_;
  // The ghost keeps the right Ed25519 key, so it is the key id alone that finds no row.
  ghost.key_id = "node-9";
  EXPECT_EQ(adopt(ghost, "pk-node-1"), std::nullopt);  // no row
  EXPECT_EQ(stored("node-1"), before);
  // A refused update must not leave a stamp either, as mutated_at would move the row's serve
  // position.
  EXPECT_EQ(stored_text(*store_, "node-1", "mutated_at"), std::nullopt);

  // Once anchored the row is no longer self-signed: a second adopt by another record is refused
  // by the statement itself.
  ASSERT_TRUE(adopt(anchored_, "pk-node-1"));
  records::KeyRecord other = anchored_;
  other.scrub_signature_classical = "sig-by-other";
  other.persist_row_hash = "hash-other";
  EXPECT_EQ(adopt(other, "pk-node-1"), std::nullopt);
  EXPECT_EQ(stored("node-1")->persist_row_hash, "hash-anchored");
}

TEST_F(KeyRewrite, SupersedeNeedsTheAnchoredRowItChecked) {
  // A self-signed row is not superseded.
  EXPECT_EQ(supersede(anchored_, "pk-node-1", "hash-node-1"), std::nullopt);
  ASSERT_TRUE(adopt(anchored_, "pk-node-1"));

  records::KeyRecord newer = anchored_;
  newer.valid_from = at("2026-09-01T00:00:00Z");
  newer.persist_row_hash = "hash-newer";
  records::KeyRecord concurrent = anchored_;
  concurrent.persist_row_hash = "hash-concurrent";
  concurrent.scrub_signature_classical = "sig-concurrent";

  // Another writer moves the row after our read of "hash-anchored": our write is refused and
  // its content stays.
  ASSERT_TRUE(supersede(concurrent, "pk-node-1", "hash-anchored"));
  EXPECT_EQ(supersede(newer, "pk-node-1", "hash-anchored"), std::nullopt);
  EXPECT_EQ(stored("node-1")->persist_row_hash, "hash-concurrent");
  EXPECT_EQ(stored("node-1")->scrub_signature_classical, "sig-concurrent");

  // Now the hash is current and the Ed25519 key is wrong, which shows that both conditions are
  // needed.
  EXPECT_EQ(supersede(newer, "pk-other", "hash-concurrent"), std::nullopt);
  ASSERT_TRUE(supersede(newer, "pk-node-1", "hash-concurrent"));
  EXPECT_EQ(stored("node-1")->valid_from, at("2026-09-01T00:00:00Z"));
  // One adopt and two supersedes later the admission stamp is still the seeded one; rewrites move
  // the row through mutated_at.
  EXPECT_EQ(stored_text(*store_, "node-1", "admitted_at"), admitted_);
}

// The serve position of one row, as stored text.
std::string serve_position_of(Connection& db, const std::string& key_id) {
  Statement s = db.prepare("SELECT " + std::string(kKeyServePosition) +
                           " FROM federation_keys WHERE key_id = ?1");
  s.bind(1, key_id);
  EXPECT_TRUE(s.step());
  return s.column_text(0);
}

// Whether `stamp` is later, as an instant, than every other row's serve position.
bool after_others(Connection& db, const std::string& greatest_other_sql, const std::string& key_id,
                  const std::string& stamp) {
  // MAX without matching rows still gives one row holding NULL, which counts as "nothing to be
  // after".
  Statement s = db.prepare(greatest_other_sql);
  s.bind(1, key_id);
  if (!s.step() || s.column_is_null(0)) return true;
  return base::parse_rfc3339(stamp) > base::parse_rfc3339(s.column_text(0));
}

// Admissions and rewrites interleaved from many threads: every write lands strictly after every
// other row's serve position at the moment it commits, so no position ever repeats.
TEST(KeyRewriteOrder, EveryWriteIsPlacedAfterEveryCommittedRow) {
  auto store = key_test::memory_store();
  seed(*store, key_record("anchor", "canonical"));
  // One row sits an hour ahead of the clock, so every position must come from the table.
  constexpr int kThreads = 8;
  constexpr int kRowsPerThread = 12;
  const std::string future = key_row_instant_text(shifted(base::Instant::now(), 3600));
  // If writes step one microsecond past the greatest position, the 192 writes of this test use up
  // 192 microseconds of the hour's lead, so the clock does not catch up.
  seed(*store, key_record("future"), RowExtras{.admitted_at = future});

  // The row itself is left out, since its own position could not be strictly later than itself.
  const std::string greatest_other =
      "SELECT MAX(" + std::string(kKeyServePosition) + ") FROM federation_keys WHERE key_id != ?1";
  std::atomic<int> violations{0};
  // One list per thread lets the threads append without a lock; the lists are read after the
  // joins.
  std::vector<std::string> stamps[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRowsPerThread; ++i) {
        const std::string id = "k-" + std::to_string(t) + "-" + std::to_string(i);
        // Insert and check share one writer task, so no other thread's write can slip in between
        // and change the greatest position being compared.
        store->run_writer_task([&](Connection& db) {
          key_test::insert_key_row(db, key_record(id));
          const std::string stamp = serve_position_of(db, id);
          if (!after_others(db, greatest_other, id, stamp)) ++violations;
          stamps[t].push_back(stamp);
        });
        records::KeyRecord anchored = key_record(id);
        anchored.scrub_key_id = "anchor";
        anchored.persist_row_hash = "anchored-" + id;
        // A second task, so that other threads' writes can land between a row's admission and its
        // rewrite.
        store->run_writer_task([&](Connection& db) {
          const auto mutated = update_adopted_key_record(db, id, anchored.pubkey_ed25519_base64,
                                                         encode_key_record_columns(anchored));
          // A failed ASSERT leaves just this lambda, not the thread's loop. The missing stamp then
          // also shows in the final count.
          ASSERT_TRUE(mutated);
          const std::string stamp = key_row_instant_text(*mutated);
          if (serve_position_of(db, id) != stamp) ++violations;  // the rewrite moved the row
          if (!after_others(db, greatest_other, id, stamp)) ++violations;
          stamps[t].push_back(stamp);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  std::set<std::string> distinct;
  for (const auto& list : stamps) distinct.insert(list.begin(), list.end());
  // 8 threads times 12 rows times 2 writes gives 192 stamps; a repeated position would shrink the
  // set.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRowsPerThread * 2));
}

}  // namespace
}  // namespace fenra::store::sqlite
