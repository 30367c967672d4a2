// The PostgreSQL signed feeds of the location, occurrence, route and occurrence-revocation
// planes, and the lineage-head co-signature store. Rows are written straight into their tables,
// so a test chooses their positions and may store what the directory's own writes never would
// (unsigned columns, undecodable values); every read goes through the directory. The writes
// themselves are tested with the other backends in store/tests. Each test runs on a freshly
// migrated database of its own (skipped without a server, failed under CI).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "store/postgres/tests/directory_test_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {
namespace {

using records::FederationError;
using records::FeedPosition;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace json = base::json;

using test::at;
using test::refusal_of;

// Ten is the smallest count that covers the tests: the paging test names its last key with
// key_name(4 + i / 4), and i = 23 gives k-9.
constexpr int kKeys = 10;
std::string key_name(int i) { return "k-" + std::to_string(i); }

// The fill byte is i + 1, so the ten keys get 1 to 10: distinct from one another and not zero for
// k-0.
records::KeyRecord key(int i) {
  return test::admissible_key(key_name(i), static_cast<std::uint8_t>(i + 1));
}

// A position and the two keys of one served element, as a consumer keeps them for its cursor.
struct Served {
  // The position the feed orders by first. It is the admission instant, not the assertion instant
  // the row also carries.
  base::Instant admitted_at;
  // The meaning of the pair depends on the plane: subject and row hash for proofs, identity and
  // occurrence for occurrences and their revocations, occurrence and transport kind for routes.
  std::string first;
  std::string second;
  // Equality covers the position as well as both keys, so a feed that returns the right rows with
  // a wrong admitted_at still fails the matchers.
  bool operator==(const Served&) const = default;
};
// Lets GoogleTest print a mismatch as position and keys instead of raw bytes. It has to stay in
// the namespace of Served, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Served& s) {
  return out << base::format_rfc3339(s.admitted_at) << " " << s.first << "/" << s.second;
}

// Holds the Ed25519 member alone, so a record decoded from it must report an absent ML-DSA
// signature; the route part of the served-element test checks that.
const std::string kSignature = R"({"ed25519_signature_base64":"c2ln"})";
// The two spaces after the colon are harmless to the tests because the envelope is compared as a
// parsed value, against json::parse of this same text, and not byte by byte.
const std::string kEnvelope = R"({"signed":  true})";

// The columns a row of a signed plane may lack; every flag true writes a row that may travel.
struct Signing {
  // A false flag stores NULL in its column. The tests set the flags by position, so {true, false,
  // true} is a row without its envelope; keep this order when adding a field.
  bool attesting = true;
  bool envelope = true;
  bool signature = true;
};

// An empty optional is bound as SQL NULL, which is a different case from binding an empty string.
std::optional<std::string> when(bool present, const std::string& text) {
  return present ? std::optional<std::string>(text) : std::nullopt;
}

// Proofs take no Signing because their plane has other signature columns. Passing std::nullopt as
// authority stores NULL and "" stores an empty text, two cases that are tested apart. The
// classical signature is fixed, and a missing pqc is a row that may still travel.
void insert_proof(PgConnection& sql, const std::string& subject, const std::string& hash,
                  base::Instant admitted_at, std::optional<std::string> authority = "k-0",
                  std::optional<std::string> pqc = "pqc-sig") {
  // The key is (subject, asserted_at): every proof gets an assertion instant of its own, all of
  // them long before the positions the tests page by.
  static std::atomic<std::int64_t> assertions{0};
  // The counter lives as long as the process and is incremented before use: the first proof is
  // asserted at 00:00:01, the second at 00:00:02. Without it, two proofs of one subject would
  // collide on the key, as in the paging test, which writes three rows under k-0.
  const base::Instant asserted_at =
      base::Instant{at("2020-01-01T00:00:00Z").seconds + ++assertions, 0};
  // Parameter $2 is the generated assertion instant and $6 the position chosen by the caller. The
  // hash the caller passes goes into persist_row_hash, which the feed uses as its second key
  // although it is not part of the table's key.
  sql.exec(
      "INSERT INTO fenralens.federation_location_proofs (subject_key_id, cell_id, "
      "cell_resolution, asserted_at, persist_row_hash, authority_key_id, "
      "scrub_signature_classical, scrub_signature_pqc, admitted_at) VALUES ($1, '85283473fffffff', "
      "5, $2, $3, $4, 'classical-sig', $5, $6)",
      {subject, asserted_at, hash, authority, pqc, admitted_at});
}

// The identity attests its own occurrence unless the flag is off. The assertion instant is the
// same for every row written here, so it can't explain any order a feed returns; only admitted_at
// and the keys can.
void insert_occurrence(PgConnection& sql, const std::string& identity,
                       const std::string& occurrence, base::Instant admitted_at,
                       Signing signing = {}) {
  // The two optional encryption keys, the hardware attestation and the transport binding are left
  // out. The served-element test writes its own statements to fill them.
  sql.exec(
      "INSERT INTO fenralens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, asserted_at, persist_row_hash, attesting_key_id, signed_envelope, signature, "
      "admitted_at) VALUES ($1, $2, 'phone', '2020-01-01T00:00:00Z', 'h', $3, $4, $5, $6)",
      {identity, occurrence, when(signing.attesting, identity), when(signing.envelope, kEnvelope),
       when(signing.signature, kSignature), admitted_at});
}

// The occurrence attests its own route. A retired_at makes the row a retired route without
// changing its signature columns, so retirement and signing can be varied separately.
void insert_destination(PgConnection& sql, const std::string& occurrence, const std::string& kind,
                        base::Instant admitted_at, Signing signing = {},
                        std::optional<base::Instant> retired_at = std::nullopt) {
  // Epoch and binding_provenance are not listed, so they take what the table gives them. Tests
  // that care about these columns set them afterwards with an UPDATE that picks the row by
  // transport_kind.
  sql.exec(
      "INSERT INTO fenralens.transport_destinations (occurrence_key_id, transport_kind, "
      "destination, asserted_at, retired_at, attesting_key_id, signed_envelope, signature, "
      "admitted_at) VALUES ($1, $2, 'dest', '2020-01-01T00:00:00Z', $3, $4, $5, $6, $7)",
      {occurrence, kind, retired_at, when(signing.attesting, occurrence),
       when(signing.envelope, kEnvelope), when(signing.signature, kSignature), admitted_at});
}

