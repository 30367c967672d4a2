// The gated attestation write on every backend that carries it, with rows signed by real
// Ed25519 + ML-DSA-65 keys: a federation-tier row stored as admitted (row hash recomputed, subject
// rows, wire index entry), a re-offer answered as held with nothing written, a different row
// under a held id refused, a refused row leaving nothing behind (an unregistered dimension among
// them), concurrent writers of one id, a withdrawal with its depth row, and a charter of another
// key's family judged by the family this store holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/fixed_scorer.hpp"
#include "store/tests/generated/directory_carried.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using federation::crossing::testing::bytes_of;
using federation::crossing::testing::canonical_hash;
using federation::crossing::testing::Signer;
using records::Attestation;
using records::AttestationOutcome;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kOperation = "put_attestation_with_origin";

// ---- What each store holds past the directory ------------------------------------------------

std::string_view backend_name(const MemoryStore&) { return "memory"; }
std::string_view backend_name(const SqliteStore&) { return "sqlite"; }
std::string_view backend_name(const PostgresStore&) { return "postgres"; }

// Whether the operation table says `backend` carries `operation`.
bool table_says_carried(std::string_view backend, std::string_view operation) {
  const auto slot = std::find(kBackends.begin(), kBackends.end(), backend);
  for (const CarriedOperation& op : kCarriedOperations) {
    if (op.name == operation) return op.carried[slot - kBackends.begin()];
  }
  return false;
}

// The stored withdraws depth entry of `id`, and its removal (a row stored before depth entries
// were kept).
std::optional<std::int64_t> depth_row(MemoryStore& store, const std::string& id) {
  return store.backend->with_state([&](const memory::MemoryState& state) {
    const auto found = state.withdraws_depths.find(id);
    return found == state.withdraws_depths.end() ? std::nullopt
                                                 : std::optional<std::int64_t>(found->second);
  });
}
void drop_depth_row(MemoryStore& store, const std::string& id) {
  store.backend->with_state(
      [&](memory::MemoryState& state) { state.withdraws_depths.erase(id); });
}
std::optional<std::int64_t> depth_row(SqliteStore& store, const std::string& id) {
  return store.backend->run_reader_task([&](sqlite::Connection& connection) {
    sqlite::Statement select = connection.prepare_uncached(
        "SELECT depth FROM federation_withdraws_admission_depths WHERE attestation_id = ?1");
    select.bind(1, id);
    return select.step() ? std::optional<std::int64_t>(select.column_int64(0)) : std::nullopt;
  });
}
void drop_depth_row(SqliteStore& store, const std::string& id) {
  store.backend->run_writer_task([&](sqlite::Connection& connection) {
    connection
        .prepare_uncached(
            "DELETE FROM federation_withdraws_admission_depths WHERE attestation_id = ?1")
        .bind(1, id)
        .run();
  });
}
std::optional<std::int64_t> depth_row(PostgresStore& store, const std::string& id) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT depth::text FROM fenralens.federation_withdraws_admission_depths WHERE "
      "attestation_id = $1",
      {id});
  if (rows.rows() == 0) return std::nullopt;
  return std::stoll(rows.text(0, 0));
}
void drop_depth_row(PostgresStore& store, const std::string& id) {
  store.scratch->connect().exec(
      "DELETE FROM fenralens.federation_withdraws_admission_depths WHERE attestation_id = $1",
      {id});
}

// The record key the signed wire index holds for an attestation's content hash.
std::optional<std::string> wire_key(MemoryStore& store, const std::string& hash) {
  return store.backend->with_state([&](const memory::MemoryState& state) {
    const auto found = state.signed_wire_index.find(TextPair{"Attestation", hash});
    return found == state.signed_wire_index.end() ? std::nullopt
                                                  : std::optional<std::string>(found->second);
  });
}
std::optional<std::string> wire_key(SqliteStore& store, const std::string& hash) {
  return store.backend->run_reader_task([&](sqlite::Connection& connection) {
    sqlite::Statement select = connection.prepare_uncached(
        "SELECT record_key FROM signed_wire_index WHERE kind = 'Attestation' AND content_hash = "
        "?1");
    select.bind(1, hash);
    return select.step() ? std::optional<std::string>(select.column_text(0)) : std::nullopt;
  });
}
std::optional<std::string> wire_key(PostgresStore& store, const std::string& hash) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT record_key FROM fenralens.signed_wire_index WHERE kind = 'Attestation' AND "
      "content_hash = $1",
      {hash});
  if (rows.rows() == 0) return std::nullopt;
  return rows.text(0, 0);
}

