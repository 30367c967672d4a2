// The read API's key-record and revocation listings on PostgreSQL, against the server that
// scripts/with-postgres starts (FENRA_TEST_POSTGRES_URL), on a database of its own whose default
// collation is an ICU one: the listings must still order ids by their bytes, as SQLite does.

#include "fenra/store/postgres/directory_listings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using read_query::ReadError;
using Strings = std::vector<std::string>;

// Seeds key, revocation and peer rows with plain SQL and checks the two JSON listings that read
// them back. Rows go in over the fixture's own connection, the listings run on the backend's pool,
// and the returned text is parsed so that ids and cursors can be compared. Cursors are rebuilt
// from the page that issued them and handed to the next call, which exercises the resume
// condition. Keys have to be inserted before the helpers that derive a digest from them. Instants
// are whole seconds after one fixed base, so a larger second means a newer row.
base::Instant at(int second) { return base::Instant{1'735'689'600 + second, 0}; }

// Holds one scratch database and two separate ways into it: `db_` for seeding and damaging rows,
// `backend_` for the reads under test. The seeding statements open no transaction, so each is
// committed before a listing runs on a pool connection.
class DirectoryListings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because everything after it needs a server. TearDown still runs when SetUp stops
    // early, and its resets do nothing on empty members.
    REQUIRE_SERVER();
    // PostgreSQL accepts an encoding or locale that differs from the template's only when the
    // template is template0. LOCALE 'C' sets the libc categories, while the ICU provider with
    // en-US decides how text compares by default. An ORDER BY or a cursor comparison without an
    // explicit collation would therefore use English rules here and fail the tie tests.
    scratch_.emplace("fenra_keys_icu",
                     "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu "
                     "ICU_LOCALE 'en-US'");
    backend_ = PostgresBackend::open(scratch_->url(), 2);
    base::log::Capture quiet;
    // Creates the fenralens tables, so it has to finish before a helper inserts a row.
    run_migrations(*backend_);
    db_.emplace(scratch_->connect());
  }
  void TearDown() override {
    // This session has to end as well, since PostgreSQL refuses to drop a database that still has
    // sessions.
    db_.reset();
    backend_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // A self-signed key valid from `second`; `fill` (two hex digits) repeated 32 times is its raw
  // Ed25519 public key.
  void key(const std::string& key_id, int second, const std::string& fill,
           const std::string& identity_type = "agent", const std::string& identity_ref = "ref",
           bool pqc_completed = false) {
    // A fill of "01" becomes 32 bytes of 0x01, which base64 writes as 44 characters, short enough
    // that PostgreSQL inserts no line break. Every key in a test needs its own fill: equal fills
    // give equal digests, and a revocation by digest would then hit both keys. `$1` doubles as
    // scrub_key_id, which makes the key its own signer, and the CASE without ELSE leaves
    // pqc_completed_at NULL when the flag is false.
    db_->exec(
        "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "pqc_completed_at) VALUES ($1, encode(decode(repeat($2, 32), 'hex'), 'base64'), 'hybrid', "
        "$3, $4, $5, '{}', '\\x00', 's', $1, now(), 'h', now(), CASE WHEN $6 THEN now() END)",
        {key_id, fill, identity_type, identity_ref, at(second), pqc_completed});
  }
  // A revocation naming the key's Ed25519 key hash, as revocations name keys.
  void revoke(const std::string& key_id) {
    // The INSERT takes its digest from a SELECT on the key row, so key() must have run for this
    // id; with no such row the SELECT is empty and nothing is inserted, without an error. The key
    // is its own revoker, and revoked_key_id is not set, which leaves the digest as the link to
    // the revoked key.
    db_->exec(
        "INSERT INTO fenralens.federation_revocations (revoking_key_id, revoked_at, effective_at, "
        "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) SELECT "
        "$1, now(), now(), '{}', '\\x00', 's', $1, now(), 'h', now(), "
        "encode(sha256(decode(pubkey_ed25519_base64, 'base64')), 'hex') FROM "
        "fenralens.federation_keys WHERE key_id = $1",
        {key_id});
  }
  // A revocation issued by `revoking` at `second`, naming `revoked_key_id` (or no key id) and the
  // digest `digest` (64 hex digits).
  void revocation(const std::string& id, std::optional<std::string> revoked_key_id,
                  const std::string& digest, const std::string& revoking, int second,
                  bool pqc_completed = false) {
    // The instant goes into both revoked_at and effective_at, and `revoking` also serves as the
    // scrub key. The id and the digest are stored as given, without being matched against each
    // other, so a row can name one key by id and another by digest.
    db_->exec(
        "INSERT INTO fenralens.federation_revocations (revocation_id, revoked_key_id, "
        "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw, pqc_completed_at) VALUES ($1, $2, $3, $4, $4, '{}', "
        "'\\x00', 's', $3, now(), 'h', now(), $5, CASE WHEN $6 THEN now() END)",
        {id, revoked_key_id, revoking, at(second), digest, pqc_completed});
  }
  std::string digest_of(const std::string& key_id) {
    // Uses the same expression as revoke(), over the decoded key bytes and not their base64 text.
    // The key row must exist, because the first cell of the result is read without a check.
    return db_
        ->exec(
            "SELECT encode(sha256(decode(pubkey_ed25519_base64, 'base64')), 'hex') FROM "
            "fenralens.federation_keys WHERE key_id = $1",
            {key_id})
        .text(0, 0);
  }
  base::json::Value revocations(const RevocationFilter& filter = {},
                                std::optional<RevocationCursor> cursor = {},
                                std::int64_t limit = 100) {
    // An empty filter and no cursor ask for the newest revocations. The default limit of 100 is
    // above the number of rows a test inserts, so such a call returns them all on one page.
    return base::json::parse(list_revocations(backend_->pool(), filter, cursor, limit));
  }
  static Strings revocation_ids(const base::json::Value& page) {
    return member_of_items(page, "revocation_id");
  }
  static std::optional<RevocationCursor> revocation_cursor(const base::json::Value& page) {
    return next_cursor<RevocationCursor>(page, "last_revoked_at", "last_revocation_id");
  }
  void peer(const std::string& key_id, const std::string& cohort, bool removed) {
    // The ::text cast is needed because jsonb_build_object takes arguments of any type, which
    // leaves PostgreSQL unable to infer one for a bare parameter. A set removed_at marks the peer
    // as soft-removed while its row stays in the table.
    db_->exec(
        "INSERT INTO fenralens.federation_peer_metadata (key_id, policy_blob, removed_at, "
        "persist_row_hash) VALUES ($1, jsonb_build_object('cohort_scope', $2::text), CASE WHEN $3 "
        "THEN now() END, 'h')",
        {key_id, cohort, removed});
  }

  base::json::Value list(const FederationKeyFilter& filter = {},
                         std::optional<FederationKeyCursor> cursor = {}, std::int64_t limit = 100) {
    return base::json::parse(list_federation_keys(backend_->pool(), filter, cursor, limit));
  }
  static Strings ids(const base::json::Value& page) { return member_of_items(page, "key_id"); }
  static std::optional<FederationKeyCursor> cursor_of(const base::json::Value& page) {
    return next_cursor<FederationKeyCursor>(page, "last_valid_from", "last_key_id");
  }

  static Strings member_of_items(const base::json::Value& page, std::string_view member) {
    Strings out;
    // Keeps the order of the page, since the tests compare order as well as content. Every item
    // must carry the member as a string.
    for (const auto& item : page.find("items")->as_array()) {
      out.push_back(item.find(member)->as_string());
    }
    return out;
  }
  template <typename Cursor>
  static std::optional<Cursor> next_cursor(const base::json::Value& page, std::string_view at,
                                           std::string_view id) {
    // A page always has the `next_cursor` member; JSON null in it means the listing is finished
    // and becomes nullopt. The version is copied from the page and not written here, so a resumed
    // call sends back exactly what the listing issued. Both cursor types are built in the order
    // version, instant, id.
    const base::json::Value* c = page.find("next_cursor");
    if (c->is_null()) return std::nullopt;
    return Cursor{c->find("version")->as_string(), base::parse_rfc3339(c->find(at)->as_string()),
                  c->find(id)->as_string()};
  }
  // Every page of two from the start, by `list(cursor)`: the ids in page order and the number of
  // pages read (at most ten).
  template <typename Cursor, typename List, typename Ids, typename Next>
  static std::pair<Strings, int> pages_of_two(List&& list, Ids&& ids_of, Next&& next) {
    Strings paged;
    std::optional<Cursor> cursor;
    int pages = 0;
    // The first call passes an empty cursor, so the body has to run once before the condition is
    // tested. The page size is set by the caller's lambda. The cap of ten stops a listing whose
    // cursor never ends, and the page count then shows the failure: five rows should take three
    // pages.
    do {
      const base::json::Value page = list(cursor);
      for (const std::string& id : ids_of(page)) paged.push_back(id);
      cursor = next(page);
      ++pages;
    } while (cursor && pages < 10);
    return {paged, pages};
  }

  // Members are destroyed in reverse order of declaration, so both connection holders go before
  // the database they point at, the same order TearDown uses.
  std::optional<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
  std::optional<PgConnection> db_;
};

TEST_F(DirectoryListings, KeysPagesEveryKeyOnceNewestFirstWithTiesInByteOrder) {
  // Three keys share one instant; ICU would order them a-2, k-0, K-1, byte order K-1, a-2, k-0.
  key("old", 1, "01");
  // Inserted in an order that matches neither the expected one nor its reverse, so insertion order
  // cannot pass for the tie-break.
  key("K-1", 5, "02");
  key("a-2", 5, "03");
  key("k-0", 5, "04");
  key("new", 9, "05");
  // Ids in a tie descend by byte: 'k' is 0x6B, 'a' 0x61 and 'K' 0x4B, giving k-0, a-2, K-1.
  // Descending ICU order would give K-1, k-0, a-2.
  const Strings expected = {"new", "k-0", "a-2", "K-1", "old"};

  EXPECT_EQ(ids(list()), expected);
  EXPECT_TRUE(list().find("next_cursor")->is_null());

  // Pages of two: 2 + 2 + 1, each key once; the last page is short, so it has no cursor.
  const auto [paged, pages] = pages_of_two<FederationKeyCursor>(
      [&](const std::optional<FederationKeyCursor>& c) { return list({}, c, 2); }, ids, cursor_of);
  // The first page ends inside the tie, at k-0, so the second must resume among rows with the same
  // instant. A resume that compared ids by ICU rules would place K-1 after k-0 and drop it.
  EXPECT_EQ(paged, expected);
  EXPECT_EQ(pages, 3);

  // A page of exactly `limit` rows carries a cursor even with nothing after it.
  const base::json::Value all = list({}, std::nullopt, 5);
  // Stops the test here when no cursor came back, because the next lines dereference it.
  ASSERT_TRUE(cursor_of(all).has_value());
  EXPECT_EQ(cursor_of(all)->last_key_id, "old");
  const base::json::Value after = list({}, cursor_of(all), 5);
  EXPECT_TRUE(ids(after).empty());
  EXPECT_TRUE(after.find("next_cursor")->is_null());

  // The items are whole key records.
  const base::json::Value first = list({}, std::nullopt, 1).find("items")->as_array().at(0);
  // With a limit of 1 the item is the newest key, "new", which was inserted with the default
  // identity type.
  EXPECT_EQ(first.find("algorithm")->as_string(), "hybrid");
  EXPECT_EQ(first.find("identity_type")->as_string(), "agent");
  EXPECT_NE(first.find("pubkey_ed25519_base64"), nullptr);
}

TEST_F(DirectoryListings, KeysEachFilterFieldNarrowsAsItsClauseSays) {
  // agent-a and human-a share the identity reference "hash-a", so the agent_id_hash case passes
  // only if the identity type is tested too. The seconds 1 to 4 make the newest-first order
  // agent-c, agent-b, human-a, agent-a.
  key("agent-a", 1, "11", "agent", "hash-a");
  key("human-a", 2, "12", "human", "hash-a");
  key("agent-b", 3, "13", "agent", "hash-b", /*pqc_completed=*/true);
  key("agent-c", 4, "14", "agent", "hash-c");
  // Names agent-b by digest alone, so the `revoked` cases depend on the listing matching the hash
  // of the stored key.
  revoke("agent-b");
  peer("agent-a", "research", false);
  peer("agent-c", "research", true);  // soft-removed: not a member of the cohort
  peer("human-a", "clinic", false);

  // `expected` is in page order, newest first, and `name` labels the failing case in the trace.
  struct Case {
    const char* name;
    FederationKeyFilter filter;
    Strings expected;
  };
  // An unset field adds no condition, which differs from false: `revoked = false` drops agent-b,
  // while leaving it out keeps all four keys. Fields combine with AND: not revoked leaves agent-c,
  // human-a and agent-a, and the clinic cohort then leaves human-a.
  const std::vector<Case> cases = {
      {"no filter", {}, {"agent-c", "agent-b", "human-a", "agent-a"}},
      {"agent hash, agent identities only", {.agent_id_hash = "hash-a"}, {"agent-a"}},
      {"algorithm", {.algorithm = "hybrid"}, {"agent-c", "agent-b", "human-a", "agent-a"}},
      {"another algorithm", {.algorithm = "ed25519"}, {}},
      {"revoked", {.revoked = true}, {"agent-b"}},
      {"not revoked", {.revoked = false}, {"agent-c", "human-a", "agent-a"}},
      {"pqc completed", {.pqc_completed = true}, {"agent-b"}},
      {"pqc pending", {.pqc_completed = false}, {"agent-c", "human-a", "agent-a"}},
      {"cohort of a live peer", {.cohort_scope = "research"}, {"agent-a"}},
      {"cohort nobody declares", {.cohort_scope = "none"}, {}},
      {"fields together", {.revoked = false, .cohort_scope = "clinic"}, {"human-a"}},
      // A value is bound, never spliced into the statement.
      {"a quote in a value", {.agent_id_hash = "x' OR '1'='1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(list(c.filter)), c.expected);
  }
}

// Both listings check the page size, then (with a connection) the cursor's version.
TEST_F(DirectoryListings, RequestChecksRunInStepOrderOnBothListings) {
  // One row in each listing, so the accepted limits at the end have something to return.
  key("k", 1, "21");
  revocation("r", "k", std::string(64, 'c'), "k", 1);
  struct Case {
    std::int64_t limit;
    std::string version;
    ReadError::Kind kind;
    std::string text;  // after the cursor's name for a cursor refusal
  };
  // The first case is wrong in both limit and version and expects the limit message, which proves
  // the order of the checks. The limits 10000 and 1 lie on the edges of the range, pass the first
  // check and so reach the version check. An empty version leaves two spaces in the text.
  const std::vector<Case> cases = {
      {0, "v2", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 0"},
      {-1, "v1", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got -1"},
      {10001, "v1", ReadError::Kind::kInvalidArgument, "limit must be in [1, 10000], got 10001"},
      {10000, "v2", ReadError::Kind::kInvalidCursor, " version v2 unsupported; v0.5.5 ships v1"},
      {1, "", ReadError::Kind::kInvalidCursor, " version  unsupported; v0.5.5 ships v1"},
  };
  // Returns a copy of the error, which outlives the handler, or nullopt when the read went
  // through. An exception of another type is not caught here and fails the test.
  const auto refusal = [](auto&& read) -> std::optional<ReadError> {
    try {
      read();
    } catch (const ReadError& e) {
      return e;
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const bool cursor = c.kind == ReadError::Kind::kInvalidCursor;
    const std::optional<ReadError> keys = refusal([&] {
      list({}, FederationKeyCursor{c.version, at(10), "z"}, c.limit);
    });
    const std::optional<ReadError> revoked = refusal([&] {
      revocations({}, RevocationCursor{c.version, at(10), "z"}, c.limit);
    });
    // Both reads must have refused before either optional is dereferenced.
    ASSERT_TRUE(keys && revoked);
    EXPECT_EQ(keys->kind(), c.kind);
    EXPECT_EQ(revoked->kind(), c.kind);
    // A cursor refusal starts with the name of the cursor type, which differs between the
    // listings, so the table holds just the shared remainder. Limit refusals are the same text for
    // both.
    EXPECT_EQ(std::string(keys->what()), (cursor ? "FederationKeyCursor" : "") + c.text);
    EXPECT_EQ(std::string(revoked->what()), (cursor ? "RevocationCursor" : "") + c.text);
  }
  EXPECT_EQ(ids(list({}, std::nullopt, 1)), Strings{"k"});
  EXPECT_EQ(ids(list({}, std::nullopt, 10000)), Strings{"k"});
  EXPECT_EQ(revocation_ids(revocations({}, std::nullopt, 10000)), Strings{"r"});
}

TEST_F(DirectoryListings, KeysAFailingStatementIsABackendErrorNamingTheRead) {
  key("k", 1, "31");
  // The cohort filter needs this table and the unfiltered listing does not, so one read can be
  // broken while the other keeps working. CASCADE also removes whatever depends on the table.
  db_->exec_script("DROP TABLE fenralens.federation_peer_metadata CASCADE");
  try {
    list({.cohort_scope = "research"});
    // Reached only if the listing returned normally; without it a missing error would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.kind(), ReadError::Kind::kBackend);
    // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("list_federation_keys: ", 0), 0u) << e.what();
  }
  // The failed statement must not leave the pool unusable: the next listing still succeeds.
  EXPECT_EQ(ids(list()), Strings{"k"});
}

TEST_F(DirectoryListings, RevocationsPageNewestFirstWithTiesInByteOrder) {
  key("issuer", 1, "41");
  // A well-formed digest that belongs to no key here; neither this nor the id "x" needs a key row
  // to be listed.
  const std::string d(64, 'a');
  revocation("r-old", "x", d, "issuer", 1);
  revocation("R-1", "x", d, "issuer", 5);
  revocation("a-2", "x", d, "issuer", 5);
  revocation("r-0", "x", d, "issuer", 5);
  revocation("r-new", "x", d, "issuer", 9);
  // The three rows at second 5 descend by byte: 'r' is 0x72, 'a' 0x61 and 'R' 0x52. The first page
  // of two again ends inside the tie, at r-0.
  const Strings expected = {"r-new", "r-0", "a-2", "R-1", "r-old"};
  EXPECT_EQ(revocation_ids(revocations()), expected);

  const auto [paged, pages] = pages_of_two<RevocationCursor>(
      [&](const std::optional<RevocationCursor>& c) { return revocations({}, c, 2); },
      revocation_ids, revocation_cursor);
  EXPECT_EQ(paged, expected);
  EXPECT_EQ(pages, 3);

  // Held by value, since the parsed page it comes from is a temporary that ends with this
  // statement.
  const base::json::Value item = revocations({}, std::nullopt, 1).find("items")->as_array().at(0);
  EXPECT_EQ(item.find("revoking_key_id")->as_string(), "issuer");
  EXPECT_EQ(item.find("revoked_key_sha256_ed25519_raw")->as_string(), d);
}

TEST_F(DirectoryListings, RevocationFilterFindsAKeyByIdOrByItsKeyDigest) {
  key("issuer", 1, "51");
  key("other-issuer", 1, "52");
  key("target", 1, "53");
  // Read from the stored row, so it equals the value that the filter derives for "target".
  const std::string target = digest_of("target");
  const std::string elsewhere(64, 'b');
  revocation("by-id", "target", elsewhere, "issuer", 1);
  revocation("by-digest-only", std::nullopt, target, "other-issuer", 2, /*pqc_completed=*/true);
  revocation("by-digest-other-id", "alias", target, "issuer", 3);
  revocation("unrelated", "someone", elsewhere, "issuer", 4);
  revocation("of-unknown", "ghost", elsewhere, "other-issuer", 5);

  struct Case {
    const char* name;
    RevocationFilter filter;
    Strings expected;
  };
  // The revoked-key filter matches the id or the digest of the key with that id. For "target" this
  // finds by-id through the id and the two by-digest rows through the hash, even where the row
  // names "alias". "ghost" has no key row and so no digest, which leaves the id match. With both
  // fields set, by-digest-only drops out because another key issued it.
  const std::vector<Case> cases = {
      {"no filter",
       {},
       {"of-unknown", "unrelated", "by-digest-other-id", "by-digest-only", "by-id"}},
      {"revoked key, by id or digest",
       {.revoked_key_id = "target"},
       {"by-digest-other-id", "by-digest-only", "by-id"}},
      {"revoked key without a key record: by id only", {.revoked_key_id = "ghost"}, {"of-unknown"}},
      {"revoking key", {.revoking_key_id = "other-issuer"}, {"of-unknown", "by-digest-only"}},
      {"both",
       {.revoked_key_id = "target", .revoking_key_id = "issuer"},
       {"by-digest-other-id", "by-id"}},
      {"pqc completed", {.pqc_completed = true}, {"by-digest-only"}},
      {"pqc pending",
       {.pqc_completed = false},
       {"of-unknown", "unrelated", "by-digest-other-id", "by-id"}},
      {"a quote in a value", {.revoked_key_id = "x' OR '1'='1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(revocation_ids(revocations(c.filter)), c.expected);
  }

  // Both id filters and a cursor: placeholders $1..$4 and the page size $5 line up.
  const base::json::Value first =
      revocations({.revoked_key_id = "target", .revoking_key_id = "issuer"}, std::nullopt, 1);
  // One row fills a page of size 1, so the page carries a cursor although just one more row
  // matches.
  EXPECT_EQ(revocation_ids(first), Strings{"by-digest-other-id"});
  EXPECT_EQ(revocation_ids(revocations({.revoked_key_id = "target", .revoking_key_id = "issuer"},
                                       revocation_cursor(first), 1)),
            Strings{"by-id"});
}

TEST_F(DirectoryListings, AnUndecodableStoredKeyHasNoDigest) {
  key("issuer", 1, "61");
  revocation("r", "someone", std::string(64, 'c'), "issuer", 1);
  // '*' is not a base64 character, so decoding this value raises an error in PostgreSQL. The key
  // is damaged by an UPDATE because key() always encodes valid bytes.
  db_->exec("UPDATE fenralens.federation_keys SET pubkey_ed25519_base64 = '*' WHERE key_id = $1",
            {std::string("issuer")});
  // It names no revocation by digest, never counts as revoked, and fails no statement.
  EXPECT_EQ(revocation_ids(revocations({.revoked_key_id = "issuer"})), Strings{});
  // The listing has to treat a key without a digest as not revoked, so it appears under false and
  // is absent under true.
  EXPECT_EQ(ids(list({.revoked = false})), Strings{"issuer"});
  EXPECT_EQ(ids(list({.revoked = true})), Strings{});
  EXPECT_EQ(revocation_ids(revocations()), Strings{"r"});
}

}  // namespace
}  // namespace fenra::store::postgres
