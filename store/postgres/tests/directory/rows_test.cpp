// What only the PostgreSQL directory does: its row decoders on rows the server builds, its
// failure texts (pool, statement, decoder), the serve positions it stamps and the one
// transaction of the local write. Runs against the server that scripts/with-postgres starts.

#include "directory/rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres/tests/directory_test_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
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
using test::refusal_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- Pure helpers ------------------------------------------------------------------------------

TEST(DirectoryValueWriters, CanonicalGoalTextFoldsTheFiveAsciiBlanksOnly) {
  // Each pair is an input and its folded form. In the first, the leading tab and the trailing
  // newline disappear, while the double space and the CR LF pair each shrink to one space. The
  // third holds all five foldable characters and nothing else, so it folds to the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"\tfind  the\r\nway\n", "find the way"},
      {"", ""},
      {" \t\f\r\n ", ""},
      {"a\vb", "a\vb"},               // vertical tab is kept
      {"a\u00a0b  c", "a\u00a0b c"},  // so is non-ASCII white space
      {"one", "one"},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonical_goal_text(text), canonical);
}

TEST(DirectoryValueWriters, TextArraysQuoteEveryElement) {
  // An empty list yields no literal at all, which keeps it distinct from a literal of an empty
  // array.
  EXPECT_EQ(text_array_literal({}), std::nullopt);
  // Quoting every element matters to PostgreSQL's array syntax: an unquoted comma would split
  // "a,b" in two, an unquoted NULL would become a null element, and an empty element can only be
  // written as a pair of quotes. Inside the quotes, a quote and a backslash each gain a leading
  // backslash.
  EXPECT_EQ(text_array_literal({"infra:serve", "a,b", "q\"uote", "back\\slash", "", "NULL"}),
            R"({"infra:serve","a,b","q\"uote","back\\slash","","NULL"})");
  // The JSON text keeps the members in their given order, b before a, and the number as spelled:
  // 2.50 does not become 2.5. Only the blanks between tokens go.
  EXPECT_EQ(encode_json(base::json::parse(R"({"b": [1, 2.50], "a": "x"})"), "members"),
            R"({"b":[1,2.50],"a":"x"})");
}

TEST(DirectoryFrame, AnUnreachablePoolFailsWithTheStoreErrorTextAfterFourAttempts) {
  // Nothing listens on port 1: every connection attempt is refused.
  auto backend = PostgresBackend::open("postgresql://127.0.0.1:1/nothing", 2);
  // Creating the directory succeeds although nothing can be reached; the failure only shows when
  // the lookup below asks the pool for a connection.
  auto directory = PostgresDirectory::create(backend);
  const FederationError error = refusal_of([&] { directory->lookup_public_key("k"); });
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_THAT(error.what(), StartsWith("backend: backend: pool get (after 4 attempts): "));

  // The accessors answer without the database.
  EXPECT_EQ(directory->node_key_id(), std::nullopt);
  // The id is set on the backend after the directory was created, and the directory still reports
  // it. It therefore has to read the id from the shared backend on each call, not keep a copy from
  // its creation.
  backend->set_node_key_id("k-node");
  EXPECT_EQ(directory->node_key_id(), "k-node");
  EXPECT_EQ(directory->withdraws_walk_depth(), 5u);
  EXPECT_NE(directory->standing_cache(), nullptr);
  EXPECT_EQ(&directory->as_directory(), directory.get());
  // The walk depth is checked when the directory is created: 17 is refused there, while the
  // default reported above is 5.
  EXPECT_THROW(PostgresDirectory::create(backend, {.withdraws_walk_depth = 17}), FederationError);
}

// ---- Against a migrated database ---------------------------------------------------------------

class PgDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the scratch database is created, because everything after it needs a
    // running server.
    REQUIRE_SERVER();
    scratch_.emplace("fenra_dirrows");
    backend_ = PostgresBackend::open(scratch_->url());
    {
      // The capture lasts only for this block, so it takes the log lines of the migrations and
      // none from the test that follows. The migrations have to finish before a test uses the
      // directory, whose tables they create.
      base::log::Capture quiet;
      run_migrations(*backend_);
    }
    directory_ = PostgresDirectory::create(backend_);
    // A connection of the test's own, outside the pool, used to plant rows, alter tables and read
    // back what the directory wrote without going through the code under test.
    db_.emplace(scratch_->connect());
  }
  void TearDown() override {
    // Every connection closes before the database is dropped.
    db_.reset();
    // Each reset does nothing on a member that is still empty, so this also works when SetUp
    // stopped early; GoogleTest runs TearDown in that case too.
    directory_.reset();
    backend_.reset();
    scratch_.reset();
  }
  PgConnection& db() { return *db_; }

  // Builds a key record that put() can store. The last character of the id is passed on as a
  // number, so "k-a" gives 97 and "k-1" gives 49, and ids that differ in their last character get
  // different numbers. The id must not be empty, since back() on an empty string is undefined.
  records::KeyRecord admissible(std::string key_id) {
    records::KeyRecord record =
        test::admissible_key(key_id, static_cast<std::uint8_t>(key_id.back()));
    record.identity_ref = "ref";
    // Hex text in the record, but two bytes in the table. The serve position test reads the column
    // back as bytes and expects the same "00ab".
    record.original_content_hash = "00ab";
    record.scrub_signature_classical = "sig";
    return record;
  }
  void put(const records::KeyRecord& record) {
    directory_->put_public_key(records::SignedKeyRecord{record});
  }

  // Declared in the order SetUp fills them. Members are destroyed in reverse, so even without
  // TearDown the connections would go before the scratch database.
  std::optional<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
  std::shared_ptr<PostgresDirectory> directory_;
  std::optional<PgConnection> db_;
};

// A key row built by the server from column expressions: the sixteen required columns with
// their defaults, `overrides` replacing or adding select-list items.
std::string key_row_select(const std::vector<std::pair<std::string, std::string>>& overrides) {
  // The expressions are pasted into the statement as raw SQL, so each must bring its own quotes
  // and cast. The cast matters because the decoders look at the column type as well as the value.
  std::vector<std::pair<std::string, std::string>> columns = {
      {"key_id", "'k'::text"},
      {"pubkey_ed25519_base64", "'pk'::text"},
      {"pubkey_ml_dsa_65_base64", "NULL::text"},
      {"algorithm", "'hybrid'::text"},
      {"identity_type", "'agent'::text"},
      {"identity_ref", "'ref'::text"},
      {"valid_from", "'2026-01-02T03:04:05Z'::timestamptz"},
      {"valid_until", "NULL::timestamptz"},
      {"registration_envelope", "'{\"a\":1}'::text"},
      {"original_content_hash", "'\\x00ab'::bytea"},
      {"scrub_signature_classical", "'sig'::text"},
      {"scrub_signature_pqc", "NULL::text"},
      {"scrub_key_id", "'k'::text"},
      {"scrub_timestamp", "'2026-01-02T03:04:06Z'::timestamptz"},
      {"pqc_completed_at", "NULL::timestamptz"},
      {"persist_row_hash", "'h'::text"},
  };
  for (const auto& [name, expression] : overrides) {
    // A known name is replaced in place and an unknown one is added at the end. Overriding
    // valid_from changes the seventh item, while "roles", which has no default here, becomes the
    // seventeenth.
    bool replaced = false;
    for (auto& column : columns) {
      if (column.first == name) {
        column.second = expression;
        replaced = true;
      }
    }
    if (!replaced) columns.emplace_back(name, expression);
  }
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    // Every item gets an explicit alias, since the decoder finds its columns by name and a bare
    // expression would not carry the right one.
    sql += columns[i].second + " AS " + columns[i].first;
  }
  return sql;
}