// ---- The case table --------------------------------------------------------------------------

template <typename Store>
class PutAttestation : public DirectoryOnBackends<Store> {
 protected:
  PutAttestation() : alice_("alice-key", 1), bob_("bob-key", 2) {}

  void SetUp() override {
    if (!table_says_carried(backend_name(this->store_), kOperation)) {
      GTEST_SKIP() << backend_name(this->store_) << " does not carry " << kOperation
                   << " yet (operation table)";
    }
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_}) {
      records::KeyRecord record = admissible(signer->key_id());
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    // The gate measures skew from the store's clock: rows are asserted now, to the microsecond
    // (the precision the relational stores keep).
    now_ = base::Instant::now();
    now_.nanos -= now_.nanos % 1000;
  }

  // A federation-tier row by `signer` about bob, its envelope carrying the signed instant, the
  // typed-column mirror and `extra`, hybrid-signed over its canonical bytes. The caller's row
  // hash is a placeholder the store must not keep.
  Attestation signed_row(const Signer& signer, std::string id, std::string type,
                         Object extra = {}, std::vector<std::string> subjects = {},
                         std::int64_t ahead_seconds = 0,
                         std::optional<std::string> about = std::nullopt) const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attesting_key_id = signer.key_id();
    row.attested_key_id = about.value_or(bob_.key_id());
    row.attestation_type = std::move(type);
    row.asserted_at = now_;
    row.asserted_at.seconds += ahead_seconds;
    row.subject_key_ids = std::move(subjects);
    row.scrub_key_id = signer.key_id();
    row.scrub_timestamp = row.asserted_at;
    row.persist_row_hash = "caller-supplied";

    Object envelope;
    envelope.push_back("asserted_at", Value(base::format_rfc3339(row.asserted_at)));
    Object mirror;
    mirror.push_back("attestation_id", Value(row.attestation_id));
    mirror.push_back("attesting_key_id", Value(row.attesting_key_id));
    mirror.push_back("attestation_type", Value(row.attestation_type));
    mirror.push_back("attested_key_id", Value(row.attested_key_id));
    base::json::Array subject_values;
    for (const std::string& s : row.subject_key_ids) subject_values.push_back(Value(s));
    mirror.push_back("subject_key_ids", Value(std::move(subject_values)));
    mirror.push_back("cohort_scope", Value(row.cohort_scope));
    envelope.push_back("row", Value(std::move(mirror)));
    for (const auto& member : extra.members()) envelope.push_back(member.first, member.second);
    row.attestation_envelope = Value(std::move(envelope));
    row.original_content_hash = canonical_hash(row.attestation_envelope);
    const auto signature = signer.sign(row.attestation_envelope);
    row.scrub_signature_classical = signature.classical;
    row.scrub_signature_pqc = signature.pqc;
    return row;
  }

  Attestation scores(std::string id, std::string note = "n",
                     std::vector<std::string> subjects = {}) const {
    Object extra;
    extra.push_back("dimension", Value("trust:x:v1"));
    extra.push_back("note", Value(std::move(note)));
    return signed_row(alice_, std::move(id), "scores", std::move(extra), std::move(subjects));
  }

  AttestationOutcome write(const Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }

  // The row as the store must hold it: as offered, with the row hash recomputed.
  static Attestation as_stored(Attestation row) {
    row.persist_row_hash = codecs::attestation_row_hash(row);
    return row;
  }

  // The serve position of the row `id` in the attestation feed (stores that carry it).
  std::optional<base::Instant> position_of(const std::string& id) const {
    for (const records::ServedAttestation& served :
         this->dir().list_attestations_since(std::nullopt, 1000)) {
      if (served.attestation.attestation_id == id) return served.admitted_at;
    }
    return std::nullopt;
  }

  Signer alice_, bob_;
  base::Instant now_;
};

using PutAttestationBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(PutAttestation, PutAttestationBackends);

TYPED_TEST(PutAttestation, StoresASignedFederationRowAsAdmitted) {
  const Attestation row = this->scores("a-1", "n", {"carol-key"});
  EXPECT_EQ(this->write(row), AttestationOutcome::Inserted);

  const std::optional<Attestation> stored = this->dir().get_attestation("a-1");
  ASSERT_TRUE(stored);
  // Exactly as offered, except the caller's row hash, which the store recomputes.
  EXPECT_EQ(*stored, this->as_stored(row));
  EXPECT_NE(stored->persist_row_hash, "caller-supplied");
  EXPECT_EQ(ids_of(this->dir().list_attestations_by("alice-key")), std::vector<std::string>{"a-1"});
  EXPECT_THAT(this->store_.subject_keys("a-1"), ElementsAre("bob-key", "carol-key"));

  // The wire index names the row under the hash of its wire bytes.
  const std::string bytes = codecs::write_attestation(*stored);
  const std::string hash = base::hex_encode(crypto::sha256(bytes_of(bytes)));
  EXPECT_EQ(wire_key(this->store_, hash), R"({"attestation_id":"a-1"})");
  // ... and the content-hash read, which the gate's early re-offer check asks, finds those bytes.
  const auto held = this->dir().lookup_signed_record_by_content_hash("Attestation", hash);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::string(held->begin(), held->end()), bytes);
}

TYPED_TEST(PutAttestation, AReOfferIsAlreadyHeldAndWritesNothing) {
  const Attestation row = this->scores("a-2");
  ASSERT_EQ(this->write(row), AttestationOutcome::Inserted);
  std::optional<base::Instant> position;
  if constexpr (TypeParam::kAttestationFeed) position = this->position_of("a-2");

  // The offer as first made (the caller's placeholder hash), and the stored bytes themselves.
  EXPECT_EQ(this->write(row), AttestationOutcome::AlreadyHeld);
  EXPECT_EQ(this->write(*this->dir().get_attestation("a-2")), AttestationOutcome::AlreadyHeld);

  EXPECT_EQ(ids_of(this->dir().list_attestations_by("alice-key")), std::vector<std::string>{"a-2"});
  EXPECT_THAT(this->store_.subject_keys("a-2"), ElementsAre("bob-key"));
  if constexpr (TypeParam::kAttestationFeed) EXPECT_EQ(this->position_of("a-2"), position);
}

TYPED_TEST(PutAttestation, ADifferentRowUnderAHeldIdIsAConflict) {
  const Attestation first = this->scores("a-3", "first");
  ASSERT_EQ(this->write(first), AttestationOutcome::Inserted);
  const Attestation other = this->scores("a-3", "other");

  const FederationError error = refusal_of([&] { (void)this->write(other); });
  EXPECT_EQ(error.kind_token(), "federation_conflict");
  EXPECT_THAT(error.what(), HasSubstr("attestation a-3 already exists with DIFFERENT content"));
  EXPECT_THAT(error.what(), HasSubstr(this->as_stored(first).persist_row_hash));
  EXPECT_THAT(error.what(), HasSubstr(this->as_stored(other).persist_row_hash));
  EXPECT_EQ(this->dir().get_attestation("a-3"), this->as_stored(first));
}

