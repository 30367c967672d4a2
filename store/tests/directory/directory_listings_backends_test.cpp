// The key-record and revocation listings of the read API answer the same JSON text on every
// store for the same rows: one page walk per store, compared page by page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/memory/memory_state.hpp"
#include "fenra/store/memory/read_listings.hpp"
#include "fenra/store/postgres/directory_listings.hpp"
#include "fenra/store/sqlite/read_listings.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace rq = read_query;

// Fills a memory, an SQLite and a PostgreSQL store with the same keys, peers and revocations, then
// walks their listings page by page and compares the JSON. Ordinary rows go in through the shared
// directory interface; odd keys and the revocations are written straight into each store, so a
// change to one of those has to be made three times. Each walk feeds the cursor from one page into
// the next request. SQLite is the reference for the other two, and its answers are also checked
// against fixed lists, since equal pages alone could be equally wrong.
class DirectoryListingsBothStores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgres::test::server_url().empty()) {
      // Under CI a missing server is a failure, so the comparison cannot drop out unnoticed;
      // elsewhere the test is skipped. Both macros return from SetUp, and TearDown then resets
      // pointers that are still empty.
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    memory_dir_ = memory_.open();
    sqlite_dir_ = sqlite_.open();
    postgres_dir_ = postgres_.open();
    for (const auto* dir : {memory_dir_.get(), sqlite_dir_.get(), postgres_dir_.get()}) {
      // Three keys share one valid_from: their ids order them.
      for (const char* id : {"k-b", "k-a", "k-c", "issuer"}) put(*dir, admissible(id));
      records::KeyRecord later = admissible("k-later", "node", "ref-2");
      // Newer than the other keys, so it leads every listing it belongs to. At limit 1 its quarter
      // second has to survive the trip through the cursor, or the next page would start in the
      // wrong place.
      later.valid_from = at("2026-01-03T00:00:00.25Z");
      put(*dir, later);
      // k-a is a live peer of the family-acme cohort; k-c was one until it was soft-removed.
      for (const char* peer : {"k-a", "k-c"}) {
        dir->add_peer_record(peer, pubkey_of(peer), "agent", std::nullopt);
        dir->update_peer_policy(peer, base::json::parse(R"({"cohort_scope":"family-acme"})"));
      }
      // k-c keeps its key record and had the same policy as k-a, so only the removal can keep it
      // out of the cohort listing.
      dir->remove_peer_record("k-c", false, "left", std::nullopt);
      // Both are stored as ordinary keys first; the direct updates below then replace only their
      // public key.
      put(*dir, admissible("k-bad"));
      put(*dir, admissible("k-padded"));
    }
    // k-bad's stored public key is no base64 of 32 bytes: it has no digest.
    sqlite_.backend->run_writer_task([&](sqlite::Connection& db) {
      db.execute_batch("UPDATE federation_keys SET pubkey_ed25519_base64 = '*' WHERE key_id = "
                       "'k-bad'");
    });
    postgres_.scratch->connect().exec(
        "UPDATE fenralens.federation_keys SET pubkey_ed25519_base64 = '*' WHERE key_id = "
        "'k-bad'");
    memory_.backend->with_state([&](memory::MemoryState& state) {
      state.key_records.find("k-bad")->second.pubkey_ed25519_base64 = "*";
    });
    // k-padded's stored key has white space at both ends (an ideographic space at the end): every
    // store reads it without them, so the revocation of its digest names it.
    const std::string padded = " \n" + pubkey_of("k-padded") + "\xE3\x80\x80";
    sqlite_.backend->run_writer_task([&](sqlite::Connection& db) {
      // Bound as a parameter, so the newline and the UTF-8 bytes reach the column as they are.
      db.prepare_uncached(
            "UPDATE federation_keys SET pubkey_ed25519_base64 = ?1 WHERE key_id = 'k-padded'")
          .bind(1, padded)
          .run();
    });
    postgres_.scratch->connect().exec(
        "UPDATE fenralens.federation_keys SET pubkey_ed25519_base64 = $1 WHERE key_id = "
        "'k-padded'",
        {padded});
    memory_.backend->with_state([&](memory::MemoryState& state) {
      state.key_records.find("k-padded")->second.pubkey_ed25519_base64 = padded;
    });
    // One revocation names k-a by id, one k-b by its key's digest alone, one at a half second.
    const auto revocation = [&](const std::string& id, const std::string& revoked_key_id,
                                const std::string& digest_of, const std::string& at) {
      const std::string columns =
          "(revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
          "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
          "scrub_timestamp, persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw)";
      // The values follow the order of the column list in two pieces. Between them goes
      // original_content_hash, and after them the key digest, because SQLite and PostgreSQL write
      // those two differently.
      const std::string values_head = " VALUES ('" + id + "', " + revoked_key_id +
                                      ", 'issuer', 'compromised', '" + at + "', '" + at +
                                      "', '{\"b\":1,\"a\":2}', ";
      const std::string values_tail = ", 's', 'issuer', '" + at + "', 'h-" + id + "', '" + at + "', ";
      sqlite_.backend->run_writer_task([&](sqlite::Connection& db) {
        // The digest function is not built into SQLite, so the insert goes through the backend's
        // own writer connection.
        db.execute_batch("INSERT INTO federation_revocations " + columns + values_head + "X'0aff'" +
                         values_tail + "fenra_sha256_ed25519_raw('" + pubkey_of(digest_of) +
                         "'))");
      });
      postgres_.scratch->connect().exec(
          "INSERT INTO fenralens.federation_revocations " + columns + values_head +
          "decode('0aff', 'hex')" + values_tail + "encode(sha256(decode('" + pubkey_of(digest_of) +
          "', 'base64')), 'hex'))");
      records::Revocation r;
      r.revocation_id = id;
      if (revoked_key_id != "NULL") {
        // Strips the SQL quotes: "'k-a'" has five characters, and substr(1, 3) leaves k-a. For
        // NULL the field stays unset.
        r.revoked_key_id = revoked_key_id.substr(1, revoked_key_id.size() - 2);
      }
      // Has to be the same hex text that the two SQL statements produce, since the digest is what
      // links a revocation without a key id to its key.
      r.revoked_key_sha256_ed25519_raw =
          base::hex_encode(crypto::sha256(base::base64_decode(pubkey_of(digest_of))));
      r.revoking_key_id = "issuer";
      r.reason = "compromised";
      // The parameter `at` hides the helper of that name used above, hence the direct call to the
      // parser.
      r.revoked_at = r.effective_at = r.scrub_timestamp = base::parse_rfc3339(at);
      // The members are out of alphabetical order on purpose of comparison: a store that reordered
      // them would give a different page text.
      r.revocation_envelope = base::json::parse(R"({"b":1,"a":2})");
      r.original_content_hash = "0aff";
      r.scrub_signature_classical = "s";
      r.scrub_key_id = "issuer";
      r.persist_row_hash = "h-" + id;
      memory_.backend->with_state(
          [&](memory::MemoryState& state) { state.revocations.push_back(std::move(r)); });
    };
    // rv-1, rv-3 and rv-4 share one instant, so a page border among them can only be placed by id.
    // rv-2 is half a second later and comes first.
    revocation("rv-1", "'k-a'", "k-a", "2026-02-01T00:00:00+00:00");
    revocation("rv-2", "NULL", "k-b", "2026-02-01T00:00:00.500+00:00");
    revocation("rv-3", "'k-c'", "k-c", "2026-02-01T00:00:00+00:00");
    revocation("rv-4", "NULL", "k-padded", "2026-02-01T00:00:00+00:00");
  }
  void TearDown() override {
    // The directories are let go before the stores that opened them, which live until the fixture
    // is destroyed.
    postgres_dir_.reset();
    sqlite_dir_.reset();
    memory_dir_.reset();
  }

  // The JSON pages of a walk through one store's listing.
  template <typename List>
  static std::vector<std::string> walk(List&& list, std::int64_t limit) {
    std::vector<std::string> pages;
    std::optional<std::string> cursor;
    // Bounds the walk if a cursor fails to advance. The longest one here, seven keys at limit 1,
    // fits within ten pages; a listing that needs more would be cut off without an error.
    for (int guard = 0; guard < 10; ++guard) {
      pages.push_back(list(cursor, limit));
      const base::json::Value page = base::json::parse(pages.back());
      // Every page must carry next_cursor, with null on the last one; the result of find() is
      // dereferenced unchecked.
      const base::json::Value& next = *page.find("next_cursor");
      if (next.is_null()) break;
      // The cursor goes back as the JSON text the page gave, so each walk also tests that a store
      // can resume from its own written cursor.
      cursor = base::json::write_compact(next);
    }
    return pages;
  }

  MemoryStore memory_;
  SqliteStore sqlite_;
  PostgresStore postgres_;
  std::shared_ptr<const federation::FederationDirectory> memory_dir_;
  std::shared_ptr<const federation::FederationDirectory> sqlite_dir_;
  std::shared_ptr<const federation::FederationDirectory> postgres_dir_;
};

