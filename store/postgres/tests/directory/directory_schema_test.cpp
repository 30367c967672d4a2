// The rules the directory's PostgreSQL tables enforce themselves: checks, foreign keys, the
// deferred scrub-key reference and the generated envelope columns. Each statement runs on a
// freshly migrated database of the server that scripts/with-postgres starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {
namespace {

// Sends raw SQL to the migrated directory tables and checks which statements the database itself
// refuses, by SQLSTATE, and what it computes or deletes on its own. Every test starts with one
// self-signed key, "k-1", which the statements use as attester, revoker or scrub key. The first
// test drives a table of statements through outcome(), which turns success or failure into a
// comparable value. The second inserts envelopes, reads the derived columns back and then follows
// deletions into dependent tables.
class DirectorySchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_.emplace("fenra_dirschema");
    {
      base::log::Capture quiet;
      // The backend is a temporary, so this handle on it is gone when the statement ends and the
      // test goes on with its own connection. The inner block likewise ends the log capture before
      // the test proper.
      run_migrations(*PostgresBackend::open(scratch_->url()));
    }
    // Opened after the migration, because the insert that follows needs the tables.
    db_.emplace(scratch_->connect());
    // A self-signed key that signs in one statement: the deferred reference to itself holds.
    db().exec_script(key_insert("k-1", "k-1"));
  }
  void TearDown() override {
    db_.reset();  // closed before the database is dropped
    scratch_.reset();
  }
  PgConnection& db() { return *db_; }

  // Builds the statement as text so that it can be joined with BEGIN, COMMIT and other inserts in
  // one script. The ids are placed between quotes unescaped and so must not contain a quote. Extra
  // columns and values have to start with a comma and match in number.
  static std::string key_insert(const std::string& key_id, const std::string& scrub_key_id,
                                const std::string& extra_columns = "",
                                const std::string& extra_values = "") {
    return "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
           "identity_type, identity_ref, valid_from, registration_envelope, "
           "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
           "persist_row_hash, admitted_at" +
           extra_columns + ") VALUES ('" + key_id + "', 'pk', 'hybrid', 'agent', 'ref', now(), " +
           "'{}', '\\x00', 's', '" + scrub_key_id + "', now(), 'h', now()" + extra_values + ")";
  }

  // The SQLSTATE a statement fails with, or none when it succeeds.
  std::optional<std::string> outcome(const std::string& sql) {
    // Nullopt stands for success, so a case can state that a statement must be accepted. An error
    // that carries no SQLSTATE gets a text of its own, which keeps it from being taken for success
    // or for a constraint code.
    try {
      db().exec_script(sql);
      return std::nullopt;
    } catch (const PgError& error) {
      return error.sqlstate().value_or("no sqlstate");
    }
  }

  // Declared before the connection and therefore destroyed after it, in keeping with TearDown.
  std::optional<test::ScratchDatabase> scratch_;
  std::optional<PgConnection> db_;
};

// The column list is left open, without its closing parenthesis, so that a case can append a
// column such as tier or cohort_scope before it writes ") VALUES (".
constexpr const char* kAttestationInsert =
    "INSERT INTO fenralens.federation_attestations (attesting_key_id, attested_key_id, "
    "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at";