// A re-seal of the stored row `stored`: instants cut to whole milliseconds in the row and its
// envelope, the envelope in stable form, a fresh content hash and hybrid seal by `signer`,
// re-scrubbed at `scrubbed_at`.
Attestation resealed_by(const Signer& signer, Attestation stored, base::Instant scrubbed_at) {
  Attestation row = std::move(stored);
  row.asserted_at.nanos -= row.asserted_at.nanos % 1'000'000;
  std::string asserted = base::format_rfc3339(row.asserted_at);
  if (row.asserted_at.nanos == 0) asserted.insert(asserted.size() - 1, ".000");
  row.attestation_envelope.as_object().set("asserted_at", Value(asserted));
  records::ensure_storage_stable_envelope(row.attestation_envelope);
  row.original_content_hash = canonical_hash(row.attestation_envelope);
  const auto signature = signer.sign(row.attestation_envelope);
  row.scrub_signature_classical = signature.classical;
  row.scrub_signature_pqc = signature.pqc;
  row.scrub_timestamp = scrubbed_at;
  row.persist_row_hash = "caller-supplied";
  return row;
}

TYPED_TEST(PutAttestation, AResealReplacesTheSealAndKeepsTheRow) {
  Attestation offered = this->scores("r-1", "n", {"carol-key"});
  offered.asserted_at.nanos = offered.asserted_at.nanos / 1'000'000 * 1'000'000 + 123'000;
  offered.attestation_envelope.as_object().set(
      "asserted_at", Value(base::format_rfc3339(offered.asserted_at)));
  offered.original_content_hash = canonical_hash(offered.attestation_envelope);
  const auto first_seal = this->alice_.sign(offered.attestation_envelope);
  offered.scrub_signature_classical = first_seal.classical;
  offered.scrub_signature_pqc = first_seal.pqc;
  ASSERT_EQ(this->write(offered), AttestationOutcome::Inserted);
  const Attestation stored = *this->dir().get_attestation("r-1");
  std::optional<base::Instant> position;
  if constexpr (TypeParam::kAttestationFeed) position = this->position_of("r-1");

  base::Instant scrubbed_at = this->now_;
  scrubbed_at.nanos -= scrubbed_at.nanos % 1'000'000;
  const Attestation resealed = resealed_by(this->alice_, stored, scrubbed_at);
  ASSERT_NE(resealed.asserted_at, stored.asserted_at);
  EXPECT_TRUE(this->dir().reseal_attestation_v31(resealed));

  const std::optional<Attestation> now_held = this->dir().get_attestation("r-1");
  ASSERT_TRUE(now_held);
  Attestation expected = resealed;
  expected.pqc_completed_at = scrubbed_at;
  expected.persist_row_hash.clear();
  expected.persist_row_hash = codecs::attestation_row_hash(expected);
  EXPECT_EQ(*now_held, expected);
  EXPECT_THAT(this->store_.subject_keys("r-1"), ElementsAre("bob-key", "carol-key"));
  // Served again past any cursor, and indexed under the new seal's wire bytes.
  if constexpr (TypeParam::kAttestationFeed) EXPECT_GT(this->position_of("r-1"), position);
  const std::string bytes = codecs::write_attestation(*now_held);
  EXPECT_EQ(wire_key(this->store_, base::hex_encode(crypto::sha256(bytes_of(bytes)))),
            R"({"attestation_id":"r-1"})");

  Attestation unknown = resealed;
  unknown.attestation_id = "r-unknown";
  EXPECT_FALSE(this->dir().reseal_attestation_v31(unknown));
}

