// The post-quantum completion of hybrid-pending rows on the three directory backends: the
// pending batches list exactly the rows still waiting, oldest first; an attach stores the
// signature once with a completion instant and a recomputed row hash; a key's attached ML-DSA-65
// key must verify; every refusal leaves the row as it was.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using records::FederationError;

// The SQL seeds store this text while the memory seed stores its parsed form. The listing test
// therefore compares parsed JSON, so a backend may hand the envelope back with different spacing.
constexpr std::string_view kEnvelope = R"({"dimension":"d"})";
constexpr std::string_view kRevocationEnvelope = R"({"revocation_id":"rev-1"})";
// 64 hex digits, the length of a SHA-256 digest in hex. The seeds store it as the revoked key's
// digest, and revocations_for_subject later finds the revocation by the same text.
const std::string kDigest(64, 'c');

// The span views the caller's text without copying it, so the text must outlive the span. Callers
// pass named strings, not temporaries.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An attestation of k-a stored with only its classical half.
records::Attestation pending_attestation(const std::string& id, const std::string& asserted_at) {
  // Only the memory store keeps this record as built. The SQLite and PostgreSQL seeds read just
  // the id and asserted_at from it and repeat the other values as SQL literals, so a value changed
  // here must be changed in both statements too.
  records::Attestation row;
  row.attestation_id = id;
  row.attesting_key_id = "k-a";
  row.attested_key_id = "k-b";
  row.attestation_type = "scores";
  row.weight = 0.5;
  row.asserted_at = at(asserted_at);
  row.attestation_envelope = json::parse(kEnvelope);
  // The record holds the hash as hex text, while the SQL seeds write the bytes it stands for:
  // "ab01" here is the two bytes X'ab01' there.
  row.original_content_hash = "ab01";
  row.scrub_signature_classical = "c2ln";
  row.scrub_key_id = "k-a";
  row.scrub_timestamp = row.asserted_at;
  // An attach has to replace this text. The test recomputes the row hash after completion, so a
  // backend that kept "h" would fail.
  row.persist_row_hash = "h";
  return row;
}

// Leaves scrub_signature_pqc and pqc_completed_at unset, which is what makes the row pending. The
// SQL seeds take only revoked_at from this record and spell out the rest, so the two forms have to
// be kept in step.
records::Revocation pending_revocation() {
  records::Revocation row;
  row.revocation_id = "rev-1";
  row.revoked_key_id = "k-b";
  row.revoked_key_sha256_ed25519_raw = kDigest;
  row.revoking_key_id = "k-a";
  row.revoked_at = at("2026-01-03T00:00:00Z");
  row.effective_at = row.revoked_at;
  row.revocation_envelope = json::parse(kRevocationEnvelope);
  row.original_content_hash = "0aff";
  row.scrub_signature_classical = "c2ln";
  row.scrub_key_id = "k-a";
  row.scrub_timestamp = row.revoked_at;
  row.persist_row_hash = "h";
  return row;
}

// No backend carries a write of a pending attestation or revocation: each store places them.
void seed_pending(MemoryStore& store, const std::vector<records::Attestation>& rows,
                  const records::Revocation& revocation) {
  // Pushes the rows straight into the backend's state, past the directory's own writes, in the
  // order the caller gave them. The listing therefore has to do its own ordering.
  store.backend->with_state([&](memory::MemoryState& state) {
    for (const auto& row : rows) state.attestations.push_back(row);
    state.revocations.push_back(revocation);
  });
}

// The SQLite form inserts on the backend's writer task. The post-quantum columns are left out of
// both statements, so the rows wait for completion.
void seed_pending(SqliteStore& store, const std::vector<records::Attestation>& rows,
                  const records::Revocation& revocation) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    for (const auto& row : rows) {
      // ?2 is used three times, for asserted_at, scrub_timestamp and admitted_at, so the three
      // instants of a row are equal. The instant is bound as RFC 3339 text.
      db.prepare_uncached(
            "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
            "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, subject_key_ids, cohort_scope, tier, additional_scrubs, "
            "admitted_at) VALUES (?1, 'k-a', 'k-b', 'scores', 0.5, ?2, ?3, X'ab01', 'c2ln', "
            "'k-a', ?2, 'h', '[]', 'federation', 'federation', '[]', ?2)")
          .bind(1, row.attestation_id)
          .bind(2, base::format_rfc3339(row.asserted_at))
          .bind(3, kEnvelope)
          .run();
    }
    // ?1 fills four columns: revoked_at, effective_at, scrub_timestamp and admitted_at. ?3 is the
    // digest that the lookup by subject needs.
    db.prepare_uncached(
          "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
          "revoked_at, effective_at, revocation_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
          "admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('rev-1', 'k-b', 'k-a', ?1, ?1, "
          "?2, X'0aff', 'c2ln', 'k-a', ?1, 'h', ?1, ?3)")
        .bind(1, base::format_rfc3339(revocation.revoked_at))
        .bind(2, kRevocationEnvelope)
        .bind(3, kDigest)
        .run();
  });
}

