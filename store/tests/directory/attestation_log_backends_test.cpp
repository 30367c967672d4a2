// The attestation log on every backend: newest first, keyset pages whose cursor points past
// every selected row, the subject filter and the tier rule, the argument refusals, and the
// quarantine rule of this serve path: a withheld author's rows are left out of what is served,
// never deleted, markers are always served, a release brings the rows back and a marker not yet
// in effect withholds nothing.
//
// Markers reach a store only through the slash duty's admission, which is not what is under
// test here, so every row is laid into each store's tables as its write path stores it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation_log_page.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::error_of;
using records::Attestation;
using records::AttestationCursor;
using records::AttestationLogPage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string subjects_json(const Attestation& row) {
  base::json::Array subjects;
  for (const std::string& s : row.subject_key_ids) subjects.emplace_back(s);
  return base::json::write_compact(base::json::Value(std::move(subjects)));
}

void lay(MemoryStore& store, const Attestation& row) {
  store.backend->with_state([&](memory::MemoryState& state) {
    for (const std::string& subject : row.subject_key_ids)
      state.attestation_subjects[subject].push_back(row.attestation_id);
    state.attestations.push_back(row);
  });
}
void lay(SqliteStore& store, const Attestation& row) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::AdmittedColumns columns;
    columns.envelope_text = base::json::write_compact(row.attestation_envelope);
    columns.original_content_hash = base::hex_decode(row.original_content_hash);
    columns.subject_key_ids = subjects_json(row);
    columns.additional_scrubs = "[]";
    ASSERT_TRUE(sqlite::insert_admitted_attestation_row(writer, row, columns, row.asserted_at));
    sqlite::write_attestation_subject_rows(writer, row, std::nullopt, row.tier);
  });
}
void lay(PostgresStore& store, const Attestation& row) {
  auto connection = store.scratch->connect();
  connection.exec(
      "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
      "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash, subject_key_ids, cohort_scope, tier, admitted_at) VALUES ($1, $2, $3, "
      "$4, $5, $6, decode($7, 'hex'), $8, $9, $10, $11, $12::jsonb, $13, $14, $5)",
      {row.attestation_id, row.attesting_key_id, row.attested_key_id, row.attestation_type,
       row.asserted_at, base::json::write_compact(row.attestation_envelope),
       row.original_content_hash, row.scrub_signature_classical, row.scrub_key_id,
       row.scrub_timestamp, row.persist_row_hash, subjects_json(row), row.cohort_scope, row.tier});
  for (const std::string& subject : row.subject_key_ids) {
    connection.exec(
        "INSERT INTO fenralens.attestation_subjects (subject_key_id, asserted_at, "
        "attestation_id, tier, cohort_scope) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
        {subject, row.asserted_at, row.attestation_id, row.tier, row.cohort_scope});
  }
}

template <typename Store>
class AttestationLog : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"author-q", "author-r", "author-c", "steward"}) {
      put(this->dir(), admissible(key));
    }
  }

  // A federation-tier row by `author` asserted `second` seconds after a fixed origin.
  Attestation row(std::string id, std::string author, std::int64_t second,
                  std::string envelope = R"({"dimension":"trust:x:v1"})",
                  std::vector<std::string> subjects = {}) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = author;
    a.attested_key_id = author;
    a.attestation_type = "scores";
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = author;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    a.subject_key_ids = std::move(subjects);
    a.cohort_scope = "federation";
    a.tier = "federation";
    return a;
  }
  // A marker about `key` by the steward.
  Attestation marker(std::string id, const char* state, std::string key, std::int64_t second) {
    Attestation a =
        row(std::move(id), "steward", second,
            std::string(R"({"dimension":"quarantine:)") + state + R"(:v1","quarantines_key_id":")" +
                key + R"(","community_id":"c","delegation_id":"d","grounds":"g"})");
    a.attested_key_id = key;
    return a;
  }
  void lay_all(const std::vector<Attestation>& rows) {
    for (const Attestation& r : rows) lay(this->store_, r);
  }
  std::vector<std::string> served(const AttestationLogPage& page) { return ids_of(page.rows); }
};

using LogBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(AttestationLog, LogBackends);

TYPED_TEST(AttestationLog, AWithheldAuthorsRowsAreLeftOutNeverDeleted) {
  Attestation local = this->row("c-local", "author-c", 13, R"({"dimension":"trust:x:v1"})", {"subj"});
  local.tier = "local";
  this->lay_all({
      this->row("q-1", "author-q", 10, R"({"dimension":"trust:x:v1"})", {"subj"}),
      this->row("r-1", "author-r", 11),
      this->row("c-1", "author-c", 12, R"({"dimension":"trust:x:v1"})", {"subj", "subj"}),
      local,
      this->marker("m-q", "withheld", "author-q", 20),
      this->marker("m-r1", "withheld", "author-r", 21),
      this->marker("m-r2", "released", "author-r", 22),
      this->row("q-2", "author-q", 30),
      // Asserted far ahead: not in effect yet, so author-c stays served.
      this->marker("m-c", "withheld", "author-c", 400000000),
  });
  const federation::FederationDirectory& dir = this->dir();

  const AttestationLogPage all = dir.list_attestation_log(std::nullopt, std::nullopt, 100);
  // The steward's markers are served; q's rows are not; r was released; the local row never is.
  EXPECT_EQ(this->served(all),
            (std::vector<std::string>{"m-c", "m-r2", "m-r1", "m-q", "c-1", "r-1"}));
  EXPECT_EQ(all.next_cursor, std::nullopt);
  // Withheld rows stay stored.
  EXPECT_TRUE(dir.get_attestation("q-1").has_value());
  EXPECT_TRUE(dir.get_attestation("q-2").has_value());

  // The subject filter lists a row once however often it names the subject.
  EXPECT_THAT(this->served(dir.list_attestation_log("subj", std::nullopt, 100)),
              ElementsAre("c-1"));

  // Pages of two: the cursor follows the selection, so a page of withheld rows is short.
  std::vector<std::vector<std::string>> pages;
  std::optional<AttestationCursor> cursor;
  do {
    const AttestationLogPage page = dir.list_attestation_log(std::nullopt, cursor, 2);
    pages.push_back(this->served(page));
    cursor = page.next_cursor;
  } while (cursor && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{
                       {"m-c"}, {"m-r2", "m-r1"}, {"m-q", "c-1"}, {"r-1"}, {}}));
}