// Like an occurrence, the revocation is attested by the identity. Its revoked_at and effective_at
// are fixed, so rows differ by their keys, position and signature columns.
void insert_occurrence_revocation(PgConnection& sql, const std::string& identity,
                                  const std::string& occurrence, base::Instant admitted_at,
                                  Signing signing = {}) {
  sql.exec(
      "INSERT INTO fenralens.federation_identity_occurrence_revocations (identity_key_id, "
      "occurrence_key_id, revoked_at, effective_at, persist_row_hash, attesting_key_id, "
      "signed_envelope, signature, admitted_at) VALUES ($1, $2, '2020-01-01T00:00:00Z', "
      "'2020-01-02T00:00:00Z', 'h', $3, $4, $5, $6)",
      {identity, occurrence, when(signing.attesting, identity), when(signing.envelope, kEnvelope),
       when(signing.signature, kSignature), admitted_at});
}

// One feed seen the same way for every plane: write a signed row under two keys, read a page.
struct Feed {
  // Must be spelled exactly as the directory method, because the failed-statement test expects the
  // backend error to start with this text and a colon. It also labels the failures of the loops
  // over the planes.
  const char* name;
  // The table name without its schema. The tests add "fenralens." when they drop it and compare
  // the bare name to single out one plane.
  const char* table;
  // Writes a row with every signature column present. The two strings become the two keys of the
  // plane, in the order the page function gives them back.
  std::function<void(PgConnection&, const std::string&, const std::string&, base::Instant)> insert;
  std::function<std::vector<Served>(const PostgresDirectory&, const std::optional<FeedPosition>&,
                                    std::uint32_t)>
      page;
};

// Reduces any plane's elements to Served values, keeping the page's order. The position is read
// directly, since every element type has admitted_at; the callable supplies the two keys, which
// sit at a different path in each type.
template <typename Element, typename Keys>
std::vector<Served> served_of(const std::vector<Element>& elements, Keys keys) {
  std::vector<Served> out;
  for (const Element& e : elements) {
    auto [first, second] = keys(e);
    out.push_back({e.admitted_at, first, second});
  }
  return out;
}

// Builds the table of planes that the shared tests loop over. Each plane has a table of its own,
// so rows one iteration writes don't show up in the next, and a loop may use the same keys and
// positions for all four.
std::vector<Feed> feeds() {
  return {
      {"list_signed_location_proofs_since", "federation_location_proofs",
       [](PgConnection& sql, const std::string& a, const std::string& b, base::Instant p) {
         // The second key becomes the row hash. Names such as k-4 serve as hashes here, which
         // works because the column takes free text.
         insert_proof(sql, a, b, p);
       },
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         return served_of(d.list_signed_location_proofs_since(since, n),
                          [](const records::ServedLocationProof& e) {
                            // std::pair deduces value types, so the strings are copied out and
                            // outlive the page, which is a temporary that ends with the call.
                            return std::pair(e.proof.location_proof.subject_key_id,
                                             e.proof.location_proof.persist_row_hash);
                          });
       }},
      {"list_signed_identity_occurrences_since", "federation_identity_occurrences",
       [](PgConnection& sql, const std::string& a, const std::string& b, base::Instant p) {
         insert_occurrence(sql, a, b, p);
       },
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         return served_of(d.list_signed_identity_occurrences_since(since, n),
                          [](const records::ServedIdentityOccurrence& e) {
                            return std::pair(e.occurrence.identity_occurrence.identity_key_id,
                                             e.occurrence.identity_occurrence.occurrence_key_id);
                          });
       }},
      {"list_signed_transport_destinations_since", "transport_destinations",
       [](PgConnection& sql, const std::string& a, const std::string& b, base::Instant p) {
         // The second key becomes the transport kind, again free text; the shared tests therefore
         // write kinds such as k-3 that name no real transport.
         insert_destination(sql, a, b, p);
       },
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         return served_of(d.list_signed_transport_destinations_since(since, n),
                          [](const records::ServedTransportDestination& e) {
                            return std::pair(e.destination.transport_destination.occurrence_key_id,
                                             e.destination.transport_destination.transport_kind);
                          });
       }},
      {"list_signed_identity_occurrence_revocations_since",
       "federation_identity_occurrence_revocations",
       [](PgConnection& sql, const std::string& a, const std::string& b, base::Instant p) {
         insert_occurrence_revocation(sql, a, b, p);
       },
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         return served_of(d.list_signed_identity_occurrence_revocations_since(since, n),
                          [](const records::ServedIdentityOccurrenceRevocation& e) {
                            return std::pair(
                                e.revocation.identity_occurrence_revocation.identity_key_id,
                                e.revocation.identity_occurrence_revocation.occurrence_key_id);
                          });
       }},
  };
}

// Builds the cursor a consumer sends back: the last position, and an id of both keys joined by a
// line feed. The element {p2, k-0, k-3} gives {p2, "k-0\nk-3"}. The form relies on the first key
// holding no line feed itself.
std::optional<FeedPosition> cursor_at(const Served& last) {
  return FeedPosition{last.admitted_at, last.first + "\n" + last.second};
}

class PostgresFeedsTest : public test::MigratedDirectoryTest {
 protected:
  PostgresFeedsTest() : MigratedDirectoryTest("fenra_feeds2") {}
  // The keys k-0 to k-9 go in through the directory before a test body runs, so the identities,
  // subjects and attesting keys that the rows name are already registered.
  void seed() override {
    for (int i = 0; i < kKeys; ++i) dir_->put_public_key({key(i)});
  }

  // Every element after `since`, `limit` at a time, each page resuming after the last element.
  static std::vector<Served> drain(const PostgresDirectory& dir, const Feed& feed,
                                   std::optional<FeedPosition> since, std::uint32_t limit) {
    std::vector<Served> all;
    for (;;) {
      const std::vector<Served> page = feed.page(dir, since, limit);
      // A page larger than asked for is recorded but does not stop the loop, so the caller still
      // gets the full sequence to compare.
      EXPECT_LE(page.size(), limit);
      // An empty page is the only way out. Five rows read two at a time take pages of 2, 2 and 1
      // and then an empty one. The loop ends only if every cursor moves the feed forward, and with
      // a limit of 0 it returns at once with nothing.
      if (page.empty()) return all;
      all.insert(all.end(), page.begin(), page.end());
      // The cursor is exclusive: the next page starts after this element, not at it. Building it
      // from any earlier element of the page would serve rows twice.
      since = cursor_at(page.back());
    }
  }
};