// The PostgreSQL form writes over a connection to the scratch database instead of going through
// the backend. Its tables are named with their schema, which the SQLite statements do not use.
void seed_pending(PostgresStore& store, const std::vector<records::Attestation>& rows,
                  const records::Revocation& revocation) {
  postgres::PgConnection db = store.scratch->connect();
  for (const auto& row : rows) {
    // The doubled backslash reaches the server as '\xab01', PostgreSQL's hex input form for bytes,
    // and gives the same two bytes as X'ab01' in SQLite. The columns that only the SQLite
    // statement names are left to the table.
    db.exec(
        "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, admitted_at) VALUES ($1, 'k-a', 'k-b', 'scores', 0.5, $2, $3, "
        "'\\xab01', 'c2ln', 'k-a', $2, 'h', $2)",
        {row.attestation_id, row.asserted_at, std::string(kEnvelope)});
  }
  db.exec(
      "INSERT INTO fenralens.federation_revocations (revocation_id, revoked_key_id, "
      "revoking_key_id, revoked_at, effective_at, revocation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
      "revoked_key_sha256_ed25519_raw) VALUES ('rev-1', 'k-b', 'k-a', $1, $1, $2, '\\x0aff', "
      "'c2ln', 'k-a', $1, 'h', $1, $3)",
      {revocation.revoked_at, std::string(kRevocationEnvelope), kDigest});
}

// Keeps the order of the listing, so comparing the result with a list of ids checks the order as
// well as the membership.
std::vector<std::string> ids(const std::vector<records::HybridPendingRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// A self-registered key with only its Ed25519 half, whose envelope binds the ML-DSA-65 key
// that completes it, and that key's bound signature.
struct PendingKey {
  // Carries the classical signature but neither the ML-DSA-65 key nor its signature. Those are
  // kept beside it so that a test can offer them in a later attach.
  records::KeyRecord record;
  std::string mldsa_pubkey;
  // Base64 of a signature over the canonical envelope bytes followed by the raw classical
  // signature, so it proves nothing for another envelope or another classical half.
  std::string pqc_signature;
};

// Builds both key pairs from one byte, so a test gets the same identity on each run and different
// seed bytes give unrelated identities. The envelope is finished first, then hashed and signed
// classically, and the ML-DSA-65 signature comes last because it covers the classical one.
PendingKey pending_key(const std::string& key_id, std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  // Gives the second key pair a different seed from the first. For seed_byte 7 the Ed25519 seed is
  // 32 bytes of 0x07, and the ML-DSA-65 seed starts with 0x07 ^ 0x5a = 0x5d and continues with
  // 0x07.
  seed[0] ^= 0x5a;
  const crypto::MlDsa65KeyPair ml = crypto::mldsa65_keypair_from_seed(seed);
  PendingKey key;
  key.mldsa_pubkey = base::base64_encode(ml.verifying_key());
  records::KeyRecord& r = key.record;
  // Assigns the whole record, so it must come before the fields set below or it would overwrite
  // them.
  r = admissible(key_id);
  r.pubkey_ed25519_base64 = base::base64_encode(ed.public_key());
  json::Object envelope;
  envelope.set("identity_type", json::Value(r.identity_type));
  envelope.set("key_id", json::Value(key_id));
  envelope.set("pubkey_ed25519_base64", json::Value(r.pubkey_ed25519_base64));
  // The envelope names the ML-DSA-65 key while the record's own field for it stays unset. This is
  // the binding that lets an attach tell the right key from another identity's.
  envelope.set("pubkey_ml_dsa_65_base64", json::Value(key.mldsa_pubkey));
  r.registration_envelope = json::Value(std::move(envelope));
  // The content hash and both signatures are taken over these bytes, so the envelope may not
  // change after this point. Canonical JSON sorts the member names, so the order of the set calls
  // does not matter.
  const std::string canonical = json::jcs_canonical_bytes(r.registration_envelope);
  r.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  const crypto::Ed25519Signature classical = ed.sign(bytes_of(canonical));
  r.scrub_signature_classical = base::base64_encode(classical);
  // The signature is appended as raw bytes, not as the base64 text stored in the record. Signing
  // over the base64 form would give a signature that does not verify.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  key.pqc_signature =
      base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound));
  return key;
}

