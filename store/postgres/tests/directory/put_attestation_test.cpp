// Storing a signed attestation on the PostgreSQL directory, rows signed by real Ed25519 +
// ML-DSA-65 keys: an admitted row is stored exactly as the gate hands it over, with its subject
// rows and its wire index entry; a re-offer is already held and writes nothing; a different row
// under a held id is a conflict; a gate refusal stores nothing; concurrent writers of one id
// store it once; a connection killed inside the write transaction leaves nothing behind and the
// pool serves the next call.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/postgres/tests/directory_test_rows.hpp"

namespace fenra::store::postgres {
namespace {

namespace ct = federation::crossing::testing;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;
using Kind = records::FederationError::Kind;

// Everything the write can leave behind for one id, straight from the tables.
struct Stored {
  std::int64_t rows = 0;
  std::optional<base::Instant> admitted_at;
  std::vector<std::string> subjects;  // "subject tier dimension", by subject
  std::vector<std::string> wire_hashes;

  bool operator==(const Stored&) const = default;
};

class PostgresPutAttestation : public test::MigratedDirectoryTest {
 protected:
  PostgresPutAttestation()
      : MigratedDirectoryTest("fenra_put_attestation"), alice_("alice-key", 1), bob_("bob-key", 2) {
    // The gate measures clock skew from the real clock: rows are asserted now, to the second.
    now_ = base::Instant::now();
    now_.nanos = 0;
  }

  void seed() override {
    for (const ct::Signer* signer : {&alice_, &bob_}) insert_key(signer->record());
  }

