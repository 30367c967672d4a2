// Entering the mesh on the PostgreSQL directory: a local row crosses once, in one transaction
// with its subject projections, at a serve position after every other and with its wire index
// entry; a federation-tier row answers already-in-mesh without a write; a refusal, or a failed
// projection update, leaves the row local; of two concurrent crossings of one row exactly one
// wins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "store/postgres/tests/directory_test_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::store::postgres {
namespace {

namespace ct = federation::crossing::testing;
using records::FederationError;
using Kind = records::FederationError::Kind;

// What the tests read back of a row, straight from the tables.
struct StoredState {
  std::string tier;
  base::Instant admitted_at;
  std::string envelope;
  // One entry per projection row of the attestation, in subject_key_id order, so two snapshots of
  // the same rows compare equal.
  std::vector<std::string> subject_tiers;
  // A count and not a flag, so a missing entry (0) and a doubled one (2) both fail a check for 1.
  std::int64_t wire_entries = 0;

  // Comparing two snapshots is how the tests prove that nothing was written. Only the fields above
  // are covered: a change to a column that is not read here, such as additional_scrubs, would go
  // unnoticed.
  bool operator==(const StoredState&) const = default;
};

// Tests put rows in and read raw state through sql_, and run the crossing itself through dir_, so
// what a crossing stored is checked without relying on the directory's own reads.
class PostgresMeshEntry : public test::MigratedDirectoryTest {
 protected:
  PostgresMeshEntry()
      : MigratedDirectoryTest("fenra_mesh_entry"), actor_("k-actor", 1), node_("k-node", 2) {}

  // Stores the public keys of both signers. Each key row names itself as its scrubber, since $1
  // fills both key_id and scrub_key_id, and its content hash is a fixed single zero byte.
  void seed() override {
    for (const ct::Signer* signer : {&actor_, &node_}) {
      const records::KeyRecord key = signer->record();
      sql_->exec(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
          "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
          "registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) VALUES ($1, $2, $3, "
          "$4, $5, $6, $7, $8, '\\x00', $9, $1, $10, $11, now())",
          {key.key_id, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64, key.algorithm,
           key.identity_type, key.identity_ref, key.valid_from,
           base::json::write_compact(key.registration_envelope), key.scrub_signature_classical,
           key.scrub_timestamp, key.persist_row_hash});
    }
  }

  // Stores `row` at `tier` with one subject row per subject and for the attested key.
  void seed_row(const records::Attestation& row, const std::string& admitted_at,
                const std::string& tier = "local") {
    // Builds the JSON array by hand: no subjects gives "[]", one gives ["k-node"]. A size above 1
    // means an entry already follows the bracket, so a comma is due. Ids are not escaped and so
    // must not contain quotes or backslashes.
    std::string subjects = "[";
    for (const std::string& subject : row.subject_key_ids) {
      subjects += (subjects.size() > 1 ? ",\"" : "\"") + subject + "\"";
    }
    subjects += "]";
    // The tier and admitted_at come from the arguments, not from the row, which lets a test place
    // a row in either tier and at any serve position. The row hash is stored as the row carries
    // it.
    sql_->exec(
        "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
        "scrub_timestamp, persist_row_hash, subject_key_ids, cohort_scope, tier, "
        "additional_scrubs, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
        "$12, $13, $14, $15, '[]', $16)",
        {row.attestation_id, row.attesting_key_id, row.attested_key_id, row.attestation_type,
         row.asserted_at, base::json::write_compact(row.attestation_envelope),
         PgParam::bytes(base::hex_decode(row.original_content_hash)), row.scrub_signature_classical,
         row.scrub_signature_pqc, row.scrub_key_id, row.scrub_timestamp, row.persist_row_hash,
         subjects, row.cohort_scope, tier, base::parse_rfc3339(admitted_at)});
    // The attested key gets a projection row besides the listed subjects. If it is also listed as
    // a subject, ON CONFLICT DO NOTHING skips the repeat.
    std::vector<std::string> subject_keys = row.subject_key_ids;
    subject_keys.push_back(row.attested_key_id);
    for (const std::string& subject : subject_keys) {
      sql_->exec(
          "INSERT INTO fenralens.attestation_subjects (subject_key_id, dimension, asserted_at, "
          "attestation_id, tier, cohort_scope) VALUES ($1, 'trace:sample:v1', $2, $3, $4, $5) "
          "ON CONFLICT DO NOTHING",
          {subject, row.asserted_at, row.attestation_id, tier, row.cohort_scope});
    }
  }

