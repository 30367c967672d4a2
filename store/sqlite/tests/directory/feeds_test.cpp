/*
 * Exercises the paged feeds that a consumer reads by cursor: each page lists rows after a position
 * and an id text, ordered by position and then by the feed's keys. Row writers put rows straight
 * into the tables at chosen positions, and the tests read them back through the feed selects. A
 * table of adapters reduces seven feeds to one page form, so a single test can check order and
 * resumption for them. Further tests cover which rows are listed, how they decode, what a bad row
 * does, and paging beside a running writer.
 */
#include "sql/feeds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;

// Serve positions as the admission path stores them.
std::string pos(int second, int micros = 0) {
  // Positions are offsets from one base instant, so tests can reason in small numbers: pos(10, 1)
  // is one microsecond after pos(10). The fixture uses negative seconds, which puts its rows
  // before pos(0), where the tests' own rows begin.
  base::Instant at = base::parse_rfc3339("2026-05-01T00:00:00Z");
  at.seconds += second;
  // Microseconds become nanoseconds here, so pos(10, 1) sets 1000 nanoseconds.
  at.nanos = static_cast<std::uint32_t>(micros) * 1000;
  return stored_instant_text(at);
}

// Builds the id part of a cursor: the keys "key-a" and "h1" become "key-a\nh1", and a single key
// is left as it is.
std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '\n';
    out += keys[i];
  }
  return out;
}

// Binds the values to ?1, ?2 and so on in list order, with nullopt standing for a null column. It
// carries text and nulls only, so a row with a blob needs its own statement.
void exec(Connection& db, std::string_view sql,
          const std::vector<std::optional<std::string>>& values) {
  Statement s = db.prepare_uncached(sql);
  int index = 0;
  // SQLite numbers parameters from 1, hence the increment before the bind.
  for (const auto& value : values) s.bind(++index, value);
  s.run();
}

// Position -100 keeps the seeded keys ahead of the rows a test adds, so a cursor at pos(0) skips
// them in the key feed.
void seed_key(Connection& db, const std::string& key_id) {
  key_test::insert_key_row(db, key_test::key_record(key_id), {.admitted_at = pos(-100)});
}

// ---- Row writers of the feed tables (the admission paths belong to other areas) ----

void insert_organization(Connection& db, const std::string& position, const std::string& id) {
  // The position is stored as given, without parsing. One test relies on this to store text that
  // is not a time.
  exec(db,
       "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, status, "
       "asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
       "persist_row_hash, admitted_at) VALUES (?1, 'org-1', 'Org', 'partner', 'active', "
       "'2026-01-01T00:00:00+00:00', 'key-a', '{\"v\":1}', 'sig', 'hash', ?2)",
       {id, position});
}

// Binds by hand because the content hash is a blob. The fixed key-a and key-b are among the keys
// the fixture seeds.
void insert_attestation(Connection& db, const std::string& position, const std::string& id,
                        const std::string& tier = "federation") {
  Statement s = db.prepare_uncached(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, tier, "
      "admitted_at) VALUES (?1, 'key-a', 'key-b', 'vouches', '2026-01-01T00:00:00+00:00', '{}', "
      "?2, 'scrub', 'key-a', '2026-01-01T00:00:01+00:00', 'hash', ?3, ?4)");
  // Two bytes whose hex form needs a leading zero: the feed has to return them as "0aff", not
  // "aff".
  const std::vector<std::uint8_t> content_hash = {0x0a, 0xff};
  s.bind(1, id).bind_blob(2, content_hash).bind(3, tier).bind(4, position);
  s.run();
}

// The authority decides whether the signed feed lists the family: null or empty text keeps it out.
// The cosignatures are raw column text, so a test can store JSON that does not decode.
void insert_family(Connection& db, const std::string& position, const std::string& id,
                   std::optional<std::string> authority = "key-auth",
                   std::string cosignatures = "[]") {
  exec(db,
       "INSERT INTO federation_families (family_key_id, family_name, founded_at, "
       "consensus_protocol, persist_row_hash, admitted_at, authority_key_id, "
       "scrub_signature_classical, cosignatures) VALUES (?1, 'Fam', '2026-01-01T00:00:00+00:00', "
       "'unanimous', 'hash', ?2, ?3, 'scrub', ?4)",
       {id, position, authority, cosignatures});
}

void insert_location_proof(Connection& db, const std::string& position, const std::string& subject,
                           const std::string& row_hash,
                           std::optional<std::string> authority = "key-auth") {
  // Runs on across calls, so two proofs of one subject get different times, pos(1) then pos(2),
  // whatever feed position they share.
  static int asserted = 0;  // the table's key is (subject, asserted_at)
  exec(db,
       "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, "
       "asserted_at, persist_row_hash, admitted_at, authority_key_id, scrub_signature_classical) "
       "VALUES (?1, '8a2a1072b59ffff', 10, ?2, ?3, ?4, ?5, 'scrub')",
       {subject, pos(++asserted), row_hash, position, authority});
}