TEST_F(PgDirectoryTest, KeyRowsTolerateTheirFourLocalColumns) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<std::string> roles;
    std::optional<std::string> consent_role;
    // The number of additional scrubs expected after decoding, not their content.
    std::size_t scrubs;
    bool evidence;
  };
  // These optional columns never make a row fail. A column that is not selected, is NULL, has the
  // wrong type or holds unreadable JSON decodes as empty or absent. The consent role has two more
  // spellings of absent: the text "unregistered" and the empty string.
  const std::vector<Case> cases = {
      {"none selected", {}, {}, std::nullopt, 0, false},
      {"stored values",
       {{"roles", "ARRAY['infra:serve','x']"},
        {"attestation_evidence", "'{\"platform_attestation\":1}'::jsonb"},
        {"consent_role", "'peer'::text"},
        {"additional_scrubs",
         "'[{\"scrub_key_id\":\"o\",\"scrub_signature_classical\":\"s\"}]'::text"}},
       {"infra:serve", "x"},
       "peer",
       1,
       true},
      {"unregistered and NULL",
       {{"roles", "NULL::text[]"}, {"consent_role", "'unregistered'::text"}},
       {},
       std::nullopt,
       0,
       false},
      {"empty role and unreadable scrubs",
       {{"consent_role", "''::text"}, {"additional_scrubs", "'not json'::text"}},
       {},
       std::nullopt,
       0,
       false},
      {"columns of another type",
       {{"roles", "42"}, {"attestation_evidence", "'x'::text"}, {"additional_scrubs", "'{}'"}},
       {},
       std::nullopt,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PgResult result = db().exec(key_row_select(c.extra));
    const records::KeyRecord record = decode_key_record_row(result, 0);
    // The required columns are checked in every case too, so a bad optional column must not
    // disturb them. The bytea value \x00ab comes back as lowercase hex with its leading zero byte
    // kept.
    EXPECT_EQ(record.original_content_hash, "00ab");
    EXPECT_EQ(record.registration_envelope, base::json::parse(R"({"a":1})"));
    EXPECT_EQ(record.roles, c.roles);
    EXPECT_EQ(record.consent_role, c.consent_role);
    EXPECT_EQ(record.additional_scrubs.size(), c.scrubs);
    EXPECT_EQ(record.attestation_evidence.has_value(), c.evidence);
  }
}

TEST_F(PgDirectoryTest, KeyRowsRefuseTheirRequiredColumnsStrictly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> change;
    std::string text;
  };
  // The opposite of the optional columns: a required column that is NULL, of the wrong type or
  // unparsable fails the whole row and names itself. The second case shows that a date held as
  // text is refused and not parsed, and the third that hex text does not stand in for bytea.
  const std::vector<Case> cases = {
      {{{"valid_from", "NULL::timestamptz"}}, "backend: decode column valid_from: "},
      {{{"valid_from", "'2026-01-01'::text"}}, "backend: decode column valid_from: "},
      {{{"original_content_hash", "'00ab'::text"}},
       "backend: decode column original_content_hash: "},
      {{{"registration_envelope", "'{oops'::text"}}, "backend: registration_envelope decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PgResult result = db().exec(key_row_select(c.change));
    // The query itself succeeds; only the decoding may throw, which is why just that call sits
    // inside the lambda.
    const FederationError error = refusal_of([&] { decode_key_record_row(result, 0); });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), StartsWith(c.text));
  }
}

// An attestation row built by the server, from a full row of the table with `changes` applied
// to the select list.
std::string attestation_select_with(const std::string& replace, const std::string& with) {
  // Starts from the same column list the decoder is written against, so these tests follow the
  // list when it changes. The replacement touches only the outer select list; the inner row keeps
  // its good values.
  std::string columns(kAttestationColumns);
  if (!replace.empty()) {
    // Only the first match is replaced. If the text is no longer in the column list, find returns
    // npos and replace throws std::out_of_range, so an outdated case stops the test and cannot
    // pass on an unchanged row.
    const std::size_t at = columns.find(replace);
    columns.replace(at, replace.size(), with);
  }
  return "SELECT " + columns +
         " FROM (SELECT 'a-1'::text AS attestation_id, 'k'::text AS attesting_key_id, "
         "'k2'::text AS attested_key_id, 'scores'::text AS attestation_type, 0.5::numeric AS "
         "weight, '2026-01-01T00:00:00Z'::timestamptz AS asserted_at, NULL::timestamptz AS "
         "expires_at, '{\"dimension\":\"d\"}'::text AS attestation_envelope, '\\x00ab'::bytea "
         "AS original_content_hash, 's'::text AS scrub_signature_classical, NULL::text AS "
         "scrub_signature_pqc, 'k'::text AS scrub_key_id, '2026-01-01T00:00:00Z'::timestamptz "
         "AS scrub_timestamp, NULL::timestamptz AS pqc_completed_at, 'h'::text AS "
         "persist_row_hash, '[\"s1\"]'::jsonb AS subject_key_ids, 3::smallint AS "
         "withdraws_admission_rule, 'odd scope'::text AS cohort_scope, 'federation'::text AS "
         "tier, NULL::timestamptz AS promoted_at, '[]'::text AS additional_scrubs) t";
}