TYPED_TEST(AttestationLog, ArgumentsAreCheckedLimitFirst) {
  const federation::FederationDirectory& dir = this->dir();
  const AttestationCursor bad{"V1", at("2026-03-01T00:00:00Z"), "x"};
  struct Case {
    std::int64_t limit;
    std::optional<AttestationCursor> cursor;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "invalid argument: limit must be in [1, 10000], got 0"},
      {10001, std::nullopt, "invalid argument: limit must be in [1, 10000], got 10001"},
      {0, bad, "invalid argument: limit must be in [1, 10000], got 0"},
      {1, bad, "invalid argument: AttestationCursor version V1 unsupported; v1 only"},
      {1, AttestationCursor{"v1 ", bad.last_asserted_at, "x"},
       "invalid argument: AttestationCursor version v1  unsupported; v1 only"},
      {1, AttestationCursor{"v01", bad.last_asserted_at, "x"},
       "invalid argument: AttestationCursor version v01 unsupported; v1 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string(error_of([&] {
                            (void)dir.list_attestation_log(std::nullopt, c.cursor, c.limit);
                          }).what()),
              c.text);
  }
  EXPECT_THAT(dir.list_attestation_log(std::nullopt, std::nullopt, 10000).rows, IsEmpty());
}

// Equal instants order by id descending, and a cursor between them neither repeats nor skips.
TYPED_TEST(AttestationLog, EqualInstantsPageByIdentifier) {
  this->lay_all({this->row("a", "author-c", 5), this->row("b", "author-c", 5),
                 this->row("ba", "author-c", 5)});
  const federation::FederationDirectory& dir = this->dir();
  const AttestationLogPage first = dir.list_attestation_log(std::nullopt, std::nullopt, 1);
  EXPECT_THAT(this->served(first), ElementsAre("ba"));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(first.next_cursor->last_attestation_id, "ba");
  const AttestationLogPage rest = dir.list_attestation_log(std::nullopt, first.next_cursor, 5);
  EXPECT_THAT(this->served(rest), ElementsAre("b", "a"));
  EXPECT_EQ(rest.next_cursor, std::nullopt);
  // A cursor on a row that is not stored continues from its position all the same.
  const AttestationCursor gone{"v1", first.next_cursor->last_asserted_at, "bb"};
  EXPECT_THAT(this->served(dir.list_attestation_log(std::nullopt, gone, 5)),
              ElementsAre("ba", "b", "a"));
}

// The subject filter and the cursor together: the subject is the first parameter, the cursor's
// two follow it, and pages continue within the subject's rows.
TYPED_TEST(AttestationLog, TheSubjectsRowsPageByCursor) {
  const std::string env = R"({"dimension":"trust:x:v1"})";
  this->lay_all({this->row("s-1", "author-c", 1, env, {"subj"}),
                 this->row("o-1", "author-c", 2, env, {"other"}),
                 this->row("s-2", "author-r", 3, env, {"subj", "other"}),
                 this->row("s-3", "author-c", 3, env, {"subj"})});
  const federation::FederationDirectory& dir = this->dir();
  std::vector<std::vector<std::string>> pages;
  std::optional<AttestationCursor> cursor;
  do {
    const AttestationLogPage page = dir.list_attestation_log("subj", cursor, 2);
    pages.push_back(this->served(page));
    cursor = page.next_cursor;
  } while (cursor && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"s-3", "s-2"}, {"s-1"}}));
}

class SqliteAttestationLog : public AttestationLog<SqliteStore> {
 protected:
  void exec(const std::string& sql) {
    this->store_.backend->run_writer_task([&](sqlite::Connection& writer) { writer.execute_batch(sql); });
  }
  std::string failure(std::optional<std::string_view> subject) {
    return error_of([&] {
             (void)this->dir().list_attestation_log(subject, std::nullopt, 10);
           }).what();
  }
};

// Each stage of the page's statement names itself in its failure.
TEST_F(SqliteAttestationLog, AFailureNamesTheStageItHappenedIn) {
  lay_all({row("a", "author-c", 1, R"({"dimension":"trust:x:v1"})", {"subj"})});
  exec("UPDATE federation_attestations SET asserted_at = 'not an instant'");
  EXPECT_THAT(failure(std::nullopt), ::testing::StartsWith("backend: list_attestation_log row: "));
  exec("DROP TABLE attestation_subjects");
  EXPECT_THAT(failure("subj"), ::testing::StartsWith("backend: list_attestation_log prepare: "));
}

}  // namespace
}  // namespace fenra::store::test