// Envelope, retirement and provenance are parameters because tests vary them one at a time. The
// epoch is fixed at 4, and the signature column holds a JSON object with both signature parts.
void insert_destination(Connection& db, const std::string& position, const std::string& occurrence,
                        const std::string& kind, std::optional<std::string> envelope = "{}",
                        std::optional<std::string> retired_at = std::nullopt,
                        std::optional<std::string> provenance = "rooted") {
  exec(db,
       "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, "
       "asserted_at, binding_provenance, epoch, retired_at, attesting_key_id, signed_envelope, "
       "signature, admitted_at) VALUES (?1, ?2, 'dest', '2026-01-01T00:00:00+00:00', ?3, 4, ?4, "
       "'key-att', ?5, '{\"ed25519_signature_base64\":\"e\",\"mldsa65_signature_base64\":\"m\"}', "
       "?6)",
       {occurrence, kind, provenance, retired_at, envelope, position});
}

// effective_at is a parameter because it is the third key of this feed, after the family and the
// member. The family and member named here are ones the fixture has stored.
void insert_widening(Connection& db, const std::string& position, const std::string& family,
                     const std::string& member, const std::string& effective_at,
                     std::optional<std::string> authority = "key-auth") {
  exec(db,
       "INSERT INTO federation_family_membership_widenings (family_key_id, member_key_id, "
       "joined_at, effective_at, persist_row_hash, authority_key_id, scrub_signature_classical, "
       "admitted_at) VALUES (?1, ?2, '2026-01-01T00:00:00+00:00', ?3, 'hash', ?4, 'scrub', ?5)",
       {family, member, effective_at, authority, position});
}

// A null envelope makes the row one that the signed feed must leave out.
void insert_occurrence(Connection& db, const std::string& position, const std::string& identity,
                       const std::string& occurrence, std::optional<std::string> envelope = "{}") {
  exec(db,
       "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
       "device_class, asserted_at, persist_row_hash, attesting_key_id, signed_envelope, "
       "signature, admitted_at) VALUES (?1, ?2, 'phone', '2026-01-01T00:00:00+00:00', 'hash', "
       "'key-att', ?3, '{\"ed25519_signature_base64\":\"e\",\"mldsa65_signature_base64\":\"m\"}', "
       "?4)",
       {identity, occurrence, envelope, position});
}

// A page as (position text, keys joined by line feeds), the form a consumer resumes from.
using Page = std::vector<std::pair<std::string, std::string>>;

// Turns typed feed elements into a Page. The position is written back to text from the decoded
// instant, so it equals the stored text only for positions in the form that pos produces.
template <typename Served>
Page served(const std::vector<Served>& elements, auto&& id_of) {
  Page out;
  for (const Served& e : elements) out.emplace_back(stored_instant_text(e.admitted_at), id_of(e));
  return out;
}

// One feed under test: how to store a row at a position with given keys, and how to page.
struct FeedUnderTest {
  const char* name;
  // How many key fields the feed's cursor id joins, from 1 to 3. The paging test uses it to cut
  // its key sets to size.
  int keys;
  // Takes the position first and then exactly as many keys as the count above, in the feed's
  // tie-break order.
  std::function<void(Connection&, const std::string&, const std::vector<std::string>&)> insert;
  // Must return the ids in the same joined form that the insert keys would give, as the test
  // compares the two directly.
  std::function<Page(Connection&, const FeedCursor&, std::uint32_t)> page;
};

// To bring another feed under the paging test, add an entry with a writer, a page function and its
// key count. The lambdas hide the element types, which differ from feed to feed.
const std::vector<FeedUnderTest>& feeds_under_test() {
  static const std::vector<FeedUnderTest> feeds = {
      {"attestations", 1,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_attestation(db, p, k[0]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_attestations_since(db, since, limit),
                       [](const auto& e) { return e.attestation.attestation_id; });
       }},
      {"organizations", 1,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_organization(db, p, k[0]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_organizations_since(db, since, limit),
                       [](const auto& e) { return e.organization.attestation_id; });
       }},
      {"families", 1,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_family(db, p, k[0]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_signed_families_since(db, since, limit),
                       [](const auto& e) { return e.family.family.family_key_id; });
       }},
      {"key records", 1,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         key_test::insert_key_row(db, key_test::key_record(k[0]), {.admitted_at = p});
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         // Key record elements carry their position as stored text, not as an instant, so this
         // page is built without the served helper.
         Page out;
         for (const KeyRecordFeedElement& e : select_signed_key_records_since(db, since, limit)) {
           // The seeded keys of the fixture sit before every position of the test.
           out.emplace_back(e.position, e.record.key_id);
         }
         return out;
       }},
      {"location proofs", 2,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_location_proof(db, p, k[0], k[1]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_signed_location_proofs_since(db, since, limit), [](const auto& e) {
           // Subject first, then row hash: this is the order in which equal positions are
           // resolved, and the cursor id has to repeat it.
           return e.proof.location_proof.subject_key_id + "\n" +
                  e.proof.location_proof.persist_row_hash;
         });
       }},
      {"transport destinations", 2,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_destination(db, p, k[0], k[1]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_signed_transport_destinations_since(db, since, limit),
                       [](const auto& e) {
                         return e.destination.transport_destination.occurrence_key_id + "\n" +
                                e.destination.transport_destination.transport_kind;
                       });
       }},
      {"family membership widenings", 3,
       [](Connection& db, const std::string& p, const std::vector<std::string>& k) {
         insert_widening(db, p, k[0], k[1], k[2]);
       },
       [](Connection& db, const FeedCursor& since, std::uint32_t limit) {
         return served(select_signed_family_membership_widenings_since(db, since, limit),
                       [](const auto& e) {
                         const auto& w = e.widening.family_membership_widening;
                         // The third key is an instant in the element and is turned back into its
                         // stored text, since that is the form in the cursor id.
                         return w.family_key_id + "\n" + w.member_key_id + "\n" +
                                stored_instant_text(w.effective_at);
                       });
       }},
  };
  return feeds;
}