// The same feeds on a database whose default collation is not byte order (an ICU one, which
// needs no system locale): ties at one position order, and cursors compare, by the keys' bytes as
// SQLite and the memory store order them, so a consumer paging one row at a time gets every row
// once.
class PostgresFeedsIcuTest : public test::MigratedDirectoryTest {
 protected:
  // PostgreSQL only lets a new database differ from its template in encoding and locale when the
  // template is template0. LOCALE 'C' sets the system locale settings, which exist on every host,
  // while ICU_LOCALE decides the default collation the test is about.
  PostgresFeedsIcuTest()
      : MigratedDirectoryTest("fenra_feeds_icu", "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' "
                                                 "LOCALE_PROVIDER icu ICU_LOCALE 'en-US'") {}
  // Byte order: upper case before lower case, '_' between them; ICU gives a-2, B_3, k-0, K-1.
  static std::vector<std::string> names() { return {"k-0", "a-2", "K-1", "B_3"}; }
  void seed() override {
    // Counts up once per name, so the four keys get the distinct fill bytes 1 to 4.
    std::uint8_t fill = 1;
    for (const std::string& name : names()) {
      dir_->put_public_key({test::admissible_key(name, fill++)});
    }
  }
};

TEST_F(PostgresFeedsIcuTest, EachFeedPagesTiesInByteOrder) {
  // Guards the test's own premise. Under byte order this query would give B_3,K-1,a-2,k-0, and the
  // feeds would then pass even if they relied on the default collation. The assertion stops the
  // test in that case.
  ASSERT_EQ(sql_->exec("SELECT string_agg(t, ',' ORDER BY t) FROM (VALUES ('K-1'), ('k-0'), "
                       "('a-2'), ('B_3')) AS v(t)")
                .text(0, 0),
            "a-2,B_3,k-0,K-1");
  // All rows share this one position, so the order of a page is decided by the keys alone.
  const base::Instant p = at("2026-03-01T00:00:00.000001Z");
  for (const Feed& feed : feeds()) {
    SCOPED_TRACE(feed.name);
    std::vector<Served> expected;
    // Three first keys times three second keys give nine rows, written in an order that matches
    // neither byte order nor the ICU one.
    for (const std::string& first : {"K-1", "a-2", "B_3"}) {
      for (const std::string& second : {"k-0", "B_3", "a-2"}) {
        feed.insert(*sql_, first, second, p);
        expected.push_back({p, first, second});
      }
    }
    // std::string compares its characters as unsigned bytes, which is the order wanted. The
    // expected list starts B_3/B_3, B_3/a-2, B_3/k-0, then goes on with K-1/B_3.
    std::sort(expected.begin(), expected.end(), [](const Served& x, const Served& y) {
      return std::tie(x.first, x.second) < std::tie(y.first, y.second);
    });
    // One page holding all nine rows tests the sort order by itself, before any cursor is
    // involved.
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 100), ElementsAreArray(expected));
    // A limit of 1 puts a cursor after each row, and 4 splits the nine rows into 4, 4 and 1. If
    // the sort and the cursor comparison used different collations, rows would be skipped or
    // repeated here though the single page above is right.
    for (std::uint32_t limit : {1u, 4u}) {
      std::vector<Served> paged;
      std::optional<FeedPosition> since;
      // The longest correct run is ten reads, nine rows one at a time and an empty page. The bound
      // turns a cursor that never advances into a failed comparison instead of an endless loop.
      for (int guard = 0; guard < 20; ++guard) {
        const std::vector<Served> page = feed.page(*dir_, since, limit);
        if (page.empty()) break;
        paged.insert(paged.end(), page.begin(), page.end());
        // The next read resumes after this element, inside the tie, since there is no later
        // position to move on to.
        since = cursor_at(page.back());
      }
      EXPECT_THAT(paged, ElementsAreArray(expected)) << "pages of " << limit;
    }
  }
}

// ---- Paging ------------------------------------------------------------------------------------

TEST_F(PostgresFeedsTest, EachFeedPagesByPositionThenBothKeys) {
  // The positions are one microsecond apart, the finest step a PostgreSQL timestamp can hold, so
  // any rounding on the way in or out would merge or reorder them.
  const base::Instant p1 = at("2026-03-01T00:00:00.000001Z");
  const base::Instant p2 = at("2026-03-01T00:00:00.000002Z");
  const base::Instant p3 = at("2026-03-01T00:00:00.000003Z");
  const base::Instant p4 = at("2026-03-01T00:00:00.000004Z");
  for (const Feed& feed : feeds()) {
    SCOPED_TRACE(feed.name);
    // A feed without rows answers with an empty page, not an error.
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 10), IsEmpty());
    // Written out of order; three rows share p2.
    feed.insert(*sql_, "k-1", "k-4", p2);
    feed.insert(*sql_, "k-0", "k-5", p3);
    feed.insert(*sql_, "k-0", "k-4", p2);
    feed.insert(*sql_, "k-1", "k-3", p1);
    feed.insert(*sql_, "k-0", "k-3", p2);
    // The position outranks the keys: k-1/k-3 comes first because p1 is earliest, although k-0
    // sorts before k-1. Inside p2 the first key decides, then the second, which is why k-0/k-4
    // precedes k-1/k-4.
    const std::vector<Served> expected = {
        {p1, "k-1", "k-3"}, {p2, "k-0", "k-3"}, {p2, "k-0", "k-4"},
        {p2, "k-1", "k-4"}, {p3, "k-0", "k-5"},
    };
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 10), ElementsAreArray(expected));
    // A limit of zero means no rows; it is not read as "no limit".
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 0), IsEmpty());
    // The limit cuts the page after the first of the three rows at p2, the place where a cursor
    // made of the position alone would lose or repeat rows.
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 2), ElementsAre(expected[0], expected[1]));
    // Pages of two resume inside the tie at p2 and serve every row once.
    EXPECT_THAT(drain(*dir_, feed, std::nullopt, 2), ElementsAreArray(expected));
    // Resuming from p2, k-0/k-3 gives the other two rows of the same position and leaves out the
    // one the cursor names.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected[1]), 2), ElementsAre(expected[2], expected[3]));
    // A cursor at the last row gives an empty page, which means caught up for now. The last check
    // of this test sends the same cursor again after another insert.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected.back()), 10), IsEmpty());
    // An id without a line feed binds the empty text as the second key: every row of that
    // position and first key comes again.
    EXPECT_THAT(feed.page(*dir_, FeedPosition{p2, "k-0"}, 10),
                ElementsAre(expected[1], expected[2], expected[3], expected[4]));
    // A position alone with an empty id serves the whole tie again.
    EXPECT_THAT(feed.page(*dir_, FeedPosition{p2, ""}, 1), ElementsAre(expected[1]));
    // A row asserted long ago but admitted after the consumer's cursor reaches it next.
    feed.insert(*sql_, "k-0", "k-6", p4);
    // The same cursor that gave an empty page above now gives the new row alone. The feed compares
    // admission positions, so the assertion instant in 2020 does not hide the row behind the
    // cursor.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected.back()), 10),
                ElementsAre(Served{p4, "k-0", "k-6"}));
  }
}