TEST_F(DirectorySchemaTest, TablesRefuseWhatTheirRulesForbid) {
  const std::string attestation = std::string(kAttestationInsert);
  // Stops just before the digest value, so each use supplies the digest expression and the closing
  // parenthesis.
  const std::string revocation =
      "INSERT INTO fenralens.federation_revocations (revoking_key_id, revoked_at, effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash, admitted_at, revoked_key_sha256_ed25519_raw) VALUES "
      "('k-1', now(), now(), '{}', '\\x00', 's', 'k-1', now(), 'h', now(), ";
  // Stops before consensus_protocol; each use adds the protocol text, the row hash and the
  // admission time.
  const std::string community =
      "INSERT INTO fenralens.federation_communities (community_key_id, community_name, members, "
      "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('c', 'n', '[]', "
      "now(), ";
  // An empty `sqlstate` means that the statement must succeed.
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::string> sqlstate;
  };
  // 23503 is PostgreSQL's foreign key violation and 23514 its check violation. The scrub-key
  // reference is tested at COMMIT: k-3 may name k-4 before that row exists, while k-2 fails
  // because k-nobody never arrives. Several cases come in pairs that differ in one thing, so the
  // accepted one shows that the rest of the statement is valid: an empty signature fails by
  // default and passes with tier 'local', and a digest of 64 lower-case digits passes while 63
  // digits or upper case fail.
  const std::vector<Case> cases = {
      {"a scrub key that names no row fails at commit",
       "BEGIN; " + key_insert("k-2", "k-nobody") + "; COMMIT", "23503"},
      {"a key signed by a key inserted later in the same transaction",
       "BEGIN; " + key_insert("k-3", "k-4") + "; " + key_insert("k-4", "k-4") + "; COMMIT",
       std::nullopt},
      {"an algorithm other than hybrid",
       "UPDATE fenralens.federation_keys SET algorithm = 'ed25519'", "23514"},
      {"an unknown consent role", "UPDATE fenralens.federation_keys SET consent_role = 'boss'",
       "23514"},
      {"an accord holder without evidence",
       "UPDATE fenralens.federation_keys SET identity_type = 'accord_holder'", "23514"},
      {"a registry grant without domains",
       "UPDATE fenralens.federation_keys SET trust_relationship = 'registry'", "23514"},
      {"a grant by the key to itself", "UPDATE fenralens.federation_keys SET trusted_by = key_id",
       "23514"},
      {"an unsigned federation-tier attestation",
       attestation + ") VALUES ('k-1', 'x', 'scores', now(), '{}', '\\x00', '', 'k-1', now(), "
                     "'h', now())",
       "23514"},
      {"an unsigned local-tier attestation",
       attestation + ", tier) VALUES ('k-1', 'x', 'scores', now(), '{}', '\\x00', '', 'k-1', "
                     "now(), 'h', now(), 'local')",
       std::nullopt},
      {"an attestation by an unknown key",
       attestation + ") VALUES ('k-9', 'x', 'scores', now(), '{}', '\\x00', 's', 'k-1', now(), "
                     "'h', now())",
       "23503"},
      {"a cohort scope outside the seven",
       attestation + ", cohort_scope) VALUES ('k-1', 'x', 'scores', now(), '{}', '\\x00', 's', "
                     "'k-1', now(), 'h', now(), 'galaxy')",
       "23514"},
      {"a withdraws rule outside 1 to 5",
       attestation + ", withdraws_admission_rule) VALUES ('k-1', 'x', 'withdraws', now(), '{}', "
                     "'\\x00', 's', 'k-1', now(), 'h', now(), 6)",
       "23514"},
      {"subjects that are not an array",
       attestation + ", subject_key_ids) VALUES ('k-1', 'x', 'scores', now(), '{}', '\\x00', "
                     "'s', 'k-1', now(), 'h', now(), '{}')",
       "23514"},
      {"a revocation of a key not in the directory", revocation + "repeat('a', 64))", std::nullopt},
      {"a subject digest in upper case", revocation + "repeat('A', 64))", "23514"},
      {"a subject digest too short", revocation + "repeat('a', 63))", "23514"},
      {"a steward-escalating reverse quorum",
       community + "'reverse_quorum:2/9:86400+escalate:172800:3', 'h', now())", std::nullopt},
      {"a window that is not whole seconds", community + "'reverse_quorum:2/9:1h', 'h', now())",
       "23514"},
      {"a keyless family",
       "INSERT INTO fenralens.federation_families (family_key_id, family_name, founded_at, "
       "consensus_protocol, persist_row_hash, admitted_at) VALUES ('constitutional', 'n', now(), "
       "'anything', 'h', now())",
       std::nullopt},
      {"a peer trust class outside the four",
       "INSERT INTO fenralens.federation_peer_metadata (key_id, trust, persist_row_hash) VALUES "
       "('k-1', 'friendly', 'h')",
       "23514"},
      {"a removal from a group that has no row",
       "INSERT INTO fenralens.federation_family_membership_revocations (family_key_id, "
       "removed_identity_key_id, removed_at, effective_at, persist_row_hash, admitted_at) VALUES "
       "('f-none', 'k-1', now(), now(), 'h', now())",
       "23503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Accepted rows stay, so k-3 and k-4 are present for the later
    // UPDATE statements, which have no WHERE clause; a refused UPDATE changes no row.
    EXPECT_EQ(outcome(c.sql), c.sqlstate);
    // The result is ignored on purpose. With no transaction open PostgreSQL answers ROLLBACK with
    // a warning and not an error, so it can follow every case.
    outcome("ROLLBACK");  // leaves no transaction open after a failed one
  }
}

