// Post-quantum completion on the SQLite directory: an attach stores the signature once, with a
// fresh completion time, a recomputed row hash and (keys, attestations) a serve position after
// every other, and refreshes the signed wire index; every refusal leaves the row as it was; a
// key's attached ML-DSA-65 key must be bound by its envelope and verify; the pending batches list
// exactly the rows still waiting, oldest first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "sql/signed_row_reads.hpp"
#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using records::FederationError;

// Sixty-four hex characters, the length of a SHA-256 digest in text form. insert_revocation puts
// it in revoked_key_sha256_ed25519_raw, and no test here compares it with a real key.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The span borrows the text and copies nothing, so the string behind it must outlive the call that
// reads it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_hex(std::string_view text) {
  return base::hex_encode(crypto::sha256(bytes_of(text)));
}

// A self-registered pending key whose envelope binds `mldsa` (when `bind_mldsa`), with the
// post-quantum half that completes it.
struct PendingKey {
  // The row as it is seeded. pending_key leaves the post-quantum half out of it, so a test that
  // wants a completed row has to copy the two strings below into the record itself.
  records::KeyRecord record;
  std::string mldsa_pubkey;
  // Base64 of the ML-DSA-65 signature over the canonical envelope followed by the classical
  // signature, so it fits this record only.
  std::string pqc_signature;
};

// The steps depend on each other: the public keys go into the envelope, the canonical envelope is
// hashed and signed, the classical signature becomes part of the post-quantum message, and the row
// hash is taken last from the filled record. A field changed earlier in the chain makes everything
// after it stale.
PendingKey pending_key(const std::string& key_id, bool bind_mldsa = true) {
  std::array<std::uint8_t, 32> seed{};
  // The seed depends only on the id's length and last character, so a given id gets the same keys
  // in every run. For k-forged it is 8 * 7 + 100 = 156 and for k-other 7 * 7 + 114 = 163, which
  // gives those two different keys. Ids with equal sums share their keys, so check the sum before
  // adding an id that must differ from another.
  seed.fill(static_cast<std::uint8_t>(key_id.size() * 7 + key_id.back()));
  const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  // Flipping bits of the first byte gives the ML-DSA pair a seed of its own: for k-pq, 141 (0x8d)
  // becomes 0xd7. It has to come after the Ed25519 pair is made from the unchanged seed.
  seed[0] ^= 0x5a;
  const crypto::MlDsa65KeyPair ml = crypto::mldsa65_keypair_from_seed(seed);

  PendingKey key;
  key.mldsa_pubkey = base::base64_encode(ml.verifying_key());
  records::KeyRecord& r = key.record;
  // Assigning the whole record overwrites every field, so the changes below must follow it.
  // Because r refers to key.record, they land in the returned value.
  r = key_test::key_record(key_id);
  r.pubkey_ed25519_base64 = base::base64_encode(ed.public_key());
  json::Object envelope;
  envelope.set("identity_type", json::Value(r.identity_type));
  envelope.set("key_id", json::Value(key_id));
  envelope.set("pubkey_ed25519_base64", json::Value(r.pubkey_ed25519_base64));
  // Without this member the envelope is still correctly signed but says nothing about the ML-DSA
  // key, which is the one difference the k-unbound case relies on.
  if (bind_mldsa) envelope.set("pubkey_ml_dsa_65_base64", json::Value(key.mldsa_pubkey));
  r.registration_envelope = json::Value(std::move(envelope));
  // The hash and both signatures are taken over these canonical bytes. JCS sorts the member names,
  // so the order of the set calls above does not matter.
  const std::string canonical = json::jcs_canonical_bytes(r.registration_envelope);
  r.original_content_hash = sha256_hex(canonical);
  const crypto::Ed25519Signature classical = ed.sign(bytes_of(canonical));
  r.scrub_signature_classical = base::base64_encode(classical);
  // The signed message is the canonical envelope followed by the raw signature bytes, not their
  // base64 text. Signing the envelope alone would make the hybrid verification refuse the row.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  key.pqc_signature =
      base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound));
  r.persist_row_hash = codecs::key_record_row_hash(r);
  return key;
}