template <typename Store>
class PqcCompletionOnBackends : public DirectoryOnBackends<Store> {};
// A store type in this list needs its own seed_pending and carry_pqc_half overloads, since the
// tests choose them by the type of store_.
TYPED_TEST_SUITE(PqcCompletionOnBackends, AllBackends);

TYPED_TEST(PqcCompletionOnBackends, AttestationsAndRevocationsAreListedAndCompletedOnce) {
  const auto& dir = this->dir();
  put(dir, admissible("k-a"));
  // The newer row is seeded first. A listing in insertion order would give att-2, att-1 and fail
  // the comparison below.
  seed_pending(this->store_,
               {pending_attestation("att-2", "2026-01-02T00:00:00Z"),
                pending_attestation("att-1", "2026-01-01T00:00:00Z")},
               pending_revocation());

  const auto listed = dir.list_hybrid_pending_attestations(10);
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"att-1", "att-2"}));
  EXPECT_EQ(listed[0].envelope, json::parse(kEnvelope));
  EXPECT_EQ(listed[0].scrub_signature_classical, "c2ln");
  // The limit applies after the ordering, so a batch of one holds the oldest row and not merely
  // the first one stored.
  EXPECT_EQ(ids(dir.list_hybrid_pending_attestations(1)), std::vector<std::string>{"att-1"});
  // A negative limit reads every pending row.
  EXPECT_EQ(ids(dir.list_hybrid_pending_attestations(-1)).size(), 2u);
  const auto revocations = dir.list_hybrid_pending_revocations(10);
  EXPECT_EQ(ids(revocations), std::vector<std::string>{"rev-1"});
  EXPECT_EQ(revocations[0].envelope, json::parse(kRevocationEnvelope));

  // "pq-1" is no real signature. Unlike the attach of a key, the attach of an attestation does not
  // verify what it is given, so the text comes back unchanged.
  dir.attach_attestation_pqc_signature("att-1", "pq-1");
  const records::Attestation completed = *dir.get_attestation("att-1");
  EXPECT_EQ(completed.scrub_signature_pqc, "pq-1");
  ASSERT_TRUE(completed.pqc_completed_at);
  // The record passed in already carries its persist_row_hash, so the comparison holds only if the
  // hash does not depend on that field.
  EXPECT_EQ(completed.persist_row_hash, codecs::attestation_row_hash(completed));
  EXPECT_EQ(ids(dir.list_hybrid_pending_attestations(10)), std::vector<std::string>{"att-2"});

  dir.attach_revocation_pqc_signature("rev-1", "pq-r");
  EXPECT_TRUE(dir.list_hybrid_pending_revocations(10).empty());

  struct Refusal {
    std::function<void()> call;
    FederationError::Kind kind;
    std::string text;
  };
  // The first two entries rely on the attaches above having completed their rows, and the last two
  // name ids that were never seeded. The lambdas hold dir by reference and run only in the loop
  // below. The wording for an absent row comes from the shared rule, so the test checks that the
  // backends use that rule.
  const std::vector<Refusal> refusals = {
      {[&] { dir.attach_attestation_pqc_signature("att-1", "pq-again"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_attestations row att-1 is already PQC-complete"},
      {[&] { dir.attach_revocation_pqc_signature("rev-1", "pq-again"); },
       FederationError::Kind::Conflict,
       "conflicts with existing row: federation_revocations row rev-1 is already PQC-complete"},
      {[&] { dir.attach_attestation_pqc_signature("att-9", "pq"); },
       federation::rules::row_does_not_exist("federation_attestations", "att-9").kind(),
       federation::rules::row_does_not_exist("federation_attestations", "att-9").what()},
      {[&] { dir.attach_revocation_pqc_signature("rev-9", "pq"); },
       federation::rules::row_does_not_exist("federation_revocations", "rev-9").kind(),
       federation::rules::row_does_not_exist("federation_revocations", "rev-9").what()},
  };
  for (const Refusal& r : refusals) {
    const FederationError error = refusal_of(r.call);
    EXPECT_EQ(error.kind(), r.kind);
    // Compares the whole message, so a prefix or suffix added by one backend fails here.
    EXPECT_EQ(std::string(error.what()), r.text);
  }
  // The refused second attach left the first signature in place.
  EXPECT_EQ(dir.get_attestation("att-1")->scrub_signature_pqc, "pq-1");
}

TYPED_TEST(PqcCompletionOnBackends, AKeyTakesOnlyTheMlDsaKeyItsEnvelopeBindsAndThatVerifies) {
  const auto& dir = this->dir();
  const PendingKey key = pending_key("k-pq", 7);
  // Never stored. It only lends a genuine key and signature that belong to a different envelope,
  // so the refusals below are not caused by malformed input.
  const PendingKey other = pending_key("k-other", 9);
  put(dir, key.record);
  const auto pending = dir.list_hybrid_pending_keys(10);
  ASSERT_EQ(ids(pending), std::vector<std::string>{"k-pq"});
  EXPECT_EQ(pending[0].scrub_signature_classical, key.record.scrub_signature_classical);

  // Another identity's key and signature: the envelope does not bind that key.
  const FederationError refused = refusal_of(
      [&] { dir.attach_key_pqc_signature("k-pq", other.mldsa_pubkey, other.pqc_signature); });
  EXPECT_EQ(refused.kind(), FederationError::Kind::SignatureInvalid);
  EXPECT_TRUE(std::string(refused.what()).find("attach_key_pqc_signature refused for k-pq: ") !=
              std::string::npos)
      << refused.what();
  // The bound key with a signature that is not its own: the row does not verify.
  const FederationError forged = refusal_of(
      [&] { dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, other.pqc_signature); });
  EXPECT_EQ(forged.kind(), FederationError::Kind::SignatureInvalid);
  // Checked after both refusals: had either one written part of the row, the key would have left
  // the pending list.
  EXPECT_EQ(ids(dir.list_hybrid_pending_keys(10)), std::vector<std::string>{"k-pq"});

  dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);
  const records::KeyRecord stored = *dir.lookup_public_key("k-pq");
  EXPECT_EQ(stored.pubkey_ml_dsa_65_base64, key.mldsa_pubkey);
  EXPECT_EQ(stored.scrub_signature_pqc, key.pqc_signature);
  ASSERT_TRUE(stored.pqc_completed_at);
  // Recomputed from the row as read back, so the hash has to cover the values that were really
  // stored, including the completion instant the backend chose.
  EXPECT_EQ(stored.persist_row_hash, codecs::key_record_row_hash(stored));
  EXPECT_TRUE(dir.list_hybrid_pending_keys(10).empty());
  // The key and signature offered again are the valid ones, so the answer must be Conflict and not
  // SignatureInvalid. Repeating a successful attach is not treated as a success.
  EXPECT_EQ(refusal_of([&] {
              dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);
            }).kind(),
            FederationError::Kind::Conflict);
}