template <typename Cursor>
std::optional<Cursor> read_cursor(const std::optional<std::string>& text) {
  // No text means the first page.
  if (!text) return std::nullopt;
  return codecs::detail::read_document(*text, codecs::fields<Cursor>, false);
}

TEST_F(DirectoryListingsBothStores, KeyPagesAreTheSameText) {
  // The loop proves only that the stores agree, which two empty answers would do as well. The
  // fixed lists after it settle what the revoked, live and cohort filters must return.
  for (const auto& [what, filter] : std::vector<std::pair<const char*, rq::FederationKeyFilter>>{
           {"all", {}},
           {"revoked", {.revoked = true}},
           {"not revoked", {.revoked = false}},
           {"agents of ref-1", {.agent_id_hash = "ref-1"}},
           {"algorithm", {.algorithm = "hybrid"}},
           {"no such algorithm", {.algorithm = "ed25519"}},
           {"post-quantum pending", {.pqc_completed = false}},
           {"post-quantum complete", {.pqc_completed = true}},
           {"live cohort peers", {.cohort_scope = "family-acme"}}}) {
    // Limit 1 puts a page border after every key, including those with equal valid_from; limit 2
    // splits all seven keys as 2, 2, 2, 1; 100 fits them in one page.
    for (std::int64_t limit : {1, 2, 100}) {
      const auto on_sqlite = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            return rq::write_json(sqlite::list_federation_keys(
                *sqlite_.backend, filter, read_cursor<rq::FederationKeyCursor>(cursor), n));
          },
          limit);
      const auto on_postgres = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            // The PostgreSQL listing already returns JSON text, while the other two return a page
            // that write_json turns into text.
            return postgres::list_federation_keys(postgres_.backend->pool(), filter,
                                                  read_cursor<rq::FederationKeyCursor>(cursor), n);
          },
          limit);
      const auto on_memory = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            return rq::write_json(memory::list_federation_keys(
                *memory_.backend, filter, read_cursor<rq::FederationKeyCursor>(cursor), n));
          },
          limit);
      EXPECT_EQ(on_sqlite, on_postgres) << what << ", limit " << limit;
      EXPECT_EQ(on_sqlite, on_memory) << what << ", limit " << limit;
    }
  }
  // The walk reaches every key once, newest first, equal instants by id descending.
  const auto all = sqlite::list_federation_keys(*sqlite_.backend, {}, std::nullopt, 100);
  EXPECT_EQ(key_ids(all.items), (std::vector<std::string>{"k-later", "k-padded", "k-c", "k-bad",
                                                          "k-b", "k-a", "issuer"}));
  rq::FederationKeyFilter revoked{.revoked = true};
  // k-a and k-c are revoked by id, k-b and k-padded through their digest alone. k-bad has no
  // digest and so belongs to the list of keys not revoked below; the two lists together make up
  // the seven keys.
  EXPECT_EQ(key_ids(sqlite::list_federation_keys(*sqlite_.backend, revoked, std::nullopt, 100)
                        .items),
            (std::vector<std::string>{"k-padded", "k-c", "k-b", "k-a"}));
  rq::FederationKeyFilter live{.revoked = false};
  EXPECT_EQ(key_ids(sqlite::list_federation_keys(*sqlite_.backend, live, std::nullopt, 100).items),
            (std::vector<std::string>{"k-later", "k-bad", "issuer"}));
  rq::FederationKeyFilter cohort{.cohort_scope = "family-acme"};
  EXPECT_EQ(key_ids(sqlite::list_federation_keys(*sqlite_.backend, cohort, std::nullopt, 100)
                        .items),
            (std::vector<std::string>{"k-a"}));
}