// Writes a revocation directly in SQL, without going through the directory. The revoked_at text
// also serves as effective_at and scrub_timestamp, while admitted_at is fixed so a test can see
// whether an attach moved it. The row hash is the plain word 'hash', so a later match with the
// computed hash proves that the attach rewrote it. The post-quantum signature and completion time
// are not set, which leaves the row pending.
void insert_revocation(Connection& db, const std::string& id, const std::string& revoked_at,
                       const std::string& envelope = R"({"revocation_id":"r"})") {
  static constexpr std::uint8_t kHash[] = {0x0a, 0xff};
  db.prepare_uncached(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
        "revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw) VALUES (?1, 'k-b', 'k-a', ?2, ?2, ?3, ?4, 'sig', 'k-a', "
        "?2, 'hash', '2026-02-01T00:00:00+00:00', ?5)")
      .bind(1, id)
      .bind(2, revoked_at)
      .bind(3, envelope)
      .bind_blob(4, kHash)
      .bind(5, kDigest)
      .run();
}

// Runs the call and returns the FederationError it throws; any other exception passes through and
// fails the test. If nothing is thrown, the failure is recorded but not fatal, and a placeholder
// Backend error lets the caller's checks continue. A caller expecting the Backend kind still
// fails, because of the recorded failure.
FederationError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no FederationError";
  return FederationError::backend("none");
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr cuts the count to what is there, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Adds raw reads on the writer connection to the attestation fixture, so tests can check columns
// and index entries that the directory's own records do not show.
class PqcCompletionTest : public attestation_test::AttestationStoreTest {
 protected:
  // One column of a row as stored (NULL: none), where a test must see the disk.
  std::optional<std::string> column(std::string_view table, std::string_view key_column,
                                    std::string_view key, std::string_view column_name) {
    // The return type is spelled out because std::nullopt and the column value would otherwise
    // deduce different types. A missing row and a NULL column both come back as none, so a caller
    // that must tell them apart needs a second check.
    return on_writer([&](Connection& db) -> std::optional<std::string> {
      // Table and column names cannot be bound as parameters, so they are joined into the text and
      // must be fixed names from the test. Only the key is bound.
      Statement s =
          db.prepare_uncached("SELECT " + std::string(column_name) + " FROM " + std::string(table) +
                              " WHERE " + std::string(key_column) + " = ?1");
      s.bind(1, key);
      if (!s.step()) return std::nullopt;
      return s.column_optional_text(0);
    });
  }
  std::optional<std::string> greatest(std::string_view sql) {
    return on_writer([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      // The result of step is not checked because an aggregate without GROUP BY yields one row
      // even on an empty table, where MAX is NULL and this returns none. A query that can yield no
      // row does not belong here.
      s.step();
      return s.column_optional_text(0);
    });
  }
  // The content hash indexed for (kind, record key); none when no entry.
  std::optional<std::string> indexed_hash(std::string_view kind, std::string_view record_key) {
    return on_writer([&](Connection& db) -> std::optional<std::string> {
      Statement s = db.prepare_uncached(
          "SELECT content_hash FROM signed_wire_index WHERE kind = ?1 AND record_key = ?2");
      // The record key is matched as exact text, a compact JSON object such as {"key_id":"k-pq"},
      // so extra white space in the argument would find nothing.
      s.bind(1, kind).bind(2, record_key);
      if (!s.step()) return std::nullopt;
      return s.column_text(0);
    });
  }
  // Counts entries of every kind, so a zero shows that no attach in the test indexed anything.
  std::int64_t index_rows() {
    return on_writer([](Connection& db) {
      Statement s = db.prepare_uncached("SELECT COUNT(*) FROM signed_wire_index");
      s.step();
      return s.column_int64(0);
    });
  }
};