// A peer's row that came with both halves but without a completion instant (the wire form
// carries `pqc_completed_at` only when present): its ML-DSA-65 half is given.
void carry_pqc_half(MemoryStore& store, const std::string& signature) {
  // Touches each stored attestation and revocation without a filter and leaves pqc_completed_at
  // unset, which gives a row with a signature but no instant.
  store.backend->with_state([&](memory::MemoryState& state) {
    for (auto& row : state.attestations) row.scrub_signature_pqc = signature;
    for (auto& row : state.revocations) row.scrub_signature_pqc = signature;
  });
}
void carry_pqc_half(SqliteStore& store, const std::string& signature) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    // The update has no WHERE clause and so marks each row of both tables; the test seeds one in
    // each. A table name cannot be a bound parameter, so it is joined into the text, while the
    // signature is bound.
    for (const char* table : {"federation_attestations", "federation_revocations"}) {
      db.prepare_uncached("UPDATE " + std::string(table) + " SET scrub_signature_pqc = ?1")
          .bind(1, signature)
          .run();
    }
  });
}
void carry_pqc_half(PostgresStore& store, const std::string& signature) {
  postgres::PgConnection db = store.scratch->connect();
  for (const char* table : {"federation_attestations", "federation_revocations"}) {
    db.exec("UPDATE fenralens." + std::string(table) + " SET scrub_signature_pqc = $1",
            {signature});
  }
}