TYPED_TEST(PutAttestation, AResealThatChangesTheRowIsRefusedAndWritesNothing) {
  ASSERT_EQ(this->write(this->scores("r-2")), AttestationOutcome::Inserted);
  const Attestation stored = *this->dir().get_attestation("r-2");
  const Attestation good = resealed_by(this->alice_, stored, this->now_);
  struct Case {
    const char* name;
    std::function<Attestation()> offer;
    std::string text;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"placement", [&] {
         Attestation row = good;
         row.tier = "local";
         return row;
       },
       "invalid argument: reseal of attestation r-2: `tier` \"local\" diverges from the stored "
       "\"federation\""},
      {"an instant moved", [&] {
         Attestation row = stored;
         row.asserted_at.nanos = (row.asserted_at.nanos / 1'000'000 + 1) * 1'000'000 % 1'000'000'000;
         if (row.asserted_at.nanos == 0) ++row.asserted_at.seconds;
         row.attestation_envelope.as_object().set("asserted_at",
                                                  Value(base::format_rfc3339(row.asserted_at)));
         return resealed_by(this->alice_, row, this->now_);
       },
       "invalid argument: reseal of attestation r-2: `asserted_at` moved from "},
      {"an empty seal over a real one", [&] {
         Attestation row = good;
         row.scrub_signature_classical.clear();
         row.scrub_signature_pqc.reset();
         return row;
       },
       "invalid argument: reseal of attestation r-2: refusing to replace a real seal with the "
       "deferred empty sentinel"},
      {"a seal by another key", [&] { return resealed_by(this->bob_, stored, this->now_); },
       "federation_federation_tier_unverified"},
  };
  for (const Case& c : cases) {
    const Attestation offer = c.offer();
    const FederationError error =
        refusal_of([&] { (void)this->dir().reseal_attestation_v31(offer); });
    EXPECT_TRUE(std::string(error.what()).rfind(c.text, 0) == 0 ||
                error.kind_token() == c.text)
        << c.name << ": " << error.what();
    EXPECT_EQ(this->dir().get_attestation("r-2"), stored) << c.name;
  }
}

// The dimension and emitter rules on every backend: a reserved prefix goes to its identity type,
// and a duty prefix on a store without a node identity cannot have its conferral confirmed.
TYPED_TEST(PutAttestation, ReservedPrefixesAreHeldToTheirEmitters) {
  const Signer witness("witness-key", 3), substrate("substrate-key", 4);
  for (const auto& [signer, identity_type] :
       {std::pair{&witness, "witness"}, std::pair{&substrate, "substrate_persist"}}) {
    records::KeyRecord record = admissible(signer->key_id(), identity_type);
    const records::KeyRecord pinned = signer->record();
    record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
    record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
    put(this->dir(), record);
  }
  auto refusal = [&](const Attestation& row) {
    const FederationError error = federation::crossing::testing::error_of([&] {
      (void)this->write(row);
    });
    EXPECT_FALSE(this->dir().get_attestation(row.attestation_id)) << row.attestation_id;
    return std::string(error.kind_token()) + ": " + error.what();
  };

  EXPECT_EQ(refusal(this->signed_row(this->alice_, "e-1", "system:health")),
            "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: "
            "dimension \"system:health\" requires identity_type \u2208 [\"substrate_persist\"] but "
            "got identity_type=\"agent\"");
  Object assurance;
  assurance.push_back("dimension", Value("age_assurance:provider:adult:v1"));
  EXPECT_EQ(refusal(this->signed_row(witness, "e-2", "scores", assurance)),
            "federation_reserved_prefix_emitter_mismatch: reserved-prefix emitter mismatch: "
            "dimension \"age_assurance:provider:adult:v1\" requires identity_type \u2208 "
            "[\"delegated scope infra:attest_assurance \u2014 but this directory has no node "
            "identity, so conferral cannot be verified. Call set_node_key_id().\"] but got "
            "identity_type=\"witness\"");

  EXPECT_EQ(this->write(this->signed_row(substrate, "e-3", "system:health")),
            AttestationOutcome::Inserted);
  EXPECT_TRUE(this->dir().get_attestation("e-3"));
}