// ---- Keys ----

TEST_F(PqcCompletionTest, KeyAttachStoresTheProvenKeyMovesTheRowForwardAndIndexesIt) {
  PendingKey key = pending_key("k-pq");
  // A key already in the pending row is replaced by the one the envelope binds.
  key.record.pubkey_ml_dsa_65_base64 = "stale-key";
  key_test::seed(*backend_, key.record, {.admitted_at = "2026-01-01T00:00:00+00:00"});
  // This row sits far ahead of the clock. A new position taken from the current time alone would
  // sort before it, and a reader already past 2099 would never see the completed key.
  key_test::seed(*backend_, key_test::key_record("k-late"),
                 {.admitted_at = "2099-01-01T00:00:00+00:00"});

  directory_->attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);

  // Read back once and used for all the checks below, so the row hash and the index hash are
  // computed from what was really stored, completion time included.
  const std::optional<records::KeyRecord> stored = directory_->lookup_public_key("k-pq");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pubkey_ml_dsa_65_base64, key.mldsa_pubkey);
  EXPECT_EQ(stored->scrub_signature_pqc, key.pqc_signature);
  ASSERT_TRUE(stored->pqc_completed_at.has_value());
  EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(*stored));
  // Served again after every position in the table, the far-future one included.
  const std::optional<std::string> mutated_at =
      column("federation_keys", "key_id", "k-pq", "mutated_at");
  ASSERT_TRUE(mutated_at.has_value());
  // The expected position is derived from the greatest one in the table, not from the clock: the
  // same second as k-late, with 1000 instead of 0 in the second part of the instant.
  EXPECT_EQ(*mutated_at, key_row_instant_text(base::Instant{
                             base::parse_rfc3339("2099-01-01T00:00:00Z").seconds, 1000}));
  // The cursor stands exactly on k-late and the feed returns only what follows it. The limit of 5
  // leaves room for more, so a page of one shows that nothing else moved.
  const auto page = directory_->list_signed_key_records_since(
      records::FeedPosition{base::parse_rfc3339("2099-01-01T00:00:00Z"), "k-late"}, 5);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].record.key_id, "k-pq");

  // The index must hold the hash of the completed record's wire bytes. Hashing the record before
  // the signature and completion time were set would give another value.
  EXPECT_EQ(indexed_hash("Key", R"({"key_id":"k-pq"})"),
            sha256_hex(codecs::write_signed_key_record({*stored})));

  // Complete now: a second attach is refused before anything is read further.
  const FederationError again = error_of(
      [&] { directory_->attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature); });
  EXPECT_EQ(again.kind(), FederationError::Kind::Conflict);
  EXPECT_STREQ(again.what(),
               "conflicts with existing row: federation_keys row k-pq is already PQC-complete");
}