// A row whose ML-DSA-65 half is present is not pending: neither listed for completion nor
// completed again, so no completer can put this node's signature over the signer's own.
TYPED_TEST(PqcCompletionOnBackends, ARowCarryingItsMlDsaHalfIsNeitherListedNorOverwritten) {
  const auto& dir = this->dir();
  put(dir, admissible("k-a"));
  seed_pending(this->store_, {pending_attestation("att-1", "2026-01-01T00:00:00Z")},
               pending_revocation());
  // Has to follow the seeding, because the updates reach only rows that already exist.
  carry_pqc_half(this->store_, "peer-pq");
  // The completion instant is still absent, so a listing that looked only at that column would
  // wrongly return both rows.
  EXPECT_TRUE(dir.list_hybrid_pending_attestations(10).empty());
  EXPECT_TRUE(dir.list_hybrid_pending_revocations(10).empty());

  const std::vector<std::pair<std::function<void()>, std::string>> attaches = {
      {[&] { dir.attach_attestation_pqc_signature("att-1", "own-pq"); },
       "federation_attestations row att-1 is already PQC-complete"},
      {[&] { dir.attach_revocation_pqc_signature("rev-1", "own-pq"); },
       "federation_revocations row rev-1 is already PQC-complete"},
  };
  for (const auto& [attach, text] : attaches) {
    const FederationError error = refusal_of(attach);
    EXPECT_EQ(error.kind(), FederationError::Kind::Conflict) << error.what();
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
  }
  const records::Attestation attestation = *dir.get_attestation("att-1");
  EXPECT_EQ(attestation.scrub_signature_pqc, "peer-pq");
  // The refused attach must not stamp the instant either. A row with "peer-pq" and a fresh instant
  // would mean that half of the update went through.
  EXPECT_EQ(attestation.pqc_completed_at, std::nullopt);
  // The revocation is read back through the digest of the revoked key, which is why the seeds
  // store kDigest with it.
  const std::vector<records::Revocation> revocations = dir.revocations_for_subject(kDigest);
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].scrub_signature_pqc, "peer-pq");
  EXPECT_EQ(revocations[0].pqc_completed_at, std::nullopt);
}

// A completion instant stamped on the key row while its ML-DSA-65 key stays absent: the row
// is not complete, yet the guarded update no longer matches it.
void stamp_completion_only(MemoryStore& store, const std::string& key_id) {
  // The key must have been put before. Here at() throws for an unknown id, whereas the SQL forms
  // would simply match no row and change nothing.
  store.backend->with_state([&](memory::MemoryState& state) {
    state.key_records.at(key_id).pqc_completed_at = at("2026-01-05T00:00:00Z");
  });
}
void stamp_completion_only(SqliteStore& store, const std::string& key_id) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    db.prepare_uncached(
          "UPDATE federation_keys SET pqc_completed_at = '2026-01-05T00:00:00Z' WHERE key_id = ?1")
        .bind(1, key_id)
        .run();
  });
}
void stamp_completion_only(PostgresStore& store, const std::string& key_id) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_keys SET pqc_completed_at = '2026-01-05T00:00:00Z' WHERE "
      "key_id = $1",
      {key_id});
}