TEST_F(DirectorySchemaTest, EnvelopeColumnsAreComputedFromTheEnvelope) {
  // The envelope and the attestation id are parameters, so the JSON needs no SQL quoting, and
  // fixed ids let the rows be found again below.
  const std::string insert = std::string(kAttestationInsert) +
                             ", attestation_id) VALUES ('k-1', 'x', 'scores', now(), $1, "
                             "'\\x00', 's', 'k-1', now(), 'h', now(), $2)";
  // The envelope holds two possible targets, to show which one wins. Its dimension also has to
  // fall in the range queried below: ';' is the byte after ':', so from 'config:' up to but
  // excluding 'config;' lie exactly the strings that begin with 'config:'.
  db().exec(insert, {R"({"dimension":"config:Z","family_key_id":"f","community_id":"c"})", "a"});
  // Has no dimension, which must give NULL in that column, and names its target under the third
  // alias.
  db().exec(insert, {R"({"cohort_key_id":"k"})", "b"});
  // The ORDER BY fixes row 0 as "a" and row 1 as "b" for the checks by row number.
  const PgResult rows = db().exec(
      "SELECT attestation_id, dimension, cohort_target FROM fenralens.federation_attestations "
      "ORDER BY attestation_id");
  EXPECT_EQ(rows.opt_text(0, "dimension"), "config:Z");
  // community_id is taken before family_key_id, so the target is "c" and not "f".
  EXPECT_EQ(rows.opt_text(0, "cohort_target"), "c");  // the aliases in their order
  EXPECT_EQ(rows.opt_text(1, "dimension"), std::nullopt);
  EXPECT_EQ(rows.opt_text(1, "cohort_target"), "k");
  // A byte-order prefix range finds the dimension.
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.federation_attestations WHERE dimension "
                      "COLLATE \"C\" >= 'config:' AND dimension COLLATE \"C\" < 'config;'")
                .int64(0, 0),
            1);
  // An id given by nobody is a fresh UUID in text form.
  db().exec(std::string(kAttestationInsert) +
            ") VALUES ('k-1', 'x', 'scores', now(), '{}', '\\x00', 's', 'k-1', now(), 'h', now())");
  // The two ids given by hand are excluded, which leaves the row just inserted. bool_and over no
  // rows would be NULL, so the check also depends on that row being there.
  EXPECT_TRUE(db().exec("SELECT bool_and(attestation_id ~ '^[0-9a-f-]{36}$') FROM "
                        "fenralens.federation_attestations WHERE attestation_id NOT IN ('a', 'b')")
                  .boolean(0, 0));
  // A hard removal of a key takes its peer row along; a key that attests cannot be removed.
  db().exec_script(key_insert("k-peer", "k-peer"));
  db().exec(
      "INSERT INTO fenralens.federation_peer_metadata (key_id, persist_row_hash) VALUES "
      "('k-peer', 'h')");
  db().exec("DELETE FROM fenralens.federation_keys WHERE key_id = 'k-peer'");
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.federation_peer_metadata").int64(0, 0), 0);
  // The attestations inserted above still name k-1 as attester, so the foreign key refuses the
  // deletion; had k-1 issued nothing, this would not test that rule.
  EXPECT_EQ(outcome("DELETE FROM fenralens.federation_keys WHERE key_id = 'k-1'"), "23503");
  // Subject rows go with their attestation.
  db().exec(
      "INSERT INTO fenralens.attestation_subjects (subject_key_id, asserted_at, attestation_id, "
      "tier, cohort_scope) VALUES ('s', now(), 'a', 'federation', 'federation')");
  // Attestation "a" is the parent of the subject row inserted just before. The count of zero below
  // shows that the database removed the child without a statement for it.
  db().exec("DELETE FROM fenralens.federation_attestations WHERE attestation_id = 'a'");
  EXPECT_EQ(db().exec("SELECT count(*) FROM fenralens.attestation_subjects").int64(0, 0), 0);
}

}  // namespace
}  // namespace fenra::store::postgres