// A writer thread inserts rows while this thread polls three at a time, and the rows collected
// must equal the rows written, in order. Each feed gets a new writer, cursor and list, and the
// writer is joined before the next feed starts.
TEST_F(PostgresFeedsTest, AConsumerPagingDuringInsertsGetsEveryRowOnceInOrder) {
  for (const Feed& feed : feeds()) {
    SCOPED_TRACE(feed.name);
    // The writer stamps positions that only grow, as the serve-position allocator does, and
    // commits each row before stamping the next; pairs of keys are distinct.
    std::vector<Served> written;
    // Dividing by 1000 drops the nanoseconds below a microsecond. The database could not keep
    // them, and the positions read back would then differ from those written.
    const std::int64_t origin_us =
        static_cast<std::int64_t>(base::Instant::now().unix_nanos() / 1000);
    // 24 rows at three to a position give eight positions. A reader asking for three rows can thus
    // be stopped in the middle of a position or at its edge, depending on how far the writer is.
    for (int i = 0; i < 24; ++i) {
      // Three rows to a position, positions 5 microseconds apart.
      const base::Instant position = base::Instant::from_unix_nanos((origin_us + i / 3 * 5) * 1000);
      // The pair identifies i: the first key carries i % 4 and the second i / 4. For i = 5 the row
      // is k-1/k-5 at 5 microseconds after the origin, since 5 / 3 * 5 is evaluated from the left
      // in integers.
      written.push_back({position, key_name(i % 4), key_name(4 + i / 4)});
    }
    // The rows must be written in feed order, also within a position. Rows 3, 4 and 5 are
    // generated as k-3/k-4, k-0/k-5, k-1/k-5; written that way, a reader that had already taken
    // k-3/k-4 would be past the other two and never get them.
    std::sort(written.begin(), written.end(), [](const Served& a, const Served& b) {
      return std::tie(a.admitted_at, a.first, a.second) <
             std::tie(b.admitted_at, b.first, b.second);
    });
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // The thread opens its own connection, because a libpq connection must not be used by two
      // threads at once.
      PgConnection connection = db_->connect();
      for (const Served& row : written) {
        feed.insert(connection, row.first, row.second, row.admitted_at);
      }
      // Set after the last insert has returned, so a reader that sees true and then starts a read
      // will find every row committed.
      done = true;
    });
    std::vector<Served> seen;
    std::optional<FeedPosition> since;
    // Ends after two empty pages in a row, the first of them read after the writer was seen to be
    // done. A page with rows clears last_round again, so the loop goes on until nothing is left.
    for (bool last_round = false;;) {
      // The flag has to be read before the page. Read afterwards, it could turn true just after an
      // empty page was fetched, with the last rows committed in between, and that page would be
      // mistaken for the end.
      const bool finished = done.load();
      const std::vector<Served> page = feed.page(*dir_, since, 3);
      ASSERT_LE(page.size(), 3u);
      seen.insert(seen.end(), page.begin(), page.end());
      // An empty page has no last element, so the old cursor is kept and the same question is
      // asked again until the writer adds rows.
      if (!page.empty()) since = cursor_at(page.back());
      if (page.empty() && last_round) break;
      last_round = finished && page.empty();
      if (last_round) continue;
    }
    writer.join();
    // Compares count, content and order together, so a row missed, served twice or out of order
    // each fails here.
    EXPECT_THAT(seen, ElementsAreArray(written));
  }
}

// ---- What travels ------------------------------------------------------------------------------

TEST_F(PostgresFeedsTest, RowsThatMayNotTravelAreNeverServed) {
  // One position for everything, so rows are ordered by their keys and none can be missing because
  // of its position.
  const base::Instant p = at("2026-03-01T00:00:00Z");
  insert_proof(*sql_, "k-0", "signed", p);
  // A NULL authority and an empty one in the next row are both left out, so a test for NULL alone
  // would not be enough in the feed. The row without a post-quantum signature does travel, with
  // that field absent.
  insert_proof(*sql_, "k-0", "null-authority", p, std::nullopt);
  insert_proof(*sql_, "k-0", "empty-authority", p, "");
  insert_proof(*sql_, "k-1", "no-pqc", p, "k-0", std::nullopt);
  std::vector<std::pair<std::string, bool>> proofs;
  // The empty braces are an absent cursor, so the feed is read from its start. The limit of 10
  // exceeds the rows written, so an unsigned row that slipped through would be on the page.
  for (const records::ServedLocationProof& e : dir_->list_signed_location_proofs_since({}, 10)) {
    proofs.emplace_back(e.proof.location_proof.persist_row_hash,
                        e.proof.scrub_signature_pqc.has_value());
  }
  EXPECT_THAT(proofs, ElementsAre(std::pair<std::string, bool>("signed", true),
                                  std::pair<std::string, bool>("no-pqc", false)));

  // One signed row and one row lacking each signature column, per plane.
  const Signing lacking[] = {{false, true, true}, {true, false, true}, {true, true, false}};
  // The rows that may travel are all under k-0 and the incomplete ones below under k-1, so the
  // first key alone tells whether a row should have been served.
  insert_occurrence(*sql_, "k-0", "k-9", p);
  insert_destination(*sql_, "k-0", "reticulum", p);
  // Retirement is no reason to withhold a row: the signature columns decide, and retired_at
  // travels with the route.
  insert_destination(*sql_, "k-0", "websocket", p, {}, at("2026-02-01T00:00:00Z"));  // retired
  insert_occurrence_revocation(*sql_, "k-0", "k-9", p);
  // Each pass drops a different signature column on all three planes. The second keys k-4 to k-6
  // and kind-0 to kind-2 keep the rows distinct under k-1.
  for (int i = 0; i < 3; ++i) {
    insert_occurrence(*sql_, "k-1", key_name(4 + i), p, lacking[i]);
    insert_destination(*sql_, "k-1", "kind-" + std::to_string(i), p, lacking[i]);
    insert_occurrence_revocation(*sql_, "k-1", key_name(4 + i), p, lacking[i]);
  }
  for (const Feed& feed : feeds()) {
    // Proofs were checked above, and their plane rightly serves a row under k-1, which the
    // expectation below would reject.
    if (std::string_view(feed.table) == "federation_location_proofs") continue;
    SCOPED_TRACE(feed.name);
    std::vector<std::string> firsts;
    for (const Served& s : feed.page(*dir_, std::nullopt, 10)) firsts.push_back(s.first);
    const bool routes = std::string_view(feed.table) == "transport_destinations";
    // The route plane has two complete rows under k-0, the live one and the retired one; the
    // others have one. The parentheses select the constructor taking a count and a value.
    const std::vector<std::string> expected(routes ? 2 : 1, "k-0");
    EXPECT_EQ(firsts, expected);
  }
  const std::vector<records::ServedTransportDestination> routes =
      dir_->list_signed_transport_destinations_since({}, 10);
  ASSERT_EQ(routes.size(), 2u);
  // Both routes share position and occurrence, so the kind orders them: "reticulum" before
  // "websocket", which puts the retired one at index 1.
  EXPECT_EQ(routes[1].destination.transport_destination.retired_at, at("2026-02-01T00:00:00Z"));
}