// Adds readers of the key feed and the wire index to the common fixture, so a test can record
// positions and hashes before an attach and compare them afterwards.
template <typename Store>
class KeyCompletionOnBackends : public DirectoryOnBackends<Store> {
 protected:
  // The serve position of every key row the key feed serves.
  std::map<std::string, base::Instant> positions() const {
    std::map<std::string, base::Instant> out;
    // No start position and a limit of 100 read the feed from its beginning in one call. A test
    // that stored more keys than that would see only part of them.
    for (const records::ServedKeyRecord& served :
         this->dir().list_signed_key_records_since(std::nullopt, 100)) {
      out[served.record.key_id] = served.admitted_at;
    }
    return out;
  }
  // The content hash of the key row's signed wire bytes as it is stored now.
  std::string wire_hash(const std::string& key_id) const {
    // Built from the row as it stands at the moment of the call, so the same key gives a different
    // hash before and after completion. The key must exist, because the lookup is dereferenced
    // without a test.
    const std::string wire =
        codecs::write_signed_key_record({*this->dir().lookup_public_key(key_id)});
    return base::hex_encode(crypto::sha256(bytes_of(wire)));
  }
  std::vector<std::string> key_wire_hashes() const {
    return this->dir().list_wire_hashes_since("Key", std::nullopt, 100);
  }
  // Matches a part of the message, so a caller may give only the stable portion and leave out a
  // trailing reason that varies.
  static void expect_refused(const FederationError& error, FederationError::Kind kind,
                             const std::string& text) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
  }
};
using KeyCompletionBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(KeyCompletionOnBackends, KeyCompletionBackends);

// The refusals that leave the row as it was: no row, a valid signature under another key (the
// takeover text), and a completed row offered its own key and signature again.
TYPED_TEST(KeyCompletionOnBackends, RefusalsLeaveTheRowPendingOrAsCompleted) {
  const auto& dir = this->dir();
  const PendingKey key = pending_key("k-pq", 7);
  const PendingKey other = pending_key("k-other", 9);
  put(dir, key.record);
  // The full record is kept, so the comparison after the refusal also covers the row hash and the
  // instants, not only the two post-quantum fields.
  const records::KeyRecord before = *dir.lookup_public_key("k-pq");

  this->expect_refused(
      refusal_of([&] { dir.attach_key_pqc_signature("k-none", key.mldsa_pubkey, key.pqc_signature); }),
      FederationError::Kind::InvalidArgument, "federation_keys row k-none does not exist");
  // The refused attach must not create a row for the unknown id.
  EXPECT_EQ(dir.lookup_public_key("k-none"), std::nullopt);

  // The key the envelope binds, with a signature that verifies under k-other's key.
  this->expect_refused(
      refusal_of([&] { dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, other.pqc_signature); }),
      FederationError::Kind::SignatureInvalid,
      "attach_key_pqc_signature refused for k-pq: the row does not verify with the attached "
      "ML-DSA-65 key and signature \u2014 an attached PUBLIC KEY that nothing proves possession "
      "of is a permanent takeover of this identity's PQC leg (");
  EXPECT_EQ(*dir.lookup_public_key("k-pq"), before);
  EXPECT_EQ(ids(dir.list_hybrid_pending_keys(10)), std::vector<std::string>{"k-pq"});

  dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);
  const records::KeyRecord completed = *dir.lookup_public_key("k-pq");
  this->expect_refused(
      refusal_of([&] { dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature); }),
      FederationError::Kind::Conflict, "federation_keys row k-pq is already PQC-complete");
  // Compares the whole record again. A repeat that only refreshed the completion instant or the
  // row hash would be caught here.
  EXPECT_EQ(*dir.lookup_public_key("k-pq"), completed);
}

// A completion moves the row: a new row hash over the new fields, a serve position past every
// position the table had, and the wire index entry of the completed row.
TYPED_TEST(KeyCompletionOnBackends, ACompletionMovesTheRowHashServePositionAndWireEntry) {
  const auto& dir = this->dir();
  const PendingKey key = pending_key("k-pq", 7);
  put(dir, key.record);
  put(dir, pending_key("k-later", 11).record);  // the table's newest position is another row's
  const records::KeyRecord before = *dir.lookup_public_key("k-pq");
  const std::map<std::string, base::Instant> positions_before = this->positions();
  // Taken before the attach, since wire_hash reads the current row and the hash of the pending
  // bytes could not be obtained this way afterwards.
  const std::string wire_before = this->wire_hash("k-pq");
  // Shows that the pending bytes were indexed to begin with. Without this, the miss at the end of
  // the test would prove nothing.
  ASSERT_THAT(this->key_wire_hashes(), ::testing::Contains(wire_before));

  dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);
  const records::KeyRecord after = *dir.lookup_public_key("k-pq");
  EXPECT_NE(after.persist_row_hash, before.persist_row_hash);
  EXPECT_EQ(after.persist_row_hash, codecs::key_record_row_hash(after));
  const base::Instant moved = this->positions().at("k-pq");
  // The comparison is strict and includes the old position of k-pq itself. A reader that has
  // already passed the newest old position will therefore still meet the completed row.
  for (const auto& [id, position] : positions_before) EXPECT_GT(moved, position) << id;
  // The completed row's bytes are found by their hash; the entry of the pending bytes, left in
  // place, is answered as a miss.
  const std::string wire_after = this->wire_hash("k-pq");
  EXPECT_THAT(this->key_wire_hashes(), ::testing::Contains(wire_after));
  const std::optional<std::vector<std::uint8_t>> served =
      dir.lookup_signed_record_by_content_hash("Key", wire_after);
  ASSERT_TRUE(served);
  // The bytes served must equal the wire form of the completed row exactly, because a reader
  // checks them against the hash it asked for.
  EXPECT_EQ(std::string(served->begin(), served->end()),
            codecs::write_signed_key_record({after}));
  EXPECT_EQ(dir.lookup_signed_record_by_content_hash("Key", wire_before), std::nullopt);
}