TEST_F(PgDirectoryTest, AttestationRowsDecodeInTheirColumnOrder) {
  const PgResult good = db().exec(attestation_select_with("", ""));
  const records::Attestation row = decode_attestation_row(good, 0);
  EXPECT_EQ(row.original_content_hash, "00ab");
  EXPECT_THAT(row.subject_key_ids, ElementsAre("s1"));
  // The inner row holds a smallint, and the select list casts it to int4. A case below replaces
  // exactly that cast item, so its text must match the column list to the letter.
  EXPECT_EQ(row.withdraws_admission_rule, 3);
  EXPECT_EQ(row.weight, 0.5);
  EXPECT_EQ(row.cohort_scope, "odd scope");  // kept as stored, not checked
  EXPECT_THAT(row.additional_scrubs, IsEmpty());

  struct Case {
    std::string replace;
    std::string with;
    std::string text;
  };
  // The cases fail in three ways: a value that is not the expected JSON, a NULL in a required
  // column, and a column missing under its name. The last is made by selecting "1 AS other", which
  // leaves the number of columns unchanged.
  const std::vector<Case> cases = {
      {"additional_scrubs", "'nope'::text AS additional_scrubs", "additional_scrubs decode: "},
      {"subject_key_ids,", "'{\"a\":1}'::jsonb AS subject_key_ids,", "subject_key_ids decode: "},
      {"subject_key_ids,", "'[1]'::jsonb AS subject_key_ids,", "subject_key_ids decode: "},
      {"withdraws_admission_rule::int4 AS withdraws_admission_rule", "1 AS other",
       "decode column withdraws_admission_rule: "},
      {"attestation_envelope,", "'[' AS attestation_envelope,", "attestation_envelope decode: "},
      {"asserted_at,", "NULL::timestamptz AS asserted_at,", "decode column asserted_at: "},
      // The first failing column in decoding order is the one reported.
      {"original_content_hash,", "NULL::bytea AS original_content_hash,",
       "decode column original_content_hash: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    const PgResult result = db().exec(attestation_select_with(c.replace, c.with));
    const FederationError error = refusal_of([&] { decode_attestation_row(result, 0); });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), StartsWith("backend: " + c.text));
  }
}

TEST_F(PgDirectoryTest, ABadStoredRowFailsTheListingWithTheDecoderTextAlone) {
  put(admissible("k-a"));
  records::LocalAttestationInput in;
  in.attestation_id = "r1";
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "mood";
  // The row is written through the directory so that it is valid in every respect; the UPDATE
  // below then spoils a single column.
  directory_->attestation_insert_local(in);
  db().exec("UPDATE fenralens.federation_attestations SET additional_scrubs = 'x'");
  // The message goes straight from "backend: " to the decoder's text, with no operation name
  // between them. Compare the statement failure further down.
  const FederationError error =
      refusal_of([&] { directory_->list_local_tier_attestations(std::nullopt, 10); });
  EXPECT_THAT(error.what(), StartsWith("backend: additional_scrubs decode: "));

  // A statement failure carries the operation's own name.
  db().exec("ALTER TABLE fenralens.federation_attestations RENAME COLUMN tier TO tier_gone");
  // The spoiled additional_scrubs value is still in the table, but the renamed column makes the
  // statement itself fail, so no row reaches the decoder and the operation's name appears in the
  // message.
  const FederationError statement = refusal_of([&] { directory_->list_attestations_by("k-a"); });
  EXPECT_THAT(statement.what(), StartsWith("backend: list_attestations_by: "));
}