class FeedsTest : public ::testing::Test {
 protected:
  // Replaces the store with a fresh one. Tests that loop over feeds or cases call it again by
  // hand, so it must not depend on running just once.
  void SetUp() override {
    backend_ = key_test::memory_store();
    backend_->run_writer_task([](Connection& db) {
      // Keys and groups the rows of the test name (the tables' foreign keys are enforced).
      for (const char* key : {"key-a", "key-b", "key-c", "key-auth", "key-att"}) seed_key(db, key);
      // These two carry the default authority and so show up in the signed families feed. Tests of
      // that feed have to start after them or filter them out.
      insert_family(db, pos(-50), "fam-a");
      insert_family(db, pos(-50), "fam-b");
    });
  }

  // Runs the function on the backend's writer and hands back its result unchanged. Rows are stored
  // through this.
  template <typename F>
  decltype(auto) write(F&& fn) {
    return backend_->run_writer_task(std::forward<F>(fn));
  }
  // Runs the function as a reader task, the way a consumer pages. Exceptions from decoding are
  // expected to reach the caller through it.
  template <typename F>
  decltype(auto) read(F&& fn) {
    return backend_->run_reader_task(std::forward<F>(fn));
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// Every stored row of a feed, in its serve order: the fixture's own rows and the test's.
Page all_rows(Connection& db, const FeedUnderTest& feed) {
  // Starts without a cursor and asks for far more rows than a test stores, so one page holds the
  // whole feed.
  return feed.page(db, std::nullopt, 1000);
}

// Makes the cursor that resumes after an element. The position text has to be a readable time,
// because the cursor holds an instant.
FeedCursor cursor_after(const std::pair<std::string, std::string>& element) {
  return records::FeedPosition{base::parse_rfc3339(element.first), element.second};
}

TEST_F(FeedsTest, PagesVisitEveryRowOnceInServeOrder) {
  // Runs of equal positions with keys inserted out of order, so that page boundaries fall
  // inside runs and the key tie-break decides.
  const std::vector<std::vector<std::string>> key_sets = {
      {"key-b", "h2", pos(7)}, {"key-a", "h9", pos(3)}, {"key-b", "h1", pos(1)},
      {"key-a", "h1", pos(2)}, {"key-c", "h5", pos(9)}, {"key-a", "h3", pos(4)},
      {"key-c", "h4", pos(5)}, {"key-b", "h7", pos(6)},
  };
  // Four rows share pos(10), so a page of at most three rows has to end inside that run and the
  // keys must carry the cursor on. One row lies a microsecond later, which a cursor that dropped
  // fractions would mix into the run.
  const std::vector<std::string> positions = {pos(20), pos(10), pos(10), pos(10, 1),
                                              pos(10), pos(20), pos(30), pos(10)};
  for (const FeedUnderTest& feed : feeds_under_test()) {
    SCOPED_TRACE(feed.name);
    SetUp();  // a fresh store per feed
    const std::string family_keys[] = {"fam-a", "fam-b", "fam-a"};
    Page expected;
    write([&](Connection& db) {
      for (std::size_t i = 0; i < key_sets.size(); ++i) {
        // Takes the leading fields that the feed needs: for two keys, "key-b" and "h2".
        std::vector<std::string> keys(key_sets[i].begin(), key_sets[i].begin() + feed.keys);
        // A single field would repeat across rows, as key-a occurs three times, so one-key feeds
        // get both joined: "id-key-bh2".
        if (feed.keys == 1) keys[0] = "id-" + key_sets[i][0] + key_sets[i][1];
        // The family must be one the fixture stored, so it cycles through a short list. Row 4
        // becomes fam-b, key-c and pos(9), the last serving as effective_at.
        if (feed.keys == 3) keys = {family_keys[i % 3], key_sets[i][0], key_sets[i][2]};
        feed.insert(db, positions[i], keys);
        expected.emplace_back(positions[i], join(keys));
      }
    });
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      // Each key field has one length across the rows, so the joined texts compare as the fields.
      return std::tie(a.first, a.second) < std::tie(b.first, b.second);
    });
    const Page everything = read([&](Connection& db) { return all_rows(db, feed); });
    Page ours;
    for (const auto& e : everything) {
      // Drops the fixture's rows, which lie before pos(0) and are unknown to the expected list.
      // Comparing text works because both sides have the same fixed date form.
      if (e.first >= pos(0)) ours.push_back(e);
    }
    ASSERT_EQ(ours, expected) << "one unbounded page is the whole feed in serve order";

    for (std::uint32_t limit : {1u, 2u, 3u}) {
      SCOPED_TRACE(limit);
      Page paged;
      // Starts empty, which means the beginning of the feed.
      FeedCursor cursor;
      // A cursor that failed to advance would return the same page for ever. The bound ends the
      // loop, and the comparison after it then fails.
      for (int guard = 0; guard < 100; ++guard) {
        const Page page = read([&](Connection& db) { return feed.page(db, cursor, limit); });
        ASSERT_LE(page.size(), limit);
        if (page.empty()) break;
        paged.insert(paged.end(), page.begin(), page.end());
        // The next page resumes strictly after the last element received. Shorter pages do not end
        // the loop; only an empty one does.
        cursor = cursor_after(page.back());
      }
      // Compared with the unbounded page, fixture rows included, so a lost, repeated or reordered
      // row shows up at each page size.
      EXPECT_EQ(paged, everything);
    }
    EXPECT_TRUE(read([&](Connection& db) { return feed.page(db, std::nullopt, 0); }).empty())
        << "limit 0";
  }
}