// Of several completers that race, exactly one completes; each other one is told the row is
// complete, or that it was completed under it. A row stamped complete without its key passes
// the completeness test and is then refused by the update's guard.
TYPED_TEST(KeyCompletionOnBackends, ACompletionHappensOnceUnderTheGuard) {
  const auto& dir = this->dir();
  const PendingKey key = pending_key("k-pq", 7);
  put(dir, key.record);
  constexpr int kCompleters = 6;
  std::atomic<int> ready{0};
  // One slot per thread, sized before the threads start, so each thread writes only its own
  // element and no lock is needed. An empty slot after the joins means that this attach succeeded.
  std::vector<std::optional<FederationError>> outcomes(kCompleters);
  std::vector<std::thread> completers;
  for (int i = 0; i < kCompleters; ++i) {
    // The index is captured by value because the loop variable changes while the thread runs; the
    // rest is captured by reference and outlives the joins below.
    completers.emplace_back([&, i] {
      // Each thread counts itself in and then waits until all six have arrived, so that the
      // attaches start close together and really compete.
      ready.fetch_add(1);
      while (ready.load() < kCompleters) std::this_thread::yield();
      try {
        dir.attach_key_pqc_signature("k-pq", key.mldsa_pubkey, key.pqc_signature);
      } catch (const FederationError& error) {
        // Only FederationError is stored. Another exception leaving the thread function would end
        // the whole test program.
        outcomes[static_cast<std::size_t>(i)] = error;
      }
    });
  }
  // The outcomes may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread& t : completers) t.join();
  int completed = 0;
  for (const std::optional<FederationError>& outcome : outcomes) {
    if (!outcome) {
      ++completed;
      continue;
    }
    EXPECT_EQ(outcome->kind(), FederationError::Kind::Conflict) << outcome->what();
    const std::string text = outcome->what();
    // Which text a loser gets depends on timing: the first if it read the row after the winner's
    // write, the second if it read the row while still pending and its update then matched
    // nothing.
    EXPECT_TRUE(text.find("is already PQC-complete") != std::string::npos ||
                text.find("was concurrently completed") != std::string::npos)
        << text;
  }
  // With six completers this means one empty outcome and five conflicts. Two successes would show
  // that the test and the update are not guarded as one step.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(dir.lookup_public_key("k-pq")->scrub_signature_pqc, key.pqc_signature);

  const PendingKey stamped = pending_key("k-stamped", 13);
  put(dir, stamped.record);
  // Reaches the update's guard without any race, so this refusal is tested on each run and does
  // not depend on thread timing.
  stamp_completion_only(this->store_, "k-stamped");
  // The key and signature are the ones bound to this row, so verification cannot be the reason for
  // the refusal.
  this->expect_refused(refusal_of([&] {
                         dir.attach_key_pqc_signature("k-stamped", stamped.mldsa_pubkey,
                                                      stamped.pqc_signature);
                       }),
                       FederationError::Kind::Conflict, "was concurrently completed");
  // The guard matched no row, so the offered key must not have been stored.
  EXPECT_EQ(dir.lookup_public_key("k-stamped")->pubkey_ml_dsa_65_base64, std::nullopt);
}

}  // namespace
}  // namespace fenra::store::test