// ---- What a served element carries
// ---------------------------------------------------------------

TEST_F(PostgresFeedsTest, AServedElementCarriesTheStoredRecordAndItsPosition) {
  // Six fractional digits use the full precision of a PostgreSQL timestamp, so a position cut to
  // milliseconds would not compare equal.
  const base::Instant p = at("2026-03-01T10:11:12.345678Z");
  const std::string binding =
      R"({"reticulum_x25519_pubkey_base64":"eA==","reticulum_ed25519_pubkey_base64":"ZQ==",)"
      R"("destination_hash_base64":"ZA==","app_name":"fenra","aspects":["node","a"]})";
  // Every optional column is filled, and the attesting key is k-2, unlike identity and occurrence,
  // so a decoder that took the attester from either of those columns would be caught.
  sql_->exec(
      "INSERT INTO fenralens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, hardware_attestation, asserted_at, valid_until, persist_row_hash, "
      "pubkey_x25519_base64, pubkey_ml_kem_768_base64, transport_binding, attesting_key_id, "
      "signed_envelope, signature, admitted_at) VALUES ('k-0', 'k-1', 'laptop', 'tpm', "
      "'2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', 'occ-hash', 'x25519', 'mlkem', $1, 'k-2', "
      "$2, $3, $4)",
      {binding, kEnvelope,
       R"({"ed25519_signature_base64":"ZWQ=","mldsa65_signature_base64":"bWw="})", p});
  const std::vector<records::ServedIdentityOccurrence> occurrences =
      dir_->list_signed_identity_occurrences_since({}, 10);
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].admitted_at, p);
  const records::SignedIdentityOccurrence& occurrence = occurrences[0].occurrence;
  EXPECT_EQ(occurrence.attesting_key_id, "k-2");
  // The envelope comes back as a JSON value, so the comparison is by content and the spacing of
  // the stored text does not matter.
  EXPECT_EQ(occurrence.signed_envelope, json::parse(kEnvelope));
  EXPECT_EQ(occurrence.signature.ed25519_signature_base64, "ZWQ=");
  EXPECT_EQ(occurrence.signature.mldsa65_signature_base64, "bWw=");
  records::IdentityOccurrence expected_occurrence;
  expected_occurrence.identity_key_id = "k-0";
  expected_occurrence.occurrence_key_id = "k-1";
  expected_occurrence.device_class = "laptop";
  expected_occurrence.hardware_attestation = "tpm";
  expected_occurrence.asserted_at = at("2026-01-01T00:00:00Z");
  expected_occurrence.valid_until = at("2027-01-01T00:00:00Z");
  // The pair exists because both key columns are filled; the second row below fills only one and
  // gets none.
  expected_occurrence.encryption_pubkeys = records::EncryptionPubkeys{"x25519", "mlkem"};
  expected_occurrence.transport_binding =
      records::OccurrenceTransportBinding{"eA==", "ZQ==", "ZA==", "fenra", {"node", "a"}};
  expected_occurrence.persist_row_hash = "occ-hash";
  // Compares the whole record, so a column that is dropped, swapped or decoded into the wrong
  // field fails without a check of its own.
  EXPECT_EQ(occurrence.identity_occurrence, expected_occurrence);

  // One encryption key alone is no key pair.
  sql_->exec(
      "INSERT INTO fenralens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
      "device_class, asserted_at, persist_row_hash, pubkey_x25519_base64, attesting_key_id, "
      "signed_envelope, signature, admitted_at) VALUES ('k-0', 'k-2', 'agent', "
      "'2026-01-01T00:00:00Z', 'h', 'x25519', 'k-0', 'null', $1, $2)",
      {kSignature, p});
  const std::vector<records::ServedIdentityOccurrence> both =
      dir_->list_signed_identity_occurrences_since({}, 10);
  // Both rows are at position p under k-0, so the second key orders them and the new row, k-2, is
  // at index 1.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].occurrence.identity_occurrence.encryption_pubkeys, std::nullopt);
  EXPECT_EQ(both[1].occurrence.identity_occurrence.transport_binding, std::nullopt);
  EXPECT_TRUE(both[1].occurrence.signed_envelope.is_null());

  // The epoch of 9000000000 is above 4294967295, the largest 32-bit value, so a decoder that
  // narrowed it would return another number. The provenance is advisory so that a decoder falling
  // back to rooted would show.
  sql_->exec(
      "INSERT INTO fenralens.transport_destinations (occurrence_key_id, transport_kind, "
      "destination, asserted_at, last_seen_at, transport_ed25519_pubkey_base64, "
      "transport_x25519_pubkey_base64, binding_provenance, epoch, retired_at, attesting_key_id, "
      "signed_envelope, signature, admitted_at) VALUES ('k-1', 'reticulum', 'abcd', "
      "'2026-01-01T00:00:00Z', '2026-01-05T00:00:00Z', 'ed', 'x', 'advisory', 9000000000, "
      "'2026-02-01T00:00:00Z', 'k-1', $1, $2, $3)",
      {kEnvelope, kSignature, p});
  const std::vector<records::ServedTransportDestination> routes =
      dir_->list_signed_transport_destinations_since({}, 10);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].admitted_at, p);
  records::TransportDestination expected_route;
  expected_route.occurrence_key_id = "k-1";
  expected_route.transport_kind = "reticulum";
  expected_route.destination = "abcd";
  expected_route.asserted_at = at("2026-01-01T00:00:00Z");
  expected_route.last_seen_at = at("2026-01-05T00:00:00Z");
  expected_route.transport_ed25519_pubkey_base64 = "ed";
  expected_route.transport_x25519_pubkey_base64 = "x";
  expected_route.binding_provenance = records::BindingProvenance::advisory;
  expected_route.epoch = 9000000000ULL;
  expected_route.retired_at = at("2026-02-01T00:00:00Z");
  EXPECT_EQ(routes[0].destination.transport_destination, expected_route);
  EXPECT_EQ(routes[0].destination.attesting_key_id, "k-1");
  EXPECT_EQ(routes[0].destination.signature.ed25519_signature_base64, "c2ln");
  // The stored container has no ML-DSA member, which must decode as absent and not as an empty
  // string.
  EXPECT_EQ(routes[0].destination.signature.mldsa65_signature_base64, std::nullopt);

  // The witness set is stored as the text of a JSON array and must come back as a list in the same
  // order.
  sql_->exec(
      "INSERT INTO fenralens.federation_identity_occurrence_revocations (identity_key_id, "
      "occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash, "
      "attesting_key_id, signed_envelope, signature, admitted_at) VALUES ('k-0', 'k-1', "
      "'2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', 'lost', '[\"k-0\",\"k-3\"]', 'rev-hash', "
      "'k-0', $1, $2, $3)",
      {kEnvelope, kSignature, p});
  const std::vector<records::ServedIdentityOccurrenceRevocation> revocations =
      dir_->list_signed_identity_occurrence_revocations_since({}, 10);
  ASSERT_EQ(revocations.size(), 1u);
  const records::IdentityOccurrenceRevocation expected_revocation{
      "k-0",          "k-1",     at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z"), "lost",
      {"k-0", "k-3"}, "rev-hash"};
  EXPECT_EQ(revocations[0].revocation.identity_occurrence_revocation, expected_revocation);
  EXPECT_EQ(revocations[0].admitted_at, p);

  // The doubled backslash leaves '\x0102ff' in the statement, PostgreSQL's hex form for the three
  // bytes 01, 02 and ff. The row also has a withdrawn_at and is served all the same.
  sql_->exec(
      "INSERT INTO fenralens.federation_location_proofs (subject_key_id, cell_id, "
      "cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
      "persist_row_hash, authority_key_id, scrub_signature_classical, scrub_signature_pqc, "
      "admitted_at) VALUES ('k-3', '85283473fffffff', 5, '2026-01-01T00:00:00Z', "
      "'2026-06-01T00:00:00Z', '\\x0102ff', '2026-03-01T00:00:00Z', 'proof-hash', 'k-0', 'cl', "
      "NULL, $1)",
      {p});
  const std::vector<records::ServedLocationProof> proofs =
      dir_->list_signed_location_proofs_since({}, 10);
  ASSERT_EQ(proofs.size(), 1u);
  // The fields are given by position, so this list depends on the member order of the record: the
  // two instants after the cell and resolution are asserted_at and valid_until, and the one after
  // the evidence is withdrawn_at.
  const records::LocationProof expected_proof{"k-3",
                                              "85283473fffffff",
                                              5,
                                              at("2026-01-01T00:00:00Z"),
                                              at("2026-06-01T00:00:00Z"),
                                              std::vector<std::uint8_t>{0x01, 0x02, 0xff},
                                              at("2026-03-01T00:00:00Z"),
                                              "proof-hash"};
  EXPECT_EQ(proofs[0].proof.location_proof, expected_proof);
  EXPECT_EQ(proofs[0].proof.authority_key_id, "k-0");
  EXPECT_EQ(proofs[0].proof.scrub_signature_classical, "cl");
  EXPECT_EQ(proofs[0].proof.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(proofs[0].admitted_at, p);
}

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(PostgresFeedsTest, ARouteRowDecodesItsNullsAndProvenanceWords) {
  const base::Instant p = at("2026-03-01T00:00:00Z");
  // Each kind is named after the provenance case it will hold, which lets the script below pick
  // the rows by transport_kind.
  insert_destination(*sql_, "k-0", "plain", p);
  insert_destination(*sql_, "k-0", "rooted", p);
  insert_destination(*sql_, "k-0", "advisory", p);
  // The column is NOT NULL with a default; the decoder still reads a null as rooted.
  sql_->exec_script(
      "ALTER TABLE fenralens.transport_destinations ALTER COLUMN binding_provenance DROP NOT "
      "NULL; UPDATE fenralens.transport_destinations SET epoch = 0, binding_provenance = NULL WHERE "
      "transport_kind = 'plain'; UPDATE fenralens.transport_destinations SET binding_provenance "
      "= 'rooted', epoch = 9223372036854775807 WHERE transport_kind = 'rooted'; UPDATE "
      "fenralens.transport_destinations SET binding_provenance = 'advisory' WHERE "
      "transport_kind = 'advisory'");
  // Reads through the lookup by occurrence and not through the feed, so these decoding rules are
  // checked for that method.
  std::vector<records::TransportDestination> routes = dir_->list_transport_destinations_for("k-0");
  // Sorting by kind makes the indices below independent of the order the lookup returns: advisory,
  // plain, rooted.
  std::sort(routes.begin(), routes.end(),
            [](const auto& a, const auto& b) { return a.transport_kind < b.transport_kind; });
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].binding_provenance, records::BindingProvenance::advisory);
  // Spells out the whole record, so the other nullable columns are checked too: each of them must
  // come back absent, next to an epoch of 0 and a provenance read as rooted.
  records::TransportDestination plain{"k-0", "plain", "dest", at("2020-01-01T00:00:00Z"),
                                      std::nullopt, std::nullopt, std::nullopt,
                                      records::BindingProvenance::rooted, 0, std::nullopt};
  EXPECT_EQ(routes[1], plain);
  EXPECT_EQ(routes[2].binding_provenance, records::BindingProvenance::rooted);
  // This is the largest value of a signed 64-bit column, and it must reach the unsigned field
  // unchanged.
  EXPECT_EQ(routes[2].epoch, 9223372036854775807ULL);
}