// Membership rows built by the server: a revocation reads its witness list before any other
// column, a listing reads `listed` NULL as absent, and a missing column names itself.
TEST_F(PgDirectoryTest, MembershipRowsDecodeByNameWithTheWitnessListFirst) {
  const std::string revocation_columns =
      "'f-1'::text AS family_key_id, 'c-1'::text AS community_key_id, 'm'::text AS "
      "removed_identity_key_id, '2026-01-01T00:00:00Z'::timestamptz AS removed_at, "
      "'2026-01-02T00:00:00Z'::timestamptz AS effective_at, NULL::text AS reason, 'h'::text AS "
      "persist_row_hash";
  // One row serves both revocation decoders, because it has a family_key_id as well as a
  // community_key_id and each decoder picks its columns by name.
  const PgResult good = db().exec("SELECT '[\"w1\",\"w2\"]'::jsonb AS witness_set, " +
                                  revocation_columns);
  const records::FamilyMembershipRevocation family =
      decode_pg_family_membership_revocation_row(good, 0);
  EXPECT_EQ(family.family_key_id, "f-1");
  EXPECT_EQ(family.removed_identity_key_id, "m");
  EXPECT_EQ(family.witness_set, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(family.effective_at, base::parse_rfc3339("2026-01-02T00:00:00Z"));
  EXPECT_FALSE(family.reason.has_value());
  EXPECT_EQ(decode_pg_community_membership_revocation_row(good, 0).community_key_id, "c-1");

  struct Case {
    std::string select;
    std::string text;
  };
  // An expected text of "passed" marks the one case that must decode; its additional column x is
  // ignored. In the last case removed_at has the wrong type and effective_at is missing
  // altogether, and removed_at is reported because it is decoded earlier.
  const Case cases[] = {
      // The witness list fails first even where every other column is missing too.
      {"SELECT '{}'::jsonb AS witness_set",
       "backend: witness_set deserialize: expected a JSON array of key ids"},
      {"SELECT '[1]'::jsonb AS witness_set", "backend: witness_set deserialize: expected a key id text"},
      {"SELECT '[]'::jsonb AS witness_set", "backend: decode column family_key_id: "},
      {"SELECT '[]'::jsonb AS witness_set, " + revocation_columns + ", 1 AS x",
       "passed"},
      {"SELECT '[]'::jsonb AS witness_set, 'f'::text AS family_key_id, 'm'::text AS "
       "removed_identity_key_id, '2026-01-01'::text AS removed_at",
       "backend: decode column removed_at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    const PgResult result = db().exec(c.select);
    // Both outcomes are checked. If a case that should fail decodes, its text is not "passed" and
    // the comparison fails; if the passing case throws, its message does not start with "passed".
    try {
      (void)decode_pg_family_membership_revocation_row(result, 0);
      EXPECT_EQ(c.text, "passed");
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(error.what(), StartsWith(c.text));
    }
  }

  const PgResult listing = db().exec(
      "SELECT 'c-1'::text AS community_key_id, 'm'::text AS member_key_id, "
      "'2026-01-02T00:00:00Z'::timestamptz AS effective_at, NULL::text AS listed, 'h'::text AS "
      "persist_row_hash");
  const records::CommunityMembershipListing read =
      decode_pg_community_membership_listing_row(listing, 0);
  EXPECT_EQ(read.member_key_id, "m");
  EXPECT_FALSE(read.listed.has_value());
  // The same row without the listed column. NULL means the value is absent, but a column that was
  // not selected is an error, so a query that forgets it cannot be taken for a row with nothing
  // listed.
  const PgResult without_listed = db().exec(
      "SELECT 'c-1'::text AS community_key_id, 'm'::text AS member_key_id, "
      "'2026-01-02T00:00:00Z'::timestamptz AS effective_at, 'h'::text AS persist_row_hash");
  const FederationError missing =
      refusal_of([&] { (void)decode_pg_community_membership_listing_row(without_listed, 0); });
  EXPECT_THAT(missing.what(), StartsWith("backend: decode column listed: "));
}

TEST_F(PgDirectoryTest, ServePositionsOfKeyRowsStrictlyFollowTheGreatest) {
  put(admissible("k-1"));
  // A row positioned one hour ahead of the clock: the next admission lands one microsecond
  // after it, not at the clock.
  db().exec(
      "UPDATE fenralens.federation_keys SET mutated_at = '2099-01-01T00:00:00.000005Z' WHERE "
      "key_id = 'k-1'");
  put(admissible("k-2"));
  put(admissible("k-3"));
  const PgResult rows = db().exec(
      "SELECT admitted_at FROM fenralens.federation_keys WHERE key_id IN ('k-2', 'k-3') ORDER BY "
      "key_id");
  // The greatest position is sought in both time columns. k-1 has its 2099 value in mutated_at
  // only, ending in 5 microseconds, so k-2 is admitted at 6. k-3 then follows the admitted_at of
  // k-2 and gets 7.
  EXPECT_EQ(rows.instant(0, 0), base::parse_rfc3339("2099-01-01T00:00:00.000006Z"));
  EXPECT_EQ(rows.instant(1, 0), base::parse_rfc3339("2099-01-01T00:00:00.000007Z"));
  // Stored as the digest bytes, with the hash the store computed.
  EXPECT_EQ(
      base::hex_encode(db().exec("SELECT original_content_hash FROM fenralens.federation_keys "
                                 "WHERE key_id = 'k-2'")
                           .bytes(0, 0)),
      "00ab");
}

TEST_F(PgDirectoryTest, AStoredKeyIsIndexedByItsContentHashAndARePutAddsNothing) {
  put(admissible("k-1"));
  put(admissible("k-1"));  // the idempotent re-put writes nothing
  const PgResult rows = db().exec(
      "SELECT content_hash, record_key FROM fenralens.signed_wire_index WHERE kind = 'Key'");
  ASSERT_EQ(rows.rows(), 1);
  EXPECT_EQ(rows.text(0, "record_key"), R"({"key_id":"k-1"})");
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(rows.text(0, "content_hash").size(), 64u);
}

TEST_F(PgDirectoryTest, ALocalWriteIsOneTransaction) {
  put(admissible("k-a"));
  records::LocalAttestationInput in;
  in.attestation_id = "first";
  in.attesting_key_id = "k-a";
  in.attestation_type = "withdraws";
  in.attestation_envelope.dimension = "mood";
  in.subject_key_ids = {"k-s"};
  directory_->attestation_upsert_local(in);
  // A "withdraws" row also records a depth. The 5 equals the walk depth that a directory created
  // with default options reports.
  EXPECT_EQ(db().exec("SELECT depth FROM fenralens.federation_withdraws_admission_depths WHERE "
                      "attestation_id = 'first'")
                .int32(0, 0),
            5);
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.attestation_subjects WHERE attestation_id "
                      "= 'first' AND subject_key_id = 'k-s' AND tier = 'local' AND dimension = "
                      "'mood'")
                .int64(0, 0),
            1);

  // The replacing upsert deletes, inserts, then fails in its projection: nothing of it stays.
  db().exec(
      "ALTER TABLE fenralens.attestation_subjects ADD CONSTRAINT no_more CHECK (false) "
      "NOT VALID");
  // NOT VALID spares the subject row that "first" already stored, so the constraint can be added,
  // but every new subject row now breaks it. Only the id changes here: attester, type and
  // dimension stay the same, which makes this upsert a replacement of "first".
  in.attestation_id = "second";
  const FederationError error = refusal_of([&] { directory_->attestation_upsert_local(in); });
  EXPECT_THAT(error.what(), StartsWith("backend: local attestation projection: "));
  EXPECT_THAT(
      [&] {
        // Reading the ids back tests the rollback from both sides: "second" must not be there, and
        // "first", which the upsert had already deleted, must have returned.
        std::vector<std::string> ids;
        for (const auto& row : directory_->list_local_tier_attestations(std::nullopt, 10)) {
          ids.push_back(row.attestation_id);
        }
        return ids;
      }(),
      ElementsAre("first"));
}