  void insert_key(const records::KeyRecord& key) {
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

  // A federation-tier "scores" row by `signer` about bob, asserted `ahead` seconds from now, its
  // envelope carrying the signed instant, the typed-column mirror and the dimension,
  // hybrid-signed over its canonical bytes.
  Attestation signed_row(const ct::Signer& signer, const std::string& id,
                         std::optional<double> weight = std::nullopt,
                         std::int64_t ahead = 0) const {
    Attestation row;
    row.attestation_id = id;
    row.attesting_key_id = signer.key_id();
    row.attested_key_id = bob_.key_id();
    row.attestation_type = "scores";
    row.weight = weight;
    row.asserted_at = now_;
    row.asserted_at.seconds += ahead;
    row.subject_key_ids = {"alice-key"};
    row.scrub_key_id = signer.key_id();
    row.scrub_timestamp = now_;
    row.persist_row_hash = "caller-supplied";
    Object envelope;
    envelope.push_back("asserted_at", Value(base::format_rfc3339(row.asserted_at)));
    Object mirror;
    mirror.push_back("attestation_id", Value(row.attestation_id));
    mirror.push_back("attesting_key_id", Value(row.attesting_key_id));
    mirror.push_back("attestation_type", Value(row.attestation_type));
    mirror.push_back("attested_key_id", Value(row.attested_key_id));
    base::json::Array subjects;
    for (const std::string& subject : row.subject_key_ids) subjects.push_back(Value(subject));
    mirror.push_back("subject_key_ids", Value(std::move(subjects)));
    mirror.push_back("cohort_scope", Value(row.cohort_scope));
    if (weight) mirror.push_back("weight", Value(*weight));
    envelope.push_back("row", Value(std::move(mirror)));
    envelope.push_back("dimension", Value("trust:x:v1"));
    row.attestation_envelope = Value(std::move(envelope));
    row.original_content_hash = ct::canonical_hash(row.attestation_envelope);
    const ct::HybridSignature signature = signer.sign(row.attestation_envelope);
    row.scrub_signature_classical = signature.classical;
    row.scrub_signature_pqc = signature.pqc;
    return row;
  }

  // The row as the gate admits it: its row hash recomputed.
  static Attestation admitted(Attestation row) {
    row.persist_row_hash = codecs::attestation_row_hash(row);
    return row;
  }

  AttestationOutcome put(const Attestation& row) const {
    return dir_->put_attestation(records::SignedAttestation{row});
  }

  Stored stored(const std::string& id) const {
    Stored out;
    const PgResult row = sql_->exec(
        "SELECT admitted_at FROM fenralens.federation_attestations WHERE attestation_id = $1",
        {id});
    out.rows = row.rows();
    if (row.rows() == 1) out.admitted_at = row.instant(0, 0);
    const PgResult subjects = sql_->exec(
        "SELECT subject_key_id || ' ' || tier || ' ' || coalesce(dimension, '-') FROM "
        "fenralens.attestation_subjects WHERE attestation_id = $1 ORDER BY subject_key_id",
        {id});
    for (int i = 0; i < subjects.rows(); ++i) out.subjects.push_back(subjects.text(i, 0));
    const PgResult wire = sql_->exec(
        "SELECT content_hash FROM fenralens.signed_wire_index WHERE kind = 'Attestation' AND "
        "record_key = $1",
        {R"({"attestation_id":")" + id + R"("})"});
    for (int i = 0; i < wire.rows(); ++i) out.wire_hashes.push_back(wire.text(i, 0));
    return out;
  }

  // The content hash the wire index keeps for a stored row: its JSON form, hashed.
  static std::string wire_hash(const Attestation& row) {
    return base::hex_encode(crypto::sha256(ct::bytes_of(codecs::write_attestation(row))));
  }

  ct::Signer alice_, bob_;
  base::Instant now_;
};

TEST_F(PostgresPutAttestation, ASignedFederationRowIsStoredWithItsSubjectsAndWireEntry) {
  const Attestation row = signed_row(alice_, "a-1", 0.75);
  EXPECT_EQ(put(row), AttestationOutcome::Inserted);

  const std::optional<Attestation> read = dir_->get_attestation("a-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, admitted(row));
  EXPECT_NE(read->persist_row_hash, "caller-supplied");

  const Stored after = stored("a-1");
  EXPECT_EQ(after.rows, 1);
  // The attested key, then each subject, once each, at the row's tier and dimension.
  EXPECT_EQ(after.subjects, (std::vector<std::string>{"alice-key federation trust:x:v1",
                                                      "bob-key federation trust:x:v1"}));
  EXPECT_EQ(after.wire_hashes, std::vector<std::string>{wire_hash(*read)});
  // And listed among its attester's rows.
  EXPECT_EQ(dir_->list_attestations_by("alice-key"), std::vector<Attestation>{*read});
}

TEST_F(PostgresPutAttestation, AReOfferIsAlreadyHeldFromEveryOriginAndWritesNothing) {
  const Attestation row = signed_row(alice_, "a-1");
  ASSERT_EQ(put(row), AttestationOutcome::Inserted);
  const Stored first = stored("a-1");
  ASSERT_TRUE(first.admitted_at);

  const std::vector<federation::AttestationWriteOrigin> origins = {
      federation::write_origin::Direct{}, federation::write_origin::Authored{},
      federation::write_origin::Synced{"bob-key"}};
  for (const federation::AttestationWriteOrigin& origin : origins) {
    EXPECT_EQ(dir_->put_attestation_with_origin(records::SignedAttestation{row}, origin),
              AttestationOutcome::AlreadyHeld)
        << origin.index();
    // The caller's row hash is not what decides: the gate recomputes it.
    Attestation rehashed = row;
    rehashed.persist_row_hash = "another-caller-value";
    EXPECT_EQ(dir_->put_attestation_with_origin(records::SignedAttestation{rehashed}, origin),
              AttestationOutcome::AlreadyHeld)
        << origin.index();
  }
  EXPECT_EQ(stored("a-1"), first);
}

TEST_F(PostgresPutAttestation, ADifferentRowUnderAHeldIdIsAConflict) {
  const Attestation row = signed_row(alice_, "a-1", 0.5);
  ASSERT_EQ(put(row), AttestationOutcome::Inserted);
  const Stored first = stored("a-1");

  // Signed and valid on its own, but not the row the id holds.
  const Attestation other = signed_row(alice_, "a-1", 0.25);
  const records::FederationError error = test::refusal_of([&] { put(other); });
  EXPECT_EQ(error.kind(), Kind::Conflict);
  EXPECT_EQ(
      std::string(error.what()),
      "conflicts with existing row: attestation a-1 already exists with DIFFERENT content (stored "
      "persist_row_hash " +
          admitted(row).persist_row_hash + ", offered " + admitted(other).persist_row_hash +
          ") \u2014 a re-delivery of identical bytes is an idempotent no-op, but a "
          "differing row under an occupied id is refused (FenraPersist#771)");

  EXPECT_EQ(stored("a-1"), first);
  EXPECT_EQ(dir_->get_attestation("a-1"), admitted(row));
}

TEST_F(PostgresPutAttestation, AGateRefusalStoresNothing) {
  const ct::Signer stranger("carol-key", 3);  // never registered
  struct Case {
    const char* name;
    Attestation row;
    Kind kind;
    std::string text_part;
  };
  Attestation forged = signed_row(alice_, "forged");
  forged.scrub_signature_classical = signed_row(bob_, "forged").scrub_signature_classical;
  const std::vector<Case> cases = {
      {"unregistered attester", signed_row(stranger, "stranger"), Kind::InvalidArgument,
       "attesting_key_id carol-key does not exist in federation_keys"},
      {"signature by another key", forged, Kind::FederationTierUnverified, "forged"},
      {"asserted a day ahead", signed_row(alice_, "ahead", std::nullopt, 86400),
       Kind::InvalidArgument, "s ahead of now ("},
  };
  for (const Case& c : cases) {
    const records::FederationError error = test::refusal_of([&] { put(c.row); });
    EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
    EXPECT_NE(std::string(error.what()).find(c.text_part), std::string::npos)
        << c.name << ": " << error.what();
    EXPECT_EQ(stored(c.row.attestation_id), Stored{}) << c.name;
  }
  EXPECT_EQ(sql_->exec("SELECT count(*) FROM fenralens.attestation_subjects").int64(0, 0), 0);
}

TEST_F(PostgresPutAttestation, EightWritersOfOneIdStoreItOnce) {
  const Attestation row = signed_row(alice_, "a-1");
  std::vector<std::future<AttestationOutcome>> writers;
  for (int i = 0; i < 8; ++i) {
    writers.push_back(std::async(std::launch::async, [&] { return put(row); }));
  }
  int inserted = 0;
  int held = 0;
  for (std::future<AttestationOutcome>& writer : writers) {
    const AttestationOutcome outcome = writer.get();
    inserted += outcome == AttestationOutcome::Inserted;
    held += outcome == AttestationOutcome::AlreadyHeld;
  }
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(held, 7);
  const Stored after = stored("a-1");
  EXPECT_EQ(after.rows, 1);
  EXPECT_EQ(after.subjects.size(), 2u);
  EXPECT_EQ(after.wire_hashes.size(), 1u);
}

// The write is held inside its transaction, after the row insert, by a trigger on the subject
// rows that waits for an advisory lock this test holds; a second connection then terminates
// the writer's server process. Bounded: the wait for the blocked writer gives up after ten
// seconds, and the lock is released whatever happens.
TEST_F(PostgresPutAttestation, AConnectionTerminatedMidWriteFailsWithItsTextAndTheNextCallWorks) {
  constexpr std::int64_t kLock = 727001;
  sql_->exec_script(
      "CREATE FUNCTION fenralens.hold_subject_write() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN PERFORM pg_advisory_xact_lock(727001); RETURN NEW; END $$; "
      "CREATE TRIGGER hold_subject_write BEFORE INSERT ON fenralens.attestation_subjects FOR "
      "EACH ROW EXECUTE FUNCTION fenralens.hold_subject_write()");
  sql_->exec("SELECT pg_advisory_lock($1)", {kLock});

  const Attestation row = signed_row(alice_, "a-1");
  std::future<std::string> write = std::async(std::launch::async, [&] {
    try {
      put(row);
      return std::string("stored");
    } catch (const records::FederationError& error) {
      return std::string(error.what());
    }
  });

  std::optional<std::int64_t> writer_pid;
  test_support::eventually([&] {
    const PgResult waiting = sql_->exec(
        "SELECT pid::int8 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
        "objid = $1 AND database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database())",
        {kLock});
    if (waiting.rows() == 1) writer_pid = waiting.int64(0, 0);
    return writer_pid.has_value();
  });
  if (writer_pid) {
    EXPECT_TRUE(sql_->exec("SELECT pg_terminate_backend($1)", {*writer_pid}).boolean(0, 0));
  }
  sql_->exec("SELECT pg_advisory_unlock($1)", {kLock});
  ASSERT_TRUE(writer_pid) << "the write never reached its subject rows";

  const std::string failure = write.get();
  // libpq reports the server's own notice when it reads it before the socket closes, and the
  // closed socket otherwise.
  constexpr std::string_view kPrefix = "backend: put_attestation projection: ";
  EXPECT_TRUE(failure.starts_with(kPrefix)) << failure;
  EXPECT_TRUE(failure.find("terminating connection due to administrator command") !=
                  std::string::npos ||
              failure.substr(kPrefix.size()).starts_with("server closed the connection"))
      << failure;
  EXPECT_EQ(stored("a-1"), Stored{});

  sql_->exec_script("DROP TRIGGER hold_subject_write ON fenralens.attestation_subjects");
  EXPECT_EQ(put(row), AttestationOutcome::Inserted);
  EXPECT_EQ(stored("a-1").subjects.size(), 2u);
}

}  // namespace
}  // namespace fenra::store::postgres