// Each case writes well-formed rows, spoils one column of one row with its update, and expects the
// read to throw with a given kind and text instead of returning the good row on its own.
TEST_F(PostgresFeedsTest, ARowThatDoesNotDecodeFailsTheWholePage) {
  const base::Instant p = at("2026-03-01T00:00:00Z");
  // Later than p, so the row to be spoiled comes after the good one and the decoder has already
  // accepted a row when it fails.
  const base::Instant later = at("2026-03-02T00:00:00Z");
  // A good row first: the page must not come back partial.
  insert_destination(*sql_, "k-0", "good", p);
  insert_occurrence(*sql_, "k-0", "k-1", p);
  insert_occurrence_revocation(*sql_, "k-0", "k-1", p);
  struct Case {
    // The update runs after fresh rows are in place, and read must page the plane that it spoils;
    // a read of another plane would succeed and the case would find no error.
    const char* what;
    const char* update;
    std::function<void()> read;
    FederationError::Kind kind;
    std::string detail_start;
  };
  // The returned page is dropped, since these reads are only run for the error they throw.
  auto routes = [&] { dir_->list_signed_transport_destinations_since({}, 10); };
  auto occurrences = [&] { dir_->list_signed_identity_occurrences_since({}, 10); };
  auto revocations = [&] { dir_->list_signed_identity_occurrence_revocations_since({}, 10); };
  // The first case stores a real line feed in the token, and the expected text shows it escaped as
  // backslash and n. The column changes made by some updates outlast their case, so destination
  // stays nullable afterwards; dropping NOT NULL a second time is no error in PostgreSQL.
  const Case cases[] = {
      // An unknown token is a malformed row, the backend error carrying the refusal's text.
      {"an unknown provenance token",
       "UPDATE fenralens.transport_destinations SET binding_provenance = 'trusted\n' WHERE "
       "transport_kind = 'bad'",
       routes, FederationError::Kind::Backend,
       "invalid argument: binding_provenance token \"trusted\\n\" is neither \"rooted\" nor "
       "\"advisory\" \xE2\x80\x94 refused (an unknown token is malformed, never the authoritative "
       "default)"},
      {"a provenance token in another letter case",
       "UPDATE fenralens.transport_destinations SET binding_provenance = 'Advisory' WHERE "
       "transport_kind = 'bad'",
       routes, FederationError::Kind::Backend,
       "invalid argument: binding_provenance token \"Advisory\" is neither "},
      {"an empty provenance token",
       "UPDATE fenralens.transport_destinations SET binding_provenance = '' WHERE "
       "transport_kind = 'bad'",
       routes, FederationError::Kind::Backend,
       "invalid argument: binding_provenance token \"\" is neither "},
      {"a negative epoch",
       "UPDATE fenralens.transport_destinations SET epoch = -1 WHERE transport_kind = 'bad'",
       routes, FederationError::Kind::Backend,
       "transport_destinations.epoch negative (decode refused)"},
      // The epoch is judged before the other columns and the provenance token after them.
      {"a negative epoch beside a null destination and a bad token",
       "ALTER TABLE fenralens.transport_destinations ALTER COLUMN destination DROP NOT NULL; "
       "UPDATE fenralens.transport_destinations SET epoch = -1, destination = NULL, "
       "binding_provenance = 'x' WHERE transport_kind = 'bad'",
       routes, FederationError::Kind::Backend,
       "transport_destinations.epoch negative (decode refused)"},
      {"a null destination beside a bad token",
       "ALTER TABLE fenralens.transport_destinations ALTER COLUMN destination DROP NOT NULL; "
       "UPDATE fenralens.transport_destinations SET destination = NULL, binding_provenance = 'x' "
       "WHERE transport_kind = 'bad'",
       routes, FederationError::Kind::Backend, "decode column 2: "},
      {"a route envelope that is not JSON",
       "UPDATE fenralens.transport_destinations SET signed_envelope = '{' WHERE transport_kind = "
       "'bad'",
       routes, FederationError::Kind::Backend, "transport_destinations.signed_envelope: "},
      {"a route signature that is no container",
       "UPDATE fenralens.transport_destinations SET signature = '[]' WHERE transport_kind = 'bad'",
       routes, FederationError::Kind::Backend, "transport_destinations.signature: "},
      {"an occurrence signature that is no container",
       "UPDATE fenralens.federation_identity_occurrences SET signature = '{}' WHERE "
       "occurrence_key_id = 'k-2'",
       occurrences, FederationError::Kind::Backend, "signature decode: "},
      {"an occurrence binding that is not a binding",
       "UPDATE fenralens.federation_identity_occurrences SET transport_binding = '{}' WHERE "
       "occurrence_key_id = 'k-2'",
       occurrences, FederationError::Kind::Backend, "transport_binding decode: "},
      {"a witness set of numbers",
       "UPDATE fenralens.federation_identity_occurrence_revocations SET witness_set = '[1]' WHERE "
       "occurrence_key_id = 'k-2'",
       revocations, FederationError::Kind::Backend, "witness_set deserialize: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the rows the previous case spoiled. Left in place, they would clash with the inserts
    // below, and an earlier fault could fail a later case's read with the wrong message.
    sql_->exec_script(
        "DELETE FROM fenralens.transport_destinations WHERE transport_kind = 'bad'; DELETE FROM "
        "fenralens.federation_identity_occurrences WHERE occurrence_key_id = 'k-2'; DELETE FROM "
        "fenralens.federation_identity_occurrence_revocations WHERE occurrence_key_id = 'k-2'");
    // All three planes get a sound row again, though a case spoils only one, which keeps the cases
    // independent of their order.
    insert_destination(*sql_, "k-0", "bad", later);
    insert_occurrence(*sql_, "k-0", "k-2", later);
    insert_occurrence_revocation(*sql_, "k-0", "k-2", later);
    sql_->exec_script(c.update);
    const FederationError error = refusal_of(c.read);
    EXPECT_EQ(error.kind(), c.kind);
    // Only the start is compared, because the text after a prefix such as "signature decode: "
    // comes from the parser or the driver.
    EXPECT_THAT(error.detail(), StartsWith(c.detail_start));
  }
}

TEST_F(PostgresFeedsTest, AFailedStatementIsTheFeedsBackendError) {
  for (const Feed& feed : feeds()) {
    SCOPED_TRACE(feed.name);
    // CASCADE also drops what depends on the table, such as foreign keys, which would otherwise
    // make the DROP fail. The dropped tables are gone for the rest of the test, so each feed must
    // read only its own table to get its own error.
    sql_->exec_script("DROP TABLE fenralens." + std::string(feed.table) + " CASCADE");
    const FederationError error = refusal_of([&] { feed.page(*dir_, std::nullopt, 10); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    // The prefix is the method name, so a caller can tell from the text which feed failed.
    EXPECT_THAT(error.detail(), StartsWith(std::string(feed.name) + ": "));
  }
}

// ---- Lineage-head co-signatures ----------------------------------------------------------------

records::LineageHeadCosign cosign(std::string witness, std::string signed_at) {
  // Only the witness and the signing instant vary between co-signatures; tests that need another
  // difference change the returned value.
  records::LineageHeadCosign c;
  c.lineage_key_id = "com-a";
  c.head_digest_sha256_hex = "ab12";
  // The fraction and the offset would not survive a conversion to an instant and back in UTC, so
  // they show whether the text is stored as given. Every co-signature of the listing test has this
  // same value, which is why its query can take whichever row comes first.
  c.head_asserted_at = "2026-03-01T10:00:00.500+02:00";
  c.prior_head_digest_sha256_hex = "9f00";
  c.signed_at = std::move(signed_at);
  c.witness_key_id = std::move(witness);
  c.signature_classical = "ed-sig";
  c.signature_pqc = "ml-sig";
  return c;
}

// Storing returns true when a row was added and false when its key was already there. The steps
// vary one part at a time, signature, signing instant, witness and lineage, to show which of them
// make a new row.
TEST_F(PostgresFeedsTest, CoSignaturesAreStoredOnceAndListedBySignedAtText) {
  const records::LineageHeadCosign first = cosign("k-2", "2026-03-02T00:00:00Z");
  EXPECT_TRUE(dir_->store_lineage_head_cosign(first));
  EXPECT_FALSE(dir_->store_lineage_head_cosign(first));
  // The same key with other signature bytes is still the stored row.
  records::LineageHeadCosign resigned = first;
  // The signature is not part of the key, so the call returns false. The list below still holds
  // the first version, which shows that the stored bytes were not replaced.
  resigned.signature_classical = "other";
  EXPECT_FALSE(dir_->store_lineage_head_cosign(resigned));
  // A renewal at a later instant is a row of its own; absent optional fields stay absent.
  records::LineageHeadCosign renewal = cosign("k-2", "2026-03-09T00:00:00Z");
  renewal.prior_head_digest_sha256_hex.reset();
  renewal.signature_pqc.reset();
  EXPECT_TRUE(dir_->store_lineage_head_cosign(renewal));
  // The same signing instant under another witness is a new row, so the witness belongs to the
  // key.
  const records::LineageHeadCosign other_witness = cosign("k-1", "2026-03-02T00:00:00Z");
  EXPECT_TRUE(dir_->store_lineage_head_cosign(other_witness));
  // Text order, not instant order: "+05:00" on the same day sorts after "Z" of an earlier one.
  const records::LineageHeadCosign offset = cosign("k-3", "2026-03-01T23:00:00+05:00");
  EXPECT_TRUE(dir_->store_lineage_head_cosign(offset));
  // Equal to the first co-signature except for the lineage. It is stored as new and later appears
  // only in the list of com-b.
  records::LineageHeadCosign elsewhere = cosign("k-2", "2026-03-02T00:00:00Z");
  elsewhere.lineage_key_id = "com-b";
  EXPECT_TRUE(dir_->store_lineage_head_cosign(elsewhere));

  // The text of the day decides first: 03-01, 03-02, 03-09. The two signed at the same text on
  // 03-02 are ordered by witness, k-1 before k-2, although k-2 was stored first.
  EXPECT_THAT(dir_->list_lineage_head_cosigns_for("com-a"),
              ElementsAre(offset, other_witness, first, renewal));
  EXPECT_THAT(dir_->list_lineage_head_cosigns_for("com-b"), ElementsAre(elsewhere));
  // A lineage with no co-signatures gives an empty list, not an error.
  EXPECT_THAT(dir_->list_lineage_head_cosigns_for("com-none"), IsEmpty());
  // The instants are kept as the witness wrote them.
  EXPECT_EQ(
      sql_->exec("SELECT head_asserted_at FROM fenralens.federation_lineage_head_cosigns LIMIT 1")
          .text(0, 0),
      "2026-03-01T10:00:00.500+02:00");
}

// Eight threads store the same value through one directory, and exactly one may be told that it
// added the row. A check followed by a separate insert could let two of them believe so.
TEST_F(PostgresFeedsTest, ConcurrentStoresOfOneCoSignatureStoreItOnce) {
  const records::LineageHeadCosign c = cosign("k-2", "2026-03-02T00:00:00Z");
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      // Counts only the calls that report a new row; the others must return false and not throw on
      // the duplicate.
      if (dir_->store_lineage_head_cosign(c)) ++stored;
    });
  }
  // The threads use c and the counter by reference, so they must all end before the count is read
  // and before these locals go away.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_THAT(dir_->list_lineage_head_cosigns_for("com-a"), ElementsAre(c));
}

TEST_F(PostgresFeedsTest, CoSignatureStatementFailuresCarryTheirPrefixes) {
  // Without the table, both the insert and the select fail in the server, which is the simplest
  // way to reach the two error paths.
  sql_->exec_script("DROP TABLE fenralens.federation_lineage_head_cosigns");
  const FederationError store =
      refusal_of([&] { dir_->store_lineage_head_cosign(cosign("k-2", "2026-03-02T00:00:00Z")); });
  EXPECT_EQ(store.kind(), FederationError::Kind::Backend);
  // These two methods prefix their errors with a phrase, unlike the feeds, which use the method
  // name.
  EXPECT_THAT(store.detail(), StartsWith("store lineage head cosign: "));
  const FederationError list = refusal_of([&] { dir_->list_lineage_head_cosigns_for("com-a"); });
  EXPECT_THAT(list.detail(), StartsWith("list lineage head cosigns: "));
}

}  // namespace
}  // namespace fenra::store::postgres