// The fixture stores no location proofs and no community revocations, so these two feeds have
// nothing to serve and must return no elements instead of failing.
TEST_F(FeedsTest, EmptyFeedGivesAnEmptyPage) {
  EXPECT_TRUE(read([](Connection& db) {
                return select_signed_location_proofs_since(db, std::nullopt, 10);
              }).empty());
  EXPECT_TRUE(read([](Connection& db) {
                return select_signed_community_membership_revocations_since(db, std::nullopt, 10);
              }).empty());
}

// How the id text of a cursor splits into the feed's keys.
TEST_F(FeedsTest, CursorIdSplitsAtLineFeeds) {
  // Four rows share pos(5), two of them with a line feed inside the transport kind. The row occ-0
  // sorts first by key but lies at pos(6), so it comes last in each expected list: the position is
  // compared before the keys.
  write([](Connection& db) {
    insert_destination(db, pos(5), "occ-a", "https");
    insert_destination(db, pos(5), "occ-a", "quic\nv1");
    insert_destination(db, pos(5), "occ-a", "quic\nv2");
    insert_destination(db, pos(5), "occ-b", "https");
    insert_destination(db, pos(6), "occ-0", "https");
  });
  struct Case {
    const char* id;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // No line feed: the second key is empty, so the run of occ-a comes again.
      {"occ-a", {"occ-a/https", "occ-a/quic\nv1", "occ-a/quic\nv2", "occ-b/https", "occ-0/https"}},
      // The last key keeps the line feeds after the first.
      {"occ-a\nquic\nv1", {"occ-a/quic\nv2", "occ-b/https", "occ-0/https"}},
      {"occ-a\nquic\nv2", {"occ-b/https", "occ-0/https"}},
      {"occ-b\nhttps", {"occ-0/https"}},
      {"", {"occ-a/https", "occ-a/quic\nv1", "occ-a/quic\nv2", "occ-b/https", "occ-0/https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto page = read([&](Connection& db) {
      // The cursor position stays at pos(5) and only the id varies. For "occ-a\nquic\nv1" the
      // split at the first line feed gives "occ-a" and "quic\nv1", so the page goes on with
      // "quic\nv2". An empty id precedes the keys at pos(5) and returns the whole run.
      return select_signed_transport_destinations_since(
          db, records::FeedPosition{base::parse_rfc3339(pos(5)), c.id}, 10);
    });
    std::vector<std::string> got;
    for (const auto& e : page) {
      // Joined with a slash, not a line feed, so a line feed in a result can only have come from
      // the stored kind.
      got.push_back(e.destination.transport_destination.occurrence_key_id + "/" +
                    e.destination.transport_destination.transport_kind);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(FeedsTest, OnlyRowsThatMayTravelAreListed) {
  // Rows that may travel and rows that may not share a position and a table, so only the tier,
  // authority or envelope can explain why one is listed. Null and empty authority are both tried,
  // as the feed must treat them alike.
  write([](Connection& db) {
    insert_attestation(db, pos(1), "att-local", "local");
    insert_attestation(db, pos(1), "att-federation");
    insert_family(db, pos(1), "fam-null", std::nullopt);
    insert_family(db, pos(1), "fam-empty", "");
    insert_family(db, pos(1), "fam-signed");
    insert_widening(db, pos(1), "fam-a", "key-a", pos(1), std::nullopt);
    insert_widening(db, pos(1), "fam-a", "key-b", pos(1), "");
    insert_widening(db, pos(1), "fam-a", "key-c", pos(1));
    insert_location_proof(db, pos(1), "key-a", "h-unsigned", std::nullopt);
    insert_location_proof(db, pos(1), "key-a", "h-signed");
    insert_occurrence(db, pos(1), "key-a", "key-b", std::nullopt);
    insert_occurrence(db, pos(1), "key-a", "key-c");
    insert_destination(db, pos(1), "occ-unsigned", "https", std::nullopt);
    // Retired but with an envelope: retirement does not hide a destination, and its retired_at is
    // served with it.
    insert_destination(db, pos(1), "occ-retired", "https", "{}", pos(0));
  });
  // Needed for the families feed only, where fam-a and fam-b of the fixture would be listed too.
  // The other feeds read here start empty.
  const FeedCursor after_fixture = records::FeedPosition{base::parse_rfc3339(pos(0)), ""};
  const auto attestations =
      read([](Connection& db) { return select_attestations_since(db, std::nullopt, 10); });
  ASSERT_EQ(attestations.size(), 1u);
  EXPECT_EQ(attestations[0].attestation.attestation_id, "att-federation");
  // The blob 0x0a 0xff comes back as lowercase hex with its leading zero.
  EXPECT_EQ(attestations[0].attestation.original_content_hash, "0aff");

  const auto families =
      read([&](Connection& db) { return select_signed_families_since(db, after_fixture, 10); });
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].family.family.family_key_id, "fam-signed");
  EXPECT_EQ(families[0].family.authority_key_id, "key-auth");
  EXPECT_EQ(families[0].family.scrub_signature_classical, "scrub");
  EXPECT_EQ(families[0].admitted_at, base::parse_rfc3339(pos(1)));

  const auto widenings = read([](Connection& db) {
    return select_signed_family_membership_widenings_since(db, std::nullopt, 10);
  });
  ASSERT_EQ(widenings.size(), 1u);
  EXPECT_EQ(widenings[0].widening.family_membership_widening.member_key_id, "key-c");

  const auto proofs = read(
      [](Connection& db) { return select_signed_location_proofs_since(db, std::nullopt, 10); });
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].proof.location_proof.persist_row_hash, "h-signed");
  EXPECT_EQ(proofs[0].proof.location_proof.cell_resolution, 10);

  const auto occurrences = read([](Connection& db) {
    return select_signed_identity_occurrences_since(db, std::nullopt, 10);
  });
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].occurrence.identity_occurrence.occurrence_key_id, "key-c");
  EXPECT_EQ(occurrences[0].occurrence.signature.ed25519_signature_base64, "e");

  const auto destinations = read([](Connection& db) {
    return select_signed_transport_destinations_since(db, std::nullopt, 10);
  });
  ASSERT_EQ(destinations.size(), 1u);
  const records::TransportDestination& retired = destinations[0].destination.transport_destination;
  EXPECT_EQ(retired.occurrence_key_id, "occ-retired");
  EXPECT_EQ(retired.retired_at, base::parse_rfc3339(pos(0)));
  // The epoch written by insert_destination, read back as an unsigned number.
  EXPECT_EQ(retired.epoch, 4u);
}