TEST_F(PgDirectoryTest, KeyFeedPagesByPositionThenKeyAndServesRewrittenRowsAgain) {
  // Inserted out of order on purpose, so that the sorted pages below cannot come from insertion
  // order.
  for (const char* id : {"k-c", "k-a", "k-b"}) put(admissible(id));
  const base::Instant p = base::parse_rfc3339("2026-04-01T00:00:00.000001Z");
  // All three rows get the same position, which leaves the key id as the only thing that orders
  // them.
  db().exec("UPDATE fenralens.federation_keys SET admitted_at = $1", {p});
  auto page = [&](std::optional<records::FeedPosition> since, std::uint32_t limit) {
    std::vector<std::string> ids;
    for (const records::ServedKeyRecord& served :
         directory_->list_signed_key_records_since(since, limit)) {
      ids.push_back(served.record.key_id);
      EXPECT_EQ(served.record.persist_row_hash.empty(), false);
    }
    return ids;
  };
  struct Case {
    std::optional<records::FeedPosition> since;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // The cursor is the pair of position and key id, and a page starts strictly after it. With all
  // rows at p, the cursor (p, "k-b") leaves only k-c, and (p, "k-c") leaves nothing. A limit of 0
  // gives an empty page, not an unlimited one.
  const std::vector<Case> cases = {
      {std::nullopt, 2, {"k-a", "k-b"}},
      {records::FeedPosition{p, "k-b"}, 2, {"k-c"}},
      {records::FeedPosition{p, "k-c"}, 5, {}},
      {records::FeedPosition{p, ""}, 1, {"k-a"}},  // a position alone serves its first row again
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.since, c.limit), c.ids);

  // A row rewritten after the consumer passed it comes again, at the rewrite's position.
  const base::Instant rewritten = base::parse_rfc3339("2026-04-01T01:00:00Z");
  db().exec("UPDATE fenralens.federation_keys SET mutated_at = $1 WHERE key_id = 'k-a'",
            {rewritten});
  // This cursor had passed the whole feed. k-a sorts before k-c by id, but its position is now an
  // hour later than p, and the position is compared first.
  const std::vector<records::ServedKeyRecord> again =
      directory_->list_signed_key_records_since(records::FeedPosition{p, "k-c"}, 5);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].record.key_id, "k-a");
  // The served position is the rewrite time from mutated_at; the admitted_at column of this row
  // still holds p.
  EXPECT_EQ(again[0].admitted_at, rewritten);
}