TYPED_TEST(PutAttestation, ARefusedRowLeavesNothingStored) {
  struct Case {
    const char* name;
    std::function<Attestation()> row;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"asserted 301 s ahead of the store's clock",
       [&] {
         Object extra;
         extra.push_back("dimension", Value("trust:x:v1"));
         return this->signed_row(this->alice_, "r-1", "scores", extra, {}, 301);
       },
       "federation_invalid_argument"},
      {"classical signature of another envelope",
       [&] {
         Attestation row = this->scores("r-2");
         row.scrub_signature_classical = this->scores("r-2", "other").scrub_signature_classical;
         return row;
       },
       "federation_federation_tier_unverified"},
      {"attester not registered",
       [&] {
         const Signer stranger("stranger-key", 9);
         Object extra;
         extra.push_back("dimension", Value("trust:x:v1"));
         return this->signed_row(stranger, "r-3", "scores", extra);
       },
       "federation_invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attestation row = c.row();
    const FederationError error = refusal_of([&] { (void)this->write(row); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    EXPECT_EQ(this->dir().get_attestation(row.attestation_id), std::nullopt);
    EXPECT_THAT(this->store_.subject_keys(row.attestation_id), IsEmpty());
  }
}

// The namespace registry on every backend: a scores row on a dimension of no registered family
// is refused with the registry's kind and text, and nothing of it is stored.
TYPED_TEST(PutAttestation, AnUnregisteredDimensionIsRefusedAndNothingStored) {
  Object extra;
  extra.push_back("dimension", Value("capacity:uptime:v1"));
  const Attestation row = this->signed_row(this->alice_, "u-1", "scores", extra, {"carol-key"});
  const FederationError error = refusal_of([&] { (void)this->write(row); });
  EXPECT_EQ(error.kind_token(), "federation_namespace_family_unregistered");
  EXPECT_STREQ(error.what(),
               "namespace family unregistered (VR 3.1.7 R2(b)): \"capacity:uptime:v1\" is "
               "emitted on family \"capacity:\", which persist governs but the vendored VR "
               "namespace registry does not register \u2014 admitting it would file it under the "
               "ProducerSteward fallback, an authority nobody chose for it");
  EXPECT_EQ(this->dir().get_attestation("u-1"), std::nullopt);
  EXPECT_THAT(this->store_.subject_keys("u-1"), IsEmpty());
  EXPECT_THAT(ids_of(this->dir().list_attestations_by("alice-key")), IsEmpty());
  // Nor the wire index entry the admitted row would have had.
  const std::string bytes = codecs::write_attestation(this->as_stored(row));
  EXPECT_EQ(wire_key(this->store_, base::hex_encode(crypto::sha256(bytes_of(bytes)))),
            std::nullopt);
}

TYPED_TEST(PutAttestation, EightWritersOfOneIdStoreItOnce) {
  const Attestation row = this->scores("a-4", "n", {"carol-key"});
  std::atomic<int> inserted = 0;
  std::atomic<int> held = 0;
  std::vector<std::string> failures(8);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      try {
        (this->write(row) == AttestationOutcome::Inserted ? inserted : held) += 1;
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_THAT(failures, ::testing::Each(IsEmpty()));
  EXPECT_EQ(inserted.load(), 1);
  EXPECT_EQ(held.load(), 7);
  EXPECT_EQ(ids_of(this->dir().list_attestations_by("alice-key")), std::vector<std::string>{"a-4"});
  EXPECT_THAT(this->store_.subject_keys("a-4"), ElementsAre("bob-key", "carol-key"));
}

// Readers running beside writers of distinct rows see each row either not at all or whole: the
// row as admitted, never one caught half-written.
TYPED_TEST(PutAttestation, ReadersDuringWritesSeeWholeRows) {
  constexpr int kWriters = 4;
  constexpr int kRowsEach = 6;
  std::vector<Attestation> stored_rows;
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRowsEach; ++r) {
      stored_rows.push_back(
          this->as_stored(this->scores("c-" + std::to_string(w) + "-" + std::to_string(r),
                                       "note " + std::to_string(r), {"carol-key", "dan-key"})));
    }
  }
  std::atomic<bool> done = false;
  std::vector<std::string> torn;  // read by the main thread after the readers end
  std::mutex torn_mutex;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRowsEach; ++r) (void)this->write(stored_rows[w * kRowsEach + r]);
    });
  }
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const Attestation& expected : stored_rows) {
          const std::optional<Attestation> seen =
              this->dir().get_attestation(expected.attestation_id);
          if (seen && *seen != expected) {
            std::lock_guard hold(torn_mutex);
            torn.push_back(expected.attestation_id);
          }
        }
        for (const Attestation& seen : this->dir().list_attestations_by("alice-key")) {
          const auto expected =
              std::find_if(stored_rows.begin(), stored_rows.end(),
                           [&](const auto& a) { return a.attestation_id == seen.attestation_id; });
          if (expected == stored_rows.end() || *expected != seen) {
            std::lock_guard hold(torn_mutex);
            torn.push_back(seen.attestation_id);
          }
        }
      }
    });
  }
  for (std::thread& writer : threads) writer.join();
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_THAT(torn, IsEmpty());
  EXPECT_EQ(this->dir().list_attestations_by("alice-key").size(), stored_rows.size());
}