// Each remaining feed over one row of its table: the element carries the row decoded and its
// position.
TEST_F(FeedsTest, EveryFeedDecodesItsElement) {
  // The rows lie one second apart, from pos(1) to pos(7), so an element's admitted_at shows which
  // row it was read from. The JSON columns hold arrays and objects that the feeds decode into
  // typed fields. The partner's steward signatures end in blanks and a line break, which the
  // decoder has to accept.
  write([](Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, persist_row_hash, admitted_at, authority_key_id, "
        "scrub_signature_classical) VALUES ('com-1', 'Com', '[]', '2026-01-01T00:00:00+00:00', "
        "'majority', 'hash', '2026-05-01T00:00:01+00:00', 'key-auth', 'scrub');"
        "INSERT INTO federation_community_membership_widenings (community_key_id, "
        "member_key_id, joined_at, effective_at, role, persist_row_hash, authority_key_id, "
        "scrub_signature_classical, admitted_at, cosignatures) VALUES ('com-1', 'key-a', "
        "'2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00', 'elder', 'hash', 'key-auth', "
        "'scrub', '2026-05-01T00:00:02+00:00', '[{\"authority_key_id\":\"key-b\","
        "\"scrub_signature_classical\":\"co\"}]');"
        "INSERT INTO federation_community_membership_revocations (community_key_id, "
        "removed_identity_key_id, removed_at, effective_at, witness_set, persist_row_hash, "
        "authority_key_id, scrub_signature_classical, admitted_at) VALUES ('com-1', 'key-b', "
        "'2026-01-03T00:00:00+00:00', '2026-01-04T00:00:00+00:00', '[\"key-c\"]', 'hash', "
        "'key-auth', 'scrub', '2026-05-01T00:00:03+00:00');"
        "INSERT INTO federation_family_membership_revocations (family_key_id, "
        "removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
        "persist_row_hash, authority_key_id, scrub_signature_classical, scrub_signature_pqc, "
        "admitted_at) VALUES ('fam-a', 'key-c', '2026-01-03T00:00:00+00:00', "
        "'2026-01-04T00:00:00+00:00', 'left', '[\"key-a\",\"key-b\"]', 'hash', 'key-auth', "
        "'scrub', 'pq', '2026-05-01T00:00:04+00:00');"
        "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, "
        "occurrence_key_id, revoked_at, effective_at, witness_set, persist_row_hash, "
        "attesting_key_id, signed_envelope, signature, admitted_at) VALUES ('key-a', 'key-b', "
        "'2026-01-03T00:00:00+00:00', '2026-01-04T00:00:00+00:00', '[]', 'hash', 'key-att', "
        "'{\"n\":2}', '{\"ed25519_signature_base64\":\"e\",\"mldsa65_signature_base64\":"
        "\"m\"}', '2026-05-01T00:00:05+00:00');"
        "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, "
        "asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
        "persist_row_hash, admitted_at) VALUES ('att-m', 'user-1', 'org-1', 'viewer', 'active', "
        "'2026-01-01T00:00:00+00:00', 'key-a', '[1]', 'sig', 'hash', "
        "'2026-05-01T00:00:06+00:00');"
        "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, "
        "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
        "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, "
        "signed_envelope, persist_row_hash, steward_signatures, threshold, admitted_at) VALUES "
        "('att-p', 'lic-1', 'partner-1', 'org-1', 'pilot', 'A2', 1, 4000000000, 72, 'active', 3, "
        "'2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
        "'{}', 'hash', '[{\"member_id\":\"key-b\",\"ed25519_signature_base64\":\"s\"}] \r\n', "
        "2, '2026-05-01T00:00:07+00:00');");
  });
  // An empty cursor, shared by the reads below: each starts at the beginning of its feed.
  const FeedCursor none;
  read([&](Connection& db) {
    const auto communities = select_signed_communities_since(db, none, 10);
    ASSERT_EQ(communities.size(), 1u);
    EXPECT_EQ(communities[0].community.community.community_key_id, "com-1");
    EXPECT_EQ(communities[0].admitted_at, base::parse_rfc3339(pos(1)));

    const auto widenings = select_signed_community_membership_widenings_since(db, none, 10);
    ASSERT_EQ(widenings.size(), 1u);
    EXPECT_EQ(widenings[0].widening.community_membership_widening.role, "elder");
    ASSERT_EQ(widenings[0].widening.cosignatures.size(), 1u);
    // The cosignatures column holds a JSON array of objects, decoded here into a typed list.
    EXPECT_EQ(widenings[0].widening.cosignatures[0].authority_key_id, "key-b");

    const auto community_revocations =
        select_signed_community_membership_revocations_since(db, none, 10);
    ASSERT_EQ(community_revocations.size(), 1u);
    EXPECT_EQ(community_revocations[0].revocation.community_membership_revocation.witness_set,
              std::vector<std::string>{"key-c"});

    const auto family_revocations = select_signed_family_membership_revocations_since(db, none, 10);
    ASSERT_EQ(family_revocations.size(), 1u);
    const auto& family_revocation = family_revocations[0].revocation;
    // The witness set is stored as a JSON array and keeps its order when decoded.
    EXPECT_EQ(family_revocation.family_membership_revocation.witness_set,
              (std::vector<std::string>{"key-a", "key-b"}));
    EXPECT_EQ(family_revocation.family_membership_revocation.reason, "left");
    EXPECT_EQ(family_revocation.scrub_signature_pqc, "pq");
    EXPECT_EQ(family_revocations[0].admitted_at, base::parse_rfc3339(pos(4)));

    const auto occurrence_revocations =
        select_signed_identity_occurrence_revocations_since(db, none, 10);
    ASSERT_EQ(occurrence_revocations.size(), 1u);
    // Compared as parsed JSON, so the check does not depend on spacing in the envelope text.
    EXPECT_EQ(occurrence_revocations[0].revocation.signed_envelope,
              base::json::parse(R"({"n":2})"));
    EXPECT_EQ(occurrence_revocations[0].revocation.signature.mldsa65_signature_base64, "m");

    const auto memberships = select_org_memberships_since(db, none, 10);
    ASSERT_EQ(memberships.size(), 1u);
    EXPECT_EQ(memberships[0].org_membership.user_id, "user-1");
    // The insert leaves this column out, so it is null and must decode to nullopt, not to empty
    // text.
    EXPECT_EQ(memberships[0].org_membership.mldsa65_signature_base64, std::nullopt);

    const auto partners = select_partner_records_since(db, none, 10);
    ASSERT_EQ(partners.size(), 1u);
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so reading the column as a
    // signed int would not return it.
    EXPECT_EQ(partners[0].partner_record.deployment_limit, 4000000000u);
    EXPECT_TRUE(partners[0].partner_record.requires_supervisor);
    EXPECT_EQ(partners[0].partner_record.revision, 3u);
    const auto signed_partners = select_signed_partner_records_since(db, none, 10);
    ASSERT_EQ(signed_partners.size(), 1u);
    // Both partner feeds read the same row. The signed one adds the steward signatures and the
    // threshold around an equal partner record.
    EXPECT_EQ(signed_partners[0].signed_partner_record.partner_record, partners[0].partner_record);
    EXPECT_EQ(signed_partners[0].signed_partner_record.threshold, 2u);
    ASSERT_EQ(signed_partners[0].signed_partner_record.steward_signatures.size(), 1u);
    EXPECT_EQ(signed_partners[0].signed_partner_record.steward_signatures[0].member_id, "key-b");
    EXPECT_EQ(signed_partners[0].admitted_at, base::parse_rfc3339(pos(7)));
  });

  // Anything but blanks after the steward signatures fails the signed partner page.
  write([](Connection& db) {
    db.execute_batch("UPDATE federation_partner_records SET steward_signatures = '[] x'");
  });
  EXPECT_THROW(
      read([](Connection& db) { select_signed_partner_records_since(db, std::nullopt, 10); }),
      RowError);
}