TEST_F(PgDirectoryTest, RevocationFeedComparesIdsAsText) {
  put(admissible("k-a"));
  const base::Instant p = base::parse_rfc3339("2026-04-01T00:00:00Z");
  const base::Instant later = base::parse_rfc3339("2026-04-02T00:00:00Z");
  for (const auto& [id, admitted] :
       {std::pair{"9", p}, std::pair{"10", p}, std::pair{"genesis-x", later}}) {
    // Inserted by SQL and not through the directory, so that the test chooses admitted_at and can
    // give two rows the same position.
    db().exec(
        "INSERT INTO fenralens.federation_revocations (revocation_id, revoking_key_id, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw) VALUES ($1, 'k-a', now(), now(), '{}', '\\x01', 's', "
        "'k-a', now(), 'h', $2, repeat('b', 64))",
        {id, admitted});
  }
  auto ids = [](const std::vector<records::ServedRevocation>& page) {
    std::vector<std::string> out;
    for (const auto& served : page) out.push_back(served.revocation.revocation_id);
    return out;
  };
  EXPECT_THAT(ids(directory_->list_signed_revocations_since(std::nullopt, 10)),
              ElementsAre("10", "9", "genesis-x"));
  // As text "10" comes before "9", because '1' is less than '9'. After the cursor (p, "10") the
  // feed therefore still owes "9" at the same position, then the later row. Comparing the ids as
  // numbers would skip "9".
  const auto rest = directory_->list_signed_revocations_since(records::FeedPosition{p, "10"}, 10);
  EXPECT_THAT(ids(rest), ElementsAre("9", "genesis-x"));
  EXPECT_EQ(rest[1].admitted_at, later);

  db().exec("ALTER TABLE fenralens.federation_revocations RENAME COLUMN reason TO gone");
  EXPECT_THAT(
      refusal_of([&] { directory_->list_signed_revocations_since(std::nullopt, 1); }).what(),
      StartsWith("backend: list_signed_revocations_since: "));
}

TEST_F(PgDirectoryTest, RevocationsOfASubjectComeNewestEffectiveFirst) {
  put(admissible("k-a"));
  // A stand-alone subject digest of the right length; the lookup matches it against the digest
  // stored in the revocation row and needs no key with that digest.
  const std::string digest(64, 'a');
  for (const auto& [id, effective] :
       {std::pair{"r-old", "2026-01-01T00:00:00Z"}, std::pair{"r-new", "2026-03-01T00:00:00Z"}}) {
    db().exec(
        "INSERT INTO fenralens.federation_revocations (revocation_id, revoking_key_id, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw) VALUES ($1, 'k-a', $2, $2, '{\"r\":1}', '\\x01', 's', "
        "'k-a', $2, 'h', now(), $3)",
        {id, effective, digest});
  }
  const std::vector<records::Revocation> rows = directory_->revocations_for_subject(digest);
  ASSERT_EQ(rows.size(), 2u);
  // r-old was inserted first but comes second, so the order is not that of insertion.
  EXPECT_EQ(rows[0].revocation_id, "r-new");
  EXPECT_EQ(rows[1].revocation_id, "r-old");
  // The INSERT above names no observed_region, so this value does not come from the test's own
  // data.
  EXPECT_EQ(rows[0].observed_region, "us");
  EXPECT_EQ(rows[0].original_content_hash, "01");
  EXPECT_EQ(rows[0].revocation_envelope, base::json::parse(R"({"r":1})"));
  // Text that is not a digest matches no row and gives an empty list, not an error.
  EXPECT_THAT(directory_->revocations_for_subject("not a digest"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::postgres