// Each case reads the row and its mutated_at, tries the attach and reads both again. The cases
// cover a missing row, a completed row, a key the envelope does not bind, a signature that does
// not verify, and an update that finds nothing pending.
TEST_F(PqcCompletionTest, KeyAttachRefusalsLeaveTheRowUnchanged) {
  const PendingKey unbound = pending_key("k-unbound", /*bind_mldsa=*/false);
  const PendingKey forged = pending_key("k-forged");
  const PendingKey other = pending_key("k-other");
  PendingKey done = pending_key("k-done");
  // Key, signature and completion time are all set, so this row is stopped by the first
  // completeness check and not by the guarded update that stops k-half.
  done.record.pubkey_ml_dsa_65_base64 = done.mldsa_pubkey;
  done.record.scrub_signature_pqc = done.pqc_signature;
  done.record.pqc_completed_at = base::parse_rfc3339("2026-01-05T00:00:00Z");
  // Complete by its completion time only: it passes every check, but the guarded update finds
  // no pending row.
  PendingKey half = pending_key("k-half");
  half.record.pqc_completed_at = base::parse_rfc3339("2026-01-05T00:00:00Z");
  // The element type is named because the pointers mix const and non-const keys, which a bare
  // braced list could not deduce. k-other is not seeded: it only lends its key and signature to
  // the k-forged cases.
  for (const PendingKey* key : std::vector<const PendingKey*>{&unbound, &forged, &done, &half}) {
    key_test::seed(*backend_, key->record, {.admitted_at = "2026-01-01T00:00:00+00:00"});
  }

  // Follows the key id in the message and ends where the verifier's own reason begins, so the test
  // does not depend on that reason's wording.
  constexpr std::string_view kUnproven =
      ": the row does not verify with the attached ML-DSA-65 key and signature \u2014 an attached "
      "PUBLIC KEY that nothing proves possession of is a permanent takeover of this identity's "
      "PQC leg (FENRAPersist#657): scrub-signature verification failed: ";
  struct Case {
    // The row to attach to. The key and signature beside it may belong to another identity, which
    // is how the mismatched cases are built.
    std::string key_id;
    std::string mldsa_pubkey;
    std::string signature;
    FederationError::Kind kind;
    std::string text_prefix;
  };
  // k-unbound brings its own key and a signature that matches its envelope, so only the missing
  // binding can refuse it. The second k-forged case brings the bound key, so it passes the binding
  // check and fails at verification.
  const std::vector<Case> cases = {
      {"k-none", unbound.mldsa_pubkey, unbound.pqc_signature,
       FederationError::Kind::InvalidArgument,
       "invalid argument: federation_keys row k-none does not exist"},
      {"k-unbound", unbound.mldsa_pubkey, unbound.pqc_signature,
       FederationError::Kind::SignatureInvalid,
       "scrub-signature verification failed: attach_key_pqc_signature refused for k-unbound: "},
      // Another identity's key and signature: not the key the envelope binds.
      {"k-forged", other.mldsa_pubkey, other.pqc_signature, FederationError::Kind::SignatureInvalid,
       "scrub-signature verification failed: attach_key_pqc_signature refused for k-forged: "},
      // The bound key with a signature by another key: the hybrid verification refuses.
      {"k-forged", forged.mldsa_pubkey, other.pqc_signature,
       FederationError::Kind::SignatureInvalid,
       "scrub-signature verification failed: attach_key_pqc_signature refused for k-forged" +
           std::string(kUnproven)},
      {"k-done", done.mldsa_pubkey, done.pqc_signature, FederationError::Kind::Conflict,
       "conflicts with existing row: federation_keys row k-done is already PQC-complete"},
      {"k-half", half.mldsa_pubkey, half.pqc_signature, FederationError::Kind::Conflict,
       "conflicts with existing row: federation_keys row was concurrently completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id + " / " + c.text_prefix);
    // For k-none both reads give none before and after, so the same comparison also proves that a
    // refused attach creates no row.
    const auto before = directory_->lookup_public_key(c.key_id);
    const auto mutated_before = column("federation_keys", "key_id", c.key_id, "mutated_at");
    const FederationError error = error_of(
        [&] { directory_->attach_key_pqc_signature(c.key_id, c.mldsa_pubkey, c.signature); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_TRUE(starts_with(error.what(), c.text_prefix)) << error.what();
    EXPECT_EQ(directory_->lookup_public_key(c.key_id), before);
    EXPECT_EQ(column("federation_keys", "key_id", c.key_id, "mutated_at"), mutated_before);
  }
  // The binding refusal is the envelope check's own text, not the verification's.
  const FederationError unbound_error = error_of([&] {
    directory_->attach_key_pqc_signature("k-unbound", unbound.mldsa_pubkey, unbound.pqc_signature);
  });
  EXPECT_EQ(std::string(unbound_error.what()).find("FENRAPersist#657"), std::string::npos);
  EXPECT_EQ(index_rows(), 0);
}

// ---- Attestations and revocations ----

TEST_F(PqcCompletionTest, AttestationAttachCompletesEitherTierAndServesOnlyTheFederationOne) {
  // Rows from this helper are complete unless pqc_completed_at is cleared, so att-other needs no
  // attach. Its far-future asserted_at makes it the greatest position in the table.
  seed_rows({
      {.id = "att-local", .tier = "local", .pqc_completed_at = std::nullopt},
      {.id = "att-fed", .pqc_completed_at = std::nullopt},
      {.id = "att-other", .asserted_at = "2099-01-01T00:00:00+00:00"},
  });
  // A row's position is the first of the three times that is not NULL. The maximum is taken before
  // the loop because each attach raises it.
  const auto greatest_before = greatest(
      "SELECT MAX(COALESCE(admitted_at, promoted_at, asserted_at)) FROM federation_attestations");

  for (const char* id : {"att-local", "att-fed"}) {
    SCOPED_TRACE(id);
    // Plain text such as pq-att-local is stored as the signature here, so these rows need no real
    // key pair, unlike the key tests.
    directory_->attach_attestation_pqc_signature(id, std::string("pq-") + id);
    const std::optional<records::Attestation> row = directory_->get_attestation(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->scrub_signature_pqc, std::string("pq-") + id);
    EXPECT_TRUE(row->pqc_completed_at.has_value());
    EXPECT_EQ(row->persist_row_hash, codecs::attestation_row_hash(*row));
    const auto admitted_at = column("federation_attestations", "attestation_id", id, "admitted_at");
    // This compares optional texts, and none sorts below any value, so it also proves that
    // admitted_at was set. Timestamps in one format sort as text in time order.
    EXPECT_GT(admitted_at, greatest_before);
  }
  EXPECT_EQ(directory_->get_attestation("att-local")->tier, "local");

  // Only the federation-tier row is indexed (a local row is never served), under its wire bytes.
  EXPECT_EQ(indexed_hash("Attestation", R"({"attestation_id":"att-local"})"), std::nullopt);
  EXPECT_EQ(indexed_hash("Attestation", R"({"attestation_id":"att-fed"})"),
            sha256_hex(codecs::write_attestation(*directory_->get_attestation("att-fed"))));

  // The completed federation row reaches the feed again after the far-future one.
  const auto page = directory_->list_attestations_since(
      records::FeedPosition{base::parse_rfc3339("2099-01-01T00:00:00Z"), "att-other"}, 5);
  // att-local also got a position past 2099, yet only one row comes back: the feed leaves local
  // rows out whatever their position.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].attestation.attestation_id, "att-fed");
}

// Completing a revocation changes the signature, the completion time and the row hash, but unlike
// a key or an attestation it is neither moved to a new position nor indexed.
TEST_F(PqcCompletionTest, RevocationAttachKeepsItsPositionAndTheIndex) {
  on_writer([](Connection& db) { insert_revocation(db, "rev-1", "2026-01-01T00:00:00+00:00"); });
  directory_->attach_revocation_pqc_signature("rev-1", "pq-rev");

  const std::optional<records::Revocation> row =
      on_writer([](Connection& db) { return select_revocation_by_id(db, "rev-1"); });
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->scrub_signature_pqc, "pq-rev");
  EXPECT_TRUE(row->pqc_completed_at.has_value());
  EXPECT_EQ(row->persist_row_hash, codecs::revocation_row_hash(*row));
  // This is the fixed admitted_at that insert_revocation writes. A changed value would mean the
  // attach had moved the row.
  EXPECT_EQ(column("federation_revocations", "revocation_id", "rev-1", "admitted_at"),
            "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(index_rows(), 0);
}

TEST_F(PqcCompletionTest, AttestationAndRevocationRefusals) {
  seed_rows({{.id = "att-done", .pqc_completed_at = std::nullopt},
             // Completed by its time only: the guarded update matches nothing.
             {.id = "att-half"}});
  directory_->attach_attestation_pqc_signature("att-done", "pq-first");
  // The two revocations stop at different points. rev-done gets a completion time but no
  // signature, so it passes the first check and the guarded update matches nothing; rev-whole is
  // completed by a real attach and is refused by the first check.
  on_writer([](Connection& db) {
    insert_revocation(db, "rev-done", "2026-01-01T00:00:00+00:00");
    db.execute_batch(
        "UPDATE federation_revocations SET pqc_completed_at = '2026-01-02T00:00:00+00:00' WHERE "
        "revocation_id = 'rev-done'");
    insert_revocation(db, "rev-whole", "2026-01-01T00:00:00+00:00");
  });
  directory_->attach_revocation_pqc_signature("rev-whole", "pq-first");

  struct Case {
    std::function<void()> call;
    FederationError::Kind kind;
    // The whole message, not a prefix: the wording is what separates an already complete row from
    // one that the guarded update failed to match, since both are conflicts.
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { directory_->attach_attestation_pqc_signature("att-none", "pq"); },
       FederationError::Kind::InvalidArgument,
       "invalid argument: federation_attestations row att-none does not exist"},
      {[&] { directory_->attach_attestation_pqc_signature("att-done", "pq-second"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_attestations row att-done is already "
       "PQC-complete"},
      {[&] { directory_->attach_attestation_pqc_signature("att-half", "pq"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_attestations row was concurrently completed"},
      {[&] { directory_->attach_revocation_pqc_signature("rev-none", "pq"); },
       FederationError::Kind::InvalidArgument,
       "invalid argument: federation_revocations row rev-none does not exist"},
      {[&] { directory_->attach_revocation_pqc_signature("rev-whole", "pq-second"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_revocations row rev-whole is already "
       "PQC-complete"},
      {[&] { directory_->attach_revocation_pqc_signature("rev-done", "pq"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_revocations row was concurrently completed"},
  };
  for (const Case& c : cases) {
    const FederationError error = error_of(c.call);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(error.what(), c.text);
  }
  // The first signatures stand.
  EXPECT_EQ(directory_->get_attestation("att-done")->scrub_signature_pqc, "pq-first");
  EXPECT_EQ(column("federation_revocations", "revocation_id", "rev-whole", "scrub_signature_pqc"),
            "pq-first");
  // Still none: the update that matched no row must not have written the refused signature either.
  EXPECT_EQ(column("federation_revocations", "revocation_id", "rev-done", "scrub_signature_pqc"),
            std::nullopt);
}

TEST_F(PqcCompletionTest, DatabaseFailuresAreWordedByStep) {
  // With the table gone, the first statement of each call fails. The tests compare only the prefix
  // naming the step, as the rest of the text comes from the database.
  on_writer([](Connection& db) { db.execute_batch("DROP TABLE federation_revocations"); });
  struct Case {
    std::function<void()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[&] { directory_->attach_revocation_pqc_signature("rev-1", "pq"); },
       "backend: attach lookup: "},
      {[&] { directory_->list_hybrid_pending_revocations(5); },
       "backend: list_hybrid_pending_revocations: "},
  };
  for (const Case& c : cases) {
    const FederationError error = error_of(c.call);
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_TRUE(starts_with(error.what(), c.prefix)) << error.what();
  }
}

// Two sweeps attach to the same pending rows at once: each row is completed exactly once and
// the loser of every race gets a conflict, never a second write.
TEST(PqcCompletionRace, EachRowIsCompletedOnceWhateverTheRace) {
  const fs::path dir = test_support::make_temp_folder("fenra-pqc-");
  base::log::Capture quiet;
  auto backend = open("sqlite:///" + (dir / "pqc.db").string(), false);
  auto directory = SqliteDirectory::create(backend);
  constexpr int kRows = 40;
  backend->run_writer_task([](Connection& db) {
    for (const char* key : {"k-a", "k-b"}) key_test::insert_key_row(db, key_test::key_record(key));
    for (int i = 0; i < kRows; ++i) {
      attestation_test::insert_row(
          db, {.id = "att-" + std::to_string(i), .pqc_completed_at = std::nullopt});
    }
  });

  // Two sweeps over 40 rows make 80 attempts, and each adds to exactly one counter: 40 completed,
  // 40 conflicts and no other error. They are atomic because both threads add to them.
  std::atomic<int> completed{0};
  std::atomic<int> conflicts{0};
  std::atomic<int> other{0};
  auto sweep = [&](const std::string& signature) {
    for (int i = 0; i < kRows; ++i) {
      // The try block is inside the loop so that losing one row does not end the sweep. An
      // exception of another type would leave the thread function and terminate the process.
      try {
        directory->attach_attestation_pqc_signature("att-" + std::to_string(i), signature);
        ++completed;
      } catch (const FederationError& error) {
        (error.kind() == FederationError::Kind::Conflict ? conflicts : other)++;
      }
    }
  };
  std::thread first(sweep, "pq-first");
  std::thread second(sweep, "pq-second");
  // Both joins must come before the counters and rows are read, and before the locals that sweep
  // captures by reference go away.
  first.join();
  second.join();

  EXPECT_EQ(completed.load(), kRows);
  EXPECT_EQ(conflicts.load(), kRows);
  EXPECT_EQ(other.load(), 0);
  for (int i = 0; i < kRows; ++i) {
    const auto row = directory->get_attestation("att-" + std::to_string(i));
    // Either sweep may have won a given row, so the test asks only that a signature is present. A
    // hash computed for the loser's signature would fail the next check.
    ASSERT_TRUE(row && row->scrub_signature_pqc);
    // The stored hash is the one computed for the signature that was stored.
    EXPECT_EQ(row->persist_row_hash, codecs::attestation_row_hash(*row));
  }
  // The directory and backend are released before the folder is deleted, since the database file
  // lives in it.
  directory.reset();
  backend.reset();
  // With an error code, a failed removal is ignored instead of throwing out of the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// ---- Pending batches ----

std::vector<std::string> ids_of(const std::vector<records::HybridPendingRow>& rows) {
  // The order of the rows is kept, so comparing the ids checks the sorting as well as the
  // selection.
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST_F(PqcCompletionTest, PendingBatchesListWaitingRowsOldestFirstWithinTheLimit) {
  // The fixture's keys k-a, k-b and k-c are pending too; spread apart so that no two share a
  // valid_from (equal texts come in no fixed order).
  on_writer([](Connection& db) {
    // k-a keeps the valid_from it was seeded with, which has to stay before 2026-01-03 for the
    // expected order of keys to hold.
    db.execute_batch(
        "UPDATE federation_keys SET valid_from = '2026-01-03T00:00:00+00:00' WHERE key_id = "
        "'k-b'; UPDATE federation_keys SET valid_from = '2026-01-04T00:00:00+00:00' WHERE key_id "
        "= 'k-c'");
  });
  records::KeyRecord old_key = key_test::key_record("k-old");
  old_key.valid_from = base::parse_rfc3339("2025-01-01T00:00:00Z");
  // k-done is older than every other key but complete. If the pending filter failed, it would come
  // first and break even the batch of one.
  records::KeyRecord done_key = key_test::key_record("k-done");
  done_key.valid_from = base::parse_rfc3339("2024-01-01T00:00:00Z");
  done_key.pqc_completed_at = base::parse_rfc3339("2024-02-01T00:00:00Z");
  key_test::seed(*backend_, old_key);
  key_test::seed(*backend_, done_key);
  // The newer att-2 is inserted before the older att-local, so insertion order would give the
  // wrong answer. att-local also shows that a local row waits for its signature like any other,
  // and att-done is left out although it is the oldest.
  seed_rows({
      {.id = "att-2", .asserted_at = "2026-01-02T00:00:00+00:00", .pqc_completed_at = std::nullopt},
      {.id = "att-local",
       .asserted_at = "2026-01-01T00:00:00+00:00",
       .tier = "local",
       .pqc_completed_at = std::nullopt},
      {.id = "att-done", .asserted_at = "2025-01-01T00:00:00+00:00"},
  });
  on_writer([](Connection& db) {
    // The spaces in this envelope differ from the compact form on purpose: they let the check at
    // the end show that the batch returns parsed JSON and not the stored text.
    insert_revocation(db, "rev-2", "2026-01-02T00:00:00+00:00", R"({ "revocation_id" : "rev-2" })");
    insert_revocation(db, "rev-1", "2026-01-01T00:00:00+00:00");
    insert_revocation(db, "rev-done", "2025-01-01T00:00:00+00:00");
    db.execute_batch(
        "UPDATE federation_revocations SET pqc_completed_at = '2025-01-02T00:00:00+00:00' WHERE "
        "revocation_id = 'rev-done'");
  });

  using List = std::vector<records::HybridPendingRow> (SqliteDirectory::*)(std::int64_t) const;
  struct Case {
    const char* name;
    List list;
    std::vector<std::string> all;
  };
  const std::vector<Case> cases = {
      {"keys", &SqliteDirectory::list_hybrid_pending_keys, {"k-old", "k-a", "k-b", "k-c"}},
      {"attestations", &SqliteDirectory::list_hybrid_pending_attestations, {"att-local", "att-2"}},
      {"revocations", &SqliteDirectory::list_hybrid_pending_revocations, {"rev-1", "rev-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of -1 means no limit, 1 gives the oldest row alone and 0 gives an empty batch, not
    // an error.
    EXPECT_EQ(ids_of(((*directory_).*c.list)(-1)), c.all);
    EXPECT_EQ(ids_of(((*directory_).*c.list)(1)), std::vector<std::string>{c.all.front()});
    EXPECT_TRUE(((*directory_).*c.list)(0).empty());
  }

  // What the signer needs, with the envelope parsed (stored white space gone).
  const auto revocations = directory_->list_hybrid_pending_revocations(5);
  ASSERT_EQ(revocations.size(), 2u);
  // The second entry is rev-2, since rev-1 has the earlier revoked_at.
  EXPECT_EQ(revocations[1].envelope, json::parse(R"({"revocation_id":"rev-2"})"));
  EXPECT_EQ(revocations[1].scrub_signature_classical, "sig");
  // A batch of one holds k-old, so its envelope can be compared with the record seeded above.
  EXPECT_EQ(directory_->list_hybrid_pending_keys(1)[0].envelope, old_key.registration_envelope);
}

// (The attestation table indexes its envelope's JSON, so SQLite itself refuses such a row.)
TEST_F(PqcCompletionTest, AnEnvelopeThatIsNotJsonFailsTheWholeBatch) {
  // One row in each table gets text that does not parse, while k-a and k-b stay readable. The
  // calls must throw rather than skip the bad row and return the others.
  on_writer([](Connection& db) {
    insert_revocation(db, "rev-bad", "2026-01-01T00:00:00+00:00", "[1,");
    db.execute_batch(
        "UPDATE federation_keys SET registration_envelope = 'nope' WHERE key_id = 'k-c'");
  });
  struct Case {
    std::function<void()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[&] { directory_->list_hybrid_pending_keys(-1); },
       "backend: registration_envelope decode: "},
      {[&] { directory_->list_hybrid_pending_revocations(-1); },
       "backend: revocation_envelope decode: "},
  };
  for (const Case& c : cases) {
    const FederationError error = error_of(c.call);
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_TRUE(starts_with(error.what(), c.prefix)) << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