// A key record's position is the later of its admission and its rewrite. key-old moves from 1 to
// its rewrite at 9 and is served last; key-stale has a rewrite at 2, before its admission at 6,
// and stays at 6.
TEST_F(FeedsTest, KeyRecordRewrittenAfterAdmissionIsServedAgainAtTheRewrite) {
  write([](Connection& db) {
    key_test::insert_key_row(db, key_test::key_record("key-old"),
                             {.admitted_at = pos(1), .mutated_at = pos(9)});
    key_test::insert_key_row(db, key_test::key_record("key-mid"), {.admitted_at = pos(5)});
    key_test::insert_key_row(db, key_test::key_record("key-stale"),
                             {.admitted_at = pos(6), .mutated_at = pos(2)});
  });
  const auto page = read([](Connection& db) {
    // Starting at pos(0) skips the fixture's keys, which were admitted at pos(-100).
    return select_signed_key_records_since(
        db, records::FeedPosition{base::parse_rfc3339(pos(0)), ""}, 10);
  });
  std::vector<std::pair<std::string, std::string>> got;
  for (const KeyRecordFeedElement& e : page) got.emplace_back(e.record.key_id, e.position);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"key-mid", pos(5)}, {"key-stale", pos(6)}, {"key-old", pos(9)}}));
  // Compares the whole record, so a column decoded into the wrong field would show here as well.
  EXPECT_EQ(page[0].record, key_test::key_record("key-mid"));
}