TYPED_TEST(PutAttestation, AWithdrawalStoresItsRuleAndDepthRow) {
  ASSERT_EQ(this->write(this->scores("t-1")), AttestationOutcome::Inserted);
  Object refs;
  refs.push_back("references_attestation_id", Value("t-1"));
  Attestation withdraws = this->signed_row(this->alice_, "w-1", "withdraws", refs);
  withdraws.withdraws_admission_rule = 3;  // the caller's number is never kept
  ASSERT_EQ(this->write(withdraws), AttestationOutcome::Inserted);

  const std::optional<Attestation> stored = this->dir().get_attestation("w-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->withdraws_admission_rule, std::optional<std::uint8_t>(1));
  EXPECT_EQ(stored->persist_row_hash, codecs::attestation_row_hash(*stored));
  EXPECT_EQ(depth_row(this->store_, "w-1"), std::int64_t{this->dir().withdraws_walk_depth()});

  // A second retraction of the same target by the same attester is a replay: held, not stored.
  const Attestation replay = this->signed_row(this->alice_, "w-2", "withdraws", refs);
  EXPECT_EQ(this->write(replay), AttestationOutcome::AlreadyHeld);
  EXPECT_EQ(this->dir().get_attestation("w-2"), std::nullopt);
  EXPECT_EQ(depth_row(this->store_, "w-2"), std::nullopt);

  // A withdrawal stored without its depth row gets it back when it is offered again.
  drop_depth_row(this->store_, "w-1");
  EXPECT_EQ(this->write(withdraws), AttestationOutcome::AlreadyHeld);
  EXPECT_EQ(depth_row(this->store_, "w-1"), std::int64_t{this->dir().withdraws_walk_depth()});
}

// A renewal of one's own row is stored beside it; a supersession of another key's row waits for
// the delegation rule and leaves nothing behind.
TYPED_TEST(PutAttestation, ASupersedesOfTheAuthorsOwnRowIsStoredAndAnotherKeysIsRefused) {
  ASSERT_EQ(this->write(this->scores("t-1")), AttestationOutcome::Inserted);
  auto supersedes = [&](const Signer& by, std::string id) {
    Object extra;
    extra.push_back("dimension", Value("trust:x:v1"));
    extra.push_back("references_attestation_id", Value("t-1"));
    return this->signed_row(by, std::move(id), "supersedes", extra);
  };
  const Attestation renewal = supersedes(this->alice_, "s-1");
  ASSERT_EQ(this->write(renewal), AttestationOutcome::Inserted);
  EXPECT_EQ(this->dir().get_attestation("s-1"), this->as_stored(renewal));
  EXPECT_TRUE(this->dir().get_attestation("t-1"));

  const FederationError error = federation::crossing::testing::error_of(
      [&] { (void)this->write(supersedes(this->bob_, "s-2")); });
  EXPECT_THAT(error.what(), HasSubstr("supersedes delegation reference"));
  EXPECT_EQ(this->dir().get_attestation("s-2"), std::nullopt);
}

// A charter one key writes of another's family is judged by that family's quorum as this store
// holds it: a key with no family here passes, the accord not held here cannot be judged, and a
// held family's charter is stored once enough of its holders co-sign it.
TYPED_TEST(PutAttestation, AThirdPartyCharterIsJudgedByTheFamilyItCharters) {
  this->dir().put_family_local(family("fam", {member("alice-key"), member("bob-key")}));
  auto charter = [&](std::string id, std::string about, std::vector<const Signer*> cosigners,
                     std::optional<int> witness_quorum = std::nullopt) {
    Object extra;
    extra.push_back("dimension", Value("trust:charter:v1"));
    extra.push_back("pre_rotation_commitment", Value(std::string(64, 'a')));
    if (witness_quorum) extra.push_back("witness_quorum", Value(std::int64_t{*witness_quorum}));
    Attestation row = this->signed_row(this->alice_, std::move(id), "delegates_to", extra, {}, 0,
                                       std::move(about));
    for (const Signer* s : cosigners) {
      const auto signature = s->sign(row.attestation_envelope);
      row.additional_scrubs.push_back(
          {s->key_id(), signature.classical, signature.pqc, std::nullopt});
    }
    return row;
  };
  struct Case {
    const char* name;
    Attestation row;
    const char* kind;  // null: stored
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a key this store holds no family for", charter("ch-1", "bob-key", {}), nullptr, ""},
      {"witness_quorum 1", charter("ch-2", "bob-key", {}, 1), "federation_charter_invalid",
       "charter_witness_quorum_below_majority: `witness_quorum` 1 is not a valid charter value"},
      {"the accord, not held here", charter("ch-3", "duduzavo-dizivo", {&this->bob_}),
       "federation_no_constitutional_root_yet",
       "a `trust:charter:v1` naming duduzavo-dizivo cannot be judged: this node holds no such "
       "family"},
      {"a held family's charter by one of its two holders", charter("ch-4", "fam", {}),
       "federation_charter_invalid",
       "root charter admission refused: 1 of 2 required distinct holders (roster of fam)"},
      {"the same charter co-signed by the other holder", charter("ch-5", "fam", {&this->bob_}),
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == nullptr) {
      EXPECT_EQ(this->write(c.row), AttestationOutcome::Inserted);
      EXPECT_TRUE(this->dir().get_attestation(c.row.attestation_id));
      continue;
    }
    const FederationError error =
        federation::crossing::testing::error_of([&] { (void)this->write(c.row); });
    EXPECT_EQ(error.kind_token(), c.kind) << error.what();
    EXPECT_THAT(error.what(), HasSubstr(c.text));
    EXPECT_EQ(this->dir().get_attestation(c.row.attestation_id), std::nullopt);
  }
}

}  // namespace
}  // namespace fenra::store::test