  StoredState state(const std::string& id) {
    StoredState out;
    const PgResult row = sql_->exec(
        "SELECT tier, admitted_at, attestation_envelope FROM fenralens.federation_attestations "
        "WHERE attestation_id = $1",
        {id});
    // An unknown id gives a default StoredState, with an empty tier and no wire entries, and not
    // an error.
    if (row.rows() == 0) return out;
    out.tier = row.text(0, "tier");
    out.admitted_at = row.instant(0, "admitted_at");
    out.envelope = row.text(0, "attestation_envelope");
    const PgResult subjects = sql_->exec(
        "SELECT tier FROM fenralens.attestation_subjects WHERE attestation_id = $1 ORDER BY "
        "subject_key_id",
        {id});
    for (int i = 0; i < subjects.rows(); ++i) out.subject_tiers.push_back(subjects.text(i, 0));
    // The index is searched by a small JSON key, which for a-1 reads {"attestation_id":"a-1"}. The
    // text has to match the form the crossing writes, or the count stays 0.
    out.wire_entries = sql_->exec(
                               "SELECT count(*) FROM fenralens.signed_wire_index WHERE kind = "
                               "'Attestation' AND record_key = $1",
                               {R"({"attestation_id":")" + id + R"("})"})
                           .int64(0, 0);
    return out;
  }

  // Naming k-node as a subject gives the row two projection rows once seeded, one for k-node and
  // one for the attested key, so a crossing that moved only one of them would show.
  records::Attestation subject_row(const std::string& id) {
    records::Attestation row = ct::local_row(actor_, id);
    row.subject_key_ids = {"k-node"};
    return row;
  }