TEST_F(DirectoryListingsBothStores, RevocationPagesAreTheSameText) {
  // Filtering by key id also has to find revocations that carry only the digest, as for k-b. An
  // unknown id and a key without a digest must give the same answer everywhere instead of an error
  // on one store.
  for (const auto& [what, filter] : std::vector<std::pair<const char*, rq::RevocationFilter>>{
           {"all", {}},
           {"of k-b by digest", {.revoked_key_id = "k-b"}},
           {"by issuer", {.revoking_key_id = "issuer"}},
           {"post-quantum pending", {.pqc_completed = false}},
           {"unknown key id", {.revoked_key_id = "ghost"}},
           {"key without a digest", {.revoked_key_id = "k-bad"}},
           {"of k-padded by digest", {.revoked_key_id = "k-padded"}}}) {
    // With four revocations, limit 3 gives a full page and a rest of one, with the border among
    // the three that share an instant.
    for (std::int64_t limit : {1, 3, 100}) {
      const auto on_sqlite = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            return rq::write_json(sqlite::list_revocations(
                *sqlite_.backend, filter, read_cursor<rq::RevocationCursor>(cursor), n));
          },
          limit);
      const auto on_postgres = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            return postgres::list_revocations(postgres_.backend->pool(), filter,
                                              read_cursor<rq::RevocationCursor>(cursor), n);
          },
          limit);
      const auto on_memory = walk(
          [&](const std::optional<std::string>& cursor, std::int64_t n) {
            return rq::write_json(memory::list_revocations(
                *memory_.backend, filter, read_cursor<rq::RevocationCursor>(cursor), n));
          },
          limit);
      EXPECT_EQ(on_sqlite, on_postgres) << what << ", limit " << limit;
      EXPECT_EQ(on_sqlite, on_memory) << what << ", limit " << limit;
    }
  }
  rq::RevocationFilter of_padded{.revoked_key_id = "k-padded"};
  const auto named = sqlite::list_revocations(*sqlite_.backend, of_padded, std::nullopt, 100);
  // Asserted, not just expected, because the next line indexes the first item.
  ASSERT_EQ(named.items.size(), 1u);
  EXPECT_EQ(named.items[0].revocation_id, "rv-4");
  // One item per page leaves the cursor on the newest revocation, rv-2, the one with a fraction of
  // a second.
  const auto page = sqlite::list_revocations(*sqlite_.backend, {}, std::nullopt, 1);
  ASSERT_TRUE(page.next_cursor);
  // The half second is written with three digits and "Z" in the cursor JSON.
  EXPECT_EQ(rq::write_json(rq::RevocationListPage{{}, page.next_cursor}),
            R"({"items":[],"next_cursor":{"version":"v1","last_revoked_at":)"
            R"("2026-02-01T00:00:00.500Z","last_revocation_id":"rv-2"}})");
}

}  // namespace
}  // namespace fenra::store::test