namespace fenra::store::test {
namespace {

// The trust gate registered on the backend (memory, SQLite or PostgreSQL): every attributed
// write asks it about the attesting key after the budget charge; a refusal or a failing scorer
// ends the write with nothing stored, and a later write under an admitting gate stores the same
// row.
template <typename Store>
class GatedPutAttestation : public PutAttestation<Store> {};
using GatedBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(GatedPutAttestation, GatedBackends);

TYPED_TEST(GatedPutAttestation, ARegisteredTrustGateDecidesEveryAttributedWrite) {
  int n = 0;
  for (const TrustGateCase& c : trust_gate_cases(this->alice_.key_id())) {
    SCOPED_TRACE(c.name);
    const std::string id = "g-" + std::to_string(n++);
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    this->store_.backend->install_admission_gate(std::make_shared<federation::AdmissionGate>(
        federation::AdmissionGate{scorer, c.threshold}));
    const Attestation row = this->scores(id);
    if (c.refusal.empty()) {
      EXPECT_EQ(this->write(row), AttestationOutcome::Inserted);
      EXPECT_TRUE(this->dir().get_attestation(id));
    } else {
      const FederationError error =
          federation::crossing::testing::error_of([&] { (void)this->write(row); });
      EXPECT_THAT(error.what(), HasSubstr(c.refusal));
      EXPECT_EQ(this->dir().get_attestation(id), std::nullopt);
    }
    EXPECT_EQ(scorer->asked(), c.asks ? std::vector<std::string>{this->alice_.key_id()}
                                      : std::vector<std::string>{});
    // With no gate registered every write is admitted again.
    this->store_.backend->install_admission_gate(nullptr);
    if (!c.refusal.empty()) EXPECT_EQ(this->write(row), AttestationOutcome::Inserted);
  }
}

}  // namespace
}  // namespace fenra::store::test