  ct::Signer actor_, node_;
};

// The co-scrub time as an instant. The tests hand it over as "02.5Z" and read it back as
// "02.500Z"; both are this same moment.
const base::Instant kCosigned = base::parse_rfc3339("2026-03-01T10:00:02.5Z");

TEST_F(PostgresMeshEntry, ALocalRowCrossesWithItsProjectionsAndWireEntry) {
  const records::Attestation row = subject_row("a-1");
  seed_row(row, "2026-03-01T10:00:00Z");
  // Another row holds a serve position far ahead of the clock: the crossed row goes after it.
  seed_row(ct::local_row(node_, "ahead"), "2999-01-01T00:00:00Z", "federation");

  const records::MeshCrossingOutcome outcome = dir_->enter_mesh(
      "a-1", ct::truthful(row), node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02.5Z"));

  const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
  ASSERT_NE(crossed, nullptr) << records::debug_text(outcome);
  EXPECT_EQ(crossed->attestation_id, "a-1");
  // The custody reports the co-scrub time with three fractional digits, whatever form the caller
  // used: "02.5Z" comes back as "02.500Z".
  EXPECT_EQ(crossed->custody,
            records::CrossingCustody(
                records::crossing_custody::ActorSignedNodeCoScrubbed{"2026-03-01T10:00:02.500Z"}));

  const StoredState stored = state("a-1");
  EXPECT_EQ(stored.tier, "federation");
  // The serve position is one microsecond past the highest one present, not the current time. With
  // the other row at 2999-01-01T00:00:00Z, this row lands at 00:00:00.000001Z.
  EXPECT_EQ(stored.admitted_at, base::parse_rfc3339("2999-01-01T00:00:00.000001Z"));
  // Compared as parsed JSON, so spacing in the stored text does not matter.
  EXPECT_EQ(base::json::parse(stored.envelope), row.attestation_envelope);
  EXPECT_EQ(stored.subject_tiers, (std::vector<std::string>{"federation", "federation"}));
  EXPECT_EQ(stored.wire_entries, 1);

  const std::optional<records::Attestation> read = dir_->get_attestation("a-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tier, "federation");
  // The promotion time is the co-scrub's own time, while admitted_at holds the serve position; the
  // two are independent.
  EXPECT_EQ(read->promoted_at, kCosigned);
  EXPECT_EQ(read->pqc_completed_at, kCosigned);
  // The actor's signature stays in the main scrub column. The node's co-scrub is added beside it
  // in additional_scrubs and does not replace it.
  EXPECT_EQ(read->scrub_signature_classical, row.scrub_signature_classical);
  ASSERT_EQ(read->additional_scrubs.size(), 1u);
  EXPECT_EQ(read->additional_scrubs[0].scrub_key_id, "k-node");
  EXPECT_EQ(read->additional_scrubs[0].cosigned_at, "2026-03-01T10:00:02.500Z");
  EXPECT_EQ(read->original_content_hash, row.original_content_hash);
  // Hashing the row as read back must give the stored hash, so a crossing that changed a hashed
  // field without refreshing the hash would fail here.
  EXPECT_EQ(read->persist_row_hash, codecs::attestation_row_hash(*read));
}

TEST_F(PostgresMeshEntry, AnActorSignedRowCrossesUnderTheActorsSignature) {
  const records::Attestation row = ct::local_row(actor_, "a-1", ct::default_envelope(), false);
  seed_row(row, "2026-03-01T10:00:00Z");
  // Six fractional digits are the finest a PostgreSQL timestamp keeps, so the equality checks
  // below also show that no precision is lost on the way.
  const base::Instant signed_at = base::parse_rfc3339("2026-03-01T10:00:03.123456Z");

  const records::MeshCrossingOutcome outcome = dir_->enter_mesh(
      "a-1", ct::truthful(row), actor_.actor_signed(row.attestation_envelope, signed_at));
  ASSERT_TRUE(std::holds_alternative<records::MeshCrossing>(outcome));
  EXPECT_EQ(std::get<records::MeshCrossing>(outcome).custody,
            records::CrossingCustody(records::crossing_custody::ActorSigned{}));

  // This row lists no subjects, so its only projection row is the one for the attested key.
  EXPECT_EQ(state("a-1").subject_tiers, std::vector<std::string>{"federation"});
  const std::optional<records::Attestation> read = dir_->get_attestation("a-1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->scrub_signature_classical.empty());
  EXPECT_TRUE(read->scrub_signature_pqc.has_value());
  // The signing time serves as both the scrub timestamp and the promotion time.
  EXPECT_EQ(read->scrub_timestamp, signed_at);
  EXPECT_EQ(read->promoted_at, signed_at);
  EXPECT_EQ(read->persist_row_hash, codecs::attestation_row_hash(*read));
}

TEST_F(PostgresMeshEntry, AFederationRowIsAlreadyInMeshAndNothingIsWritten) {
  const records::Attestation row = subject_row("a-1");
  seed_row(row, "2026-03-01T10:00:00Z");
  const records::NodeCoScrub custody =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02.5Z");
  ASSERT_TRUE(std::holds_alternative<records::MeshCrossing>(
      dir_->enter_mesh("a-1", ct::truthful(row), custody)));
  // Taken after the first crossing. It includes admitted_at, so a repeat that merely moved the row
  // to a new serve position would be caught.
  const StoredState after_first = state("a-1");

  // Again, and with a description that would be refused: the same answer, no write at all.
  records::ContextualIntegrity wrong = ct::truthful(row);
  // The row was made with the actor's signer, so k-node is the wrong sender. Getting AlreadyInMesh
  // even so shows that the tier decides the answer before the description can cause a refusal.
  wrong.sender = "k-node";
  for (const records::ContextualIntegrity& description : {ct::truthful(row), wrong}) {
    EXPECT_EQ(dir_->enter_mesh("a-1", description, custody),
              records::MeshCrossingOutcome(records::mesh_crossing_outcome::AlreadyInMesh{"a-1"}));
    EXPECT_EQ(state("a-1"), after_first);
  }
}

TEST_F(PostgresMeshEntry, ARefusedOrFailedCrossingLeavesTheRowLocal) {
  const records::Attestation row = subject_row("a-1");
  seed_row(row, "2026-03-01T10:00:00Z");
  const StoredState before = state("a-1");
  records::ContextualIntegrity misdescribed = ct::truthful(row);
  misdescribed.recipient_see = records::audience::Species{};
  const records::NodeCoScrub good =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z");
  records::NodeCoScrub forged = good;
  // The actor signs the same envelope, and the rest of the co-scrub stays the node's. The
  // signature is thus well formed but made with another key, and fails only when checked against
  // the node's.
  forged.scrub_signature_classical = actor_.sign(row.attestation_envelope).classical;

  struct Case {
    const char* name;
    records::ContextualIntegrity description;
    records::TierPromotionCustody custody;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"misdescribed audience", misdescribed, good, Kind::ContextualIntegrityMismatch},
      {"forged co-scrub", ct::truthful(row), forged, Kind::FederationTierUnverified},
  };
  // The cases share one seeded row. That works because each refusal must leave it as it was, which
  // the snapshot comparison confirms before the next case runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        ct::error_of([&] { dir_->enter_mesh("a-1", c.description, c.custody); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_EQ(state("a-1"), before);
  }

  // A projection update that fails takes the row update back with it.
  sql_->exec_script(
      "CREATE FUNCTION fenralens.refuse_subject_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'projection refused'; END $$; "
      "CREATE TRIGGER refuse_subject_update BEFORE UPDATE ON fenralens.attestation_subjects FOR "
      "EACH ROW EXECUTE FUNCTION fenralens.refuse_subject_update();");
  // The description and co-scrub are both valid here, so the trigger alone makes the crossing
  // fail. The trigger stays in place afterwards, so any further crossing in this test would fail
  // too.
  const FederationError error =
      ct::error_of([&] { dir_->enter_mesh("a-1", ct::truthful(row), good); });
  EXPECT_EQ(error.kind(), Kind::Backend);
  // The detail names the step that failed and then carries the database's own message, here the
  // text raised by the trigger.
  EXPECT_TRUE(error.detail().starts_with("enter_mesh projection: ")) << error.what();
  EXPECT_NE(error.detail().find("projection refused"), std::string::npos) << error.what();
  EXPECT_EQ(state("a-1"), before);
}

// A third connection holds the row locked: both crossings read it as local and check it, then
// both updates wait; once released, the first flips the row and the second matches nothing.
TEST_F(PostgresMeshEntry, OfTwoCrossingsOfOneRowExactlyOneWins) {
  const records::Attestation row = ct::local_row(actor_, "a-1");
  seed_row(row, "2026-03-01T10:00:00Z");
  const records::NodeCoScrub custody =
      node_.co_scrub(row.attestation_envelope, "2026-03-01T10:00:02Z");

  // The lock is taken on the test's own connection. In PostgreSQL a plain SELECT does not wait for
  // a row lock but an UPDATE does, so both crossings get past their read and stop at the write.
  sql_->exec("BEGIN");
  sql_->exec(
      "SELECT 1 FROM fenralens.federation_attestations WHERE attestation_id = 'a-1' FOR UPDATE");
  // Turns success and refusal alike into text, so both results can be collected and compared
  // without knowing which thread wins. Other exception types still surface through get().
  auto cross = [&] {
    try {
      return std::string(records::debug_text(dir_->enter_mesh("a-1", ct::truthful(row), custody)));
    } catch (const FederationError& error) {
      return std::string(error.what());
    }
  };
  // The async policy is needed: a deferred task would not start until get(), and wait_for would
  // then report deferred instead of timeout.
  std::future<std::string> first = std::async(std::launch::async, cross);
  std::future<std::string> second = std::async(std::launch::async, cross);
  // Neither can finish while the lock is held.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  // Has to come before the get() calls, which would otherwise wait forever on crossings blocked by
  // this lock.
  sql_->exec("COMMIT");
  std::vector<std::string> results{first.get(), second.get()};
  // Either thread may win, so the order is made fixed by sorting: an upper-case C sorts before a
  // lower-case c, which puts "Crossed(" first and "conflicts" second.
  std::sort(results.begin(), results.end());
  EXPECT_TRUE(results[0].starts_with("Crossed(")) << results[0];
  EXPECT_EQ(results[1],
            "conflicts with existing row: federation_attestations row a-1 was concurrently "
            "promoted");
  const StoredState stored = state("a-1");
  EXPECT_EQ(stored.tier, "federation");
  EXPECT_EQ(stored.subject_tiers, std::vector<std::string>{"federation"});
  // The losing crossing must add no second wire entry.
  EXPECT_EQ(stored.wire_entries, 1);
}

}  // namespace
}  // namespace fenra::store::postgres
