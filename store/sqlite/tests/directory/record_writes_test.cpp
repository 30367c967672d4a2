/*
 * Exercises the statements that write family authority, revocation, active-halt and hard-case rows
 * on an in-memory SQLite store, then checks the stored columns. Writes go through the backend's
 * writer task and checks through its reader task, so an assertion sees what a finished write left
 * behind. The two keys seeded before each store test matter to the revocation cases, where a row
 * naming another signer is refused. The last test needs no store: it checks how a caught exception
 * is reworded as a backend-kind federation error.
 */
#include "sql/record_writes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;

// These bodies are the stored form itself, so the tests read the rows they wrote from disk.
class RecordWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = key_test::memory_store();
    key_test::seed(*backend_, key_test::key_record("key-a"));
    key_test::seed(*backend_, key_test::key_record("key-b"));
  }

  // Returns whatever `fn` returns and lets its exceptions through to the caller; the refusal test
  // depends on that to see SqliteError.
  template <typename F>
  decltype(auto) write(F&& fn) {
    return backend_->run_writer_task(std::forward<F>(fn));
  }

  // The columns of the single row `where` selects, as optional texts (NULL: none).
  std::vector<std::optional<std::string>> row(const std::string& sql) {
    return backend_->run_reader_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      std::vector<std::optional<std::string>> out;
      // No match gives an empty vector, which differs from a matched row of NULLs: that one gives
      // one nullopt per column.
      if (!s.step()) return out;
      for (int i = 0; i < s.column_count(); ++i) out.push_back(s.column_optional_text(i));
      // A query that matches several rows fails the test here instead of quietly comparing just
      // the first.
      EXPECT_FALSE(s.step()) << "more than one row: " << sql;
      return out;
    });
  }

  std::int64_t count(const std::string& sql) {
    return backend_->run_reader_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      // Meant for COUNT(*) queries, which yield one row even over an empty table, so the result of
      // the step is not checked.
      s.step();
      return s.column_int64(0);
    });
  }

  // `founded_at` is bound to ?2, which fills admitted_at as well, so the caller also picks the
  // stored admission instant. The authority columns are left for the update under test to fill.
  void insert_family(const std::string& family_key_id, std::string_view founded_at) {
    write([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_families (family_key_id, family_name, founded_at, "
          "consensus_protocol, persist_row_hash, admitted_at) VALUES (?1, 'fam', ?2, 'accord', "
          "'h', ?2)");
      s.bind_all(family_key_id, founded_at).run();
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

TEST_F(RecordWritesTest, FamilyAuthorityUpdateRewritesTheAuthorityAndAdvancesAdmission) {
  // A stored admission far in the future: every later admission instant must follow it.
  insert_family("fam-1", "2999-01-01T00:00:00+00:00");
  FamilyAuthorityUpdate update{"fam-1", "key-a", "sig-1", std::nullopt, R"({"q":1})", R"(["c1"])"};
  write([&](Connection& db) { update_family_authority(db, update); });
  const auto first = row(
      "SELECT authority_key_id, scrub_signature_classical, scrub_signature_pqc, supersede_proof, "
      "cosignatures, admitted_at FROM federation_families WHERE family_key_id = 'fam-1'");
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "key-a");
  EXPECT_EQ(first[1], "sig-1");
  EXPECT_EQ(first[2], std::nullopt);
  EXPECT_EQ(first[3], R"({"q":1})");
  EXPECT_EQ(first[4], R"(["c1"])");
  // The stored admission lies ahead of the clock, so the update moves it on by the smallest stored
  // step, one microsecond: 00:00:00 becomes 00:00:00.000001, and the second update makes it
  // .000002.
  EXPECT_EQ(first[5], "2999-01-01T00:00:00.000001+00:00");

  update.authority_key_id = "key-b";
  update.scrub_signature_pqc = "pqc-2";
  // An absent proof has to overwrite the earlier one with NULL; keeping the old value would leave
  // a proof that belongs to the previous authority.
  update.supersede_proof.reset();
  write([&](Connection& db) { update_family_authority(db, update); });
  const auto second =
      row("SELECT authority_key_id, scrub_signature_pqc, supersede_proof, admitted_at FROM "
          "federation_families WHERE family_key_id = 'fam-1'");
  EXPECT_EQ(second[0], "key-b");
  EXPECT_EQ(second[1], "pqc-2");
  EXPECT_EQ(second[2], std::nullopt);
  EXPECT_EQ(second[3], "2999-01-01T00:00:00.000002+00:00") << "strictly after the first";

  update.family_key_id = "fam-unknown";
  // An unknown family is neither an error nor an insert: the update matches no row and the count
  // stays at one.
  EXPECT_NO_THROW(write([&](Connection& db) { update_family_authority(db, update); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_families"), 1);
}

// Builds a row the table accepts: both key ids are seeded and the digest is 64 hex digits. The
// reason and the PQC completion stay unset, so they must be stored as NULL.
records::Revocation revocation(std::string id) {
  records::Revocation r;
  r.revocation_id = std::move(id);
  r.revoked_key_id = "key-b";
  r.revoked_key_sha256_ed25519_raw = std::string(64, 'a');
  r.revoking_key_id = "key-a";
  r.revoked_at = at("2026-02-03T04:05:06.5Z");
  r.effective_at = at("2026-02-03T04:05:06Z");
  r.revocation_envelope = base::json::parse(R"({"r":1})");
  r.original_content_hash = "00ff";
  r.scrub_signature_classical = "sig";
  r.scrub_key_id = "key-a";
  r.scrub_timestamp = at("2026-02-03T04:05:07.123456Z");
  r.observed_region = "eu";
  r.revoked_after = at("2026-01-01T00:00:00Z");
  r.persist_row_hash = "hash";
  return r;
}

TEST_F(RecordWritesTest, RevocationRowReadsBackThroughTheRevocationDecoder) {
  const records::Revocation stored = revocation("rev-1");
  // The blob form of the record's hex text "00ff". The insert takes it separately, and the decoder
  // has to give the same hex back for the records to compare equal.
  const std::vector<std::uint8_t> content_hash{0x00, 0xff};
  write([&](Connection& db) {
    insert_revocation_row(db, stored, R"({"r":1})", content_hash, at("2026-02-03T05:00:00.25Z"));
  });

  const records::Revocation read = backend_->run_reader_task([](Connection& db) {
    Statement s = db.prepare_uncached(
        "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
        "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, "
        "revoked_after, persist_row_hash, revoked_key_sha256_ed25519_raw FROM "
        "federation_revocations");
    EXPECT_TRUE(s.step());
    return decode_revocation_row(s);
  });
  EXPECT_EQ(read, stored);
  const auto texts =
      row("SELECT revoked_at, scrub_timestamp, admitted_at, reason, pqc_completed_at, "
          "hex(original_content_hash) FROM federation_revocations");
  // Stored instants end in "+00:00" and carry no fraction, three digits or six, as needed: .5 is
  // written .500, .25 becomes .250 and .123456 stays whole.
  EXPECT_EQ(texts[0], "2026-02-03T04:05:06.500+00:00");
  EXPECT_EQ(texts[1], "2026-02-03T04:05:07.123456+00:00");
  EXPECT_EQ(texts[2], "2026-02-03T05:00:00.250+00:00");
  EXPECT_EQ(texts[3], std::nullopt);
  EXPECT_EQ(texts[4], std::nullopt);
  // SQLite's hex() prints upper case, hence 00FF for the bytes 00 ff.
  EXPECT_EQ(texts[5], "00FF");
}

TEST_F(RecordWritesTest, RevocationRowRefusalsLeaveTheTableAsItWas) {
  write([&](Connection& db) {
    insert_revocation_row(db, revocation("rev-1"), "{}", {}, at("2026-02-03T05:00:00Z"));
  });
  // Each refused row differs in one respect from a row the table accepts. The "{}" envelope and
  // the empty content hash are not the cause, as the first insert succeeds with both.
  records::Revocation unknown_signer = revocation("rev-2");
  unknown_signer.revoking_key_id = "key-nobody";
  records::Revocation bad_digest = revocation("rev-3");
  bad_digest.revoked_key_sha256_ed25519_raw = "not-hex";
  const struct {
    const char* name;
    records::Revocation row;
  } cases[] = {
      {"taken id", revocation("rev-1")},
      {"unknown revoking key", unknown_signer},
      {"digest the check refuses", bad_digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write([&](Connection& db) {
                   insert_revocation_row(db, c.row, "{}", {}, at("2026-02-03T05:00:00Z"));
                 }),
                 SqliteError);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_revocations"), 1);
}

TEST_F(RecordWritesTest, ActiveHaltKeepsTheLatestAndHardCasesKeepTheFirst) {
  write([](Connection& db) {
    set_active_halt_row(db, "fam-1", "halt-1", "2026-01-01T00:00:00+00:00");
    // The second halt for fam-1 replaces both the id and the time of the first, while fam-2 keeps
    // a row of its own: three calls leave two rows.
    set_active_halt_row(db, "fam-1", "halt-2", "2026-01-02T00:00:00+00:00");
    set_active_halt_row(db, "fam-2", "halt-9", "2026-01-03T00:00:00+00:00");
  });
  EXPECT_EQ(row("SELECT active_halt_id, set_at FROM accord_active_halt WHERE family_key_id = "
                "'fam-1'"),
            (std::vector<std::optional<std::string>>{"halt-2", "2026-01-02T00:00:00+00:00"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accord_active_halt"), 2);

  records::HardCaseEvent first{"ev-1", "consent_overdue",           "key-a", std::nullopt,
                               {},     at("2026-03-01T00:00:00.5Z")};
  // Shares the id ev-1 with the first event but differs in every column read below, so even a
  // partial overwrite would show.
  records::HardCaseEvent repeat{"ev-1",  "other_kind", "key-b",
                                "key-a", {},           at("2026-03-02T00:00:00Z")};
  write([&](Connection& db) {
    insert_hard_case_event(db, first, R"({"n":1})");
    insert_hard_case_event(db, repeat, R"({"n":2})");
  });
  EXPECT_EQ(
      row("SELECT kind, target_key_id, subject_key_id, detail, emitted_at FROM "
          "hard_case_events"),
      (std::vector<std::optional<std::string>>{"consent_overdue", "key-a", std::nullopt,
                                               R"({"n":1})", "2026-03-01T00:00:00.500+00:00"}));
}

TEST(RecordWriteErrors, ConversionsWordTheCauseAsBackendErrors) {
  try {
    (void)base::hex_decode("zz");
    // Without this the test would pass with no check run if "zz" were ever decoded.
    FAIL() << "decoded";
  } catch (const base::EncodingError& cause) {
    const records::FederationError error = content_hash_hex_error(cause);
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_EQ(std::string(error.what()),
              std::string("backend: original_content_hash hex decode: ") + cause.what());
  }
  const records::FederationError serialize =
      envelope_serialize_error(std::runtime_error("depth budget exceeded"));
  EXPECT_EQ(serialize.kind(), records::FederationError::Kind::Backend);
  EXPECT_STREQ(serialize.what(), "backend: envelope serialize: depth budget exceeded");
}

}  // namespace
}  // namespace fenra::store::sqlite