// The two feeds treat unreadable position text differently. The organization feed returns an
// instant and puts in the current time, while the key feed passes the stored text on. Neither
// drops the row or fails the page.
TEST_F(FeedsTest, UnreadablePositionIsServedWithTheCurrentTime) {
  write([](Connection& db) {
    insert_organization(db, "not-a-time", "att-odd");
    key_test::insert_key_row(db, key_test::key_record("key-odd"), {.admitted_at = "not-a-time"});
  });
  // Clock readings on both sides of the call bracket the substituted time, so the test needs no
  // fixed tolerance.
  const base::Instant before = base::Instant::now();
  const auto organizations =
      read([](Connection& db) { return select_organizations_since(db, std::nullopt, 10); });
  const base::Instant after = base::Instant::now();
  ASSERT_EQ(organizations.size(), 1u);
  EXPECT_GE(organizations[0].admitted_at, before);
  EXPECT_LE(organizations[0].admitted_at, after);
  EXPECT_EQ(organizations[0].organization.signed_envelope, base::json::parse(R"({"v":1})"));

  // The limit leaves room for the fixture's keys, which this read from the beginning returns
  // first.
  const auto keys =
      read([](Connection& db) { return select_signed_key_records_since(db, std::nullopt, 100); });
  ASSERT_FALSE(keys.empty());
  // Positions are ordered as text, and "not-a-time" begins with a letter, which sorts after the
  // digits of a date. The odd row is therefore last.
  EXPECT_EQ(keys.back().record.key_id, "key-odd");
  EXPECT_EQ(keys.back().position, "not-a-time") << "the key feed returns the stored text";
}

TEST_F(FeedsTest, RowThatDoesNotDecodeFailsTheWholePage) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> insert;
    // Its rows are thrown away, because only the exception matters.
    std::function<void(Connection&)> page;
    const char* message;  // contained in what()
  };
  const Case cases[] = {
      {"cosignatures not JSON",
       [](Connection& db) { insert_family(db, pos(2), "fam-bad", "key-auth", "[{"); },
       [](Connection& db) { select_signed_families_since(db, std::nullopt, 10); }, "index: "},
      {"cosignatures not an array of cosignatures",
       [](Connection& db) { insert_family(db, pos(2), "fam-bad", "key-auth", "[{\"x\":1}]"); },
       [](Connection& db) { select_signed_families_since(db, std::nullopt, 10); }, "missing field"},
      {"unknown binding provenance",
       [](Connection& db) {
         insert_destination(db, pos(2), "occ-bad", "https", "{}", std::nullopt, "ADVISORY");
       },
       [](Connection& db) { select_signed_transport_destinations_since(db, std::nullopt, 10); },
       "binding_provenance token \"ADVISORY\" is neither"},
      {"negative epoch",
       [](Connection& db) {
         // The row writer fixes the epoch at 4, so the negative value has to be set by an update
         // after the insert.
         insert_destination(db, pos(2), "occ-bad", "https");
         db.execute_batch("UPDATE transport_destinations SET epoch = -1");
       },
       [](Connection& db) { select_signed_transport_destinations_since(db, std::nullopt, 10); },
       "index: 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the ids fam-bad and occ-bad, so each needs a fresh store; a leftover bad row
    // would also fail the next page for the wrong reason.
    SetUp();
    write([&](Connection& db) {
      // A good row before the bad one: the page still returns nothing but the error.
      insert_family(db, pos(1), "fam-good");
      insert_destination(db, pos(1), "occ-good", "https");
      c.insert(db);
    });
    try {
      // The RowError must come out of the reader task with its type and text intact, since the
      // handler below looks at both.
      read([&](Connection& db) { c.page(db); });
      ADD_FAILURE() << "the page decoded";
    } catch (const RowError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A consumer pages on a reader while the writer keeps admitting rows: every row arrives exactly
// once and in admission order, because each admission takes a position after every committed
// one under the writer's mutex.
TEST(FeedsConcurrency, PagingWhileTheWriterAdmitsLosesAndRepeatsNothing) {
  // A store on disk in its own folder, so that reader connections can work beside the writer; the
  // check on the reader count makes sure they exist.
  const fs::path dir = test_support::make_temp_folder("fenra-feeds-");
  base::log::Capture quiet;
  auto backend = open("sqlite:///" + (dir / "feeds.db").string(), false);
  ASSERT_GT(backend->readers()->total(), 0u) << "the reads must run beside the writer";

  constexpr int kRows = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      backend->run_writer_task([&](Connection& db) {
        // The highest position is read in the same writer task that inserts the row, so no other
        // admission can slip in between the two steps.
        const base::Instant next = select_max_timestamp(db, "federation_organizations",
                                                        "COALESCE(admitted_at, asserted_at)");
        char id[16];
        // Ids count down while positions go up: the first row is att-0300 and the last att-0001. A
        // feed that ordered by id would return them backwards.
        std::snprintf(id, sizeof id, "att-%04d", kRows - i);  // ids against the order
        insert_organization(db, stored_instant_text(next), id);
      });
    }
    // Set after the last task has returned, so a reader that sees it knows that all rows are
    // committed.
    done = true;
  });

  std::vector<std::string> seen;
  FeedCursor cursor;
  for (;;) {
    // The flag must be read before the page. Read afterwards, it could turn true because of rows
    // admitted after an empty page was taken, and the loop would stop without them.
    const bool finished = done.load();
    const auto page = backend->run_reader_task(
        [&](Connection& db) { return select_organizations_since(db, cursor, 7); });
    for (const auto& e : page) seen.push_back(e.organization.attestation_id);
    if (seen.size() > static_cast<std::size_t>(kRows)) break;  // a row came twice
    // An empty page leaves the cursor where it is, and the next round asks again from the same
    // place until the writer has caught up or finished.
    if (!page.empty()) {
      cursor =
          records::FeedPosition{page.back().admitted_at, page.back().organization.attestation_id};
    } else if (finished) {
      break;
    }
  }
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  writer.join();

  // The count rules out a missing or extra row, and the loop then checks each id against its
  // admission order.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "att-%04d", kRows - i);
    ASSERT_EQ(seen[i], id) << i;
  }
  // The backend is released first so that its database files are closed before the folder is
  // deleted. The error_code form keeps a failed clean-up from throwing.
  backend.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fenra::store::sqlite
