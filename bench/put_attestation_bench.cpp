// Signed federation-tier attestations through the gated write (put_attestation) on a SQLite file
// store, against the physical limit of the same rows in the same run: a bare hybrid verify
// (Ed25519 + ML-DSA-65 over the canonical bytes, signatures already decoded) plus a bare one-row
// sqlite3 insert (a prepared statement, one autocommit per row, the store's WAL pragmas). Both
// are timed row by row, interleaved, over one pool of rows signed before the run; the counter
// `ratio` is the write's throughput over the limit's.
//
// The second benchmark offers rows the store already holds again, as a peer re-delivers them
// (the row exactly as the store serves it), against a bare SHA-256 of the row's JSON bytes plus
// a point read of those bytes by that hash from a bare sqlite3 table; `ratio` as above.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "sqlite_bench_files.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
namespace json = fenra::base::json;
using fenra::records::Attestation;

constexpr int kRows = 300;
constexpr char kAttester[] = "bench-attester";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using fenra::bench::seed_of;

// One signed row with what the bare limit needs: the canonical bytes and decoded signatures.
struct SignedRow {
  Attestation row;
  std::string canonical;
  std::vector<std::uint8_t> classical;
  std::vector<std::uint8_t> pqc;
  std::string envelope_text;
};

struct Pool {
  fenra::crypto::Ed25519KeyPair ed;
  fenra::crypto::MlDsa65KeyPair ml;
  std::vector<SignedRow> rows;
};

// Rows asserted at the moment they are built: the gate refuses a row more than five minutes
// off the store's clock, and the run takes far less.
Pool make_pool() {
  Pool pool{fenra::crypto::ed25519_keypair_from_seed(seed_of(7)),
            fenra::crypto::mldsa65_keypair_from_seed(seed_of(7 ^ 0x5a)),
            {}};
  fenra::base::Instant now = fenra::base::Instant::now();
  now.nanos = 0;
  for (int i = 0; i < kRows; ++i) {
    SignedRow out;
    Attestation& row = out.row;
    row.attestation_id = "bench-" + std::to_string(i);
    row.attesting_key_id = kAttester;
    row.attested_key_id = kAttester;  // a self-rating: the subject must be a known key
    row.attestation_type = "scores";
    row.asserted_at = now;
    row.scrub_key_id = kAttester;
    row.scrub_timestamp = now;
    json::Object envelope;
    envelope.push_back("asserted_at", json::Value(fenra::base::format_rfc3339(now)));
    json::Object mirror;
    mirror.push_back("attestation_id", json::Value(row.attestation_id));
    mirror.push_back("attesting_key_id", json::Value(row.attesting_key_id));
    mirror.push_back("attestation_type", json::Value(row.attestation_type));
    mirror.push_back("attested_key_id", json::Value(row.attested_key_id));
    mirror.push_back("subject_key_ids", json::Value(json::Array{}));
    mirror.push_back("cohort_scope", json::Value(row.cohort_scope));
    envelope.push_back("row", json::Value(std::move(mirror)));
    envelope.push_back("dimension", json::Value("trust:bench:v1"));
    envelope.push_back("note", json::Value("row " + std::to_string(i)));
    row.attestation_envelope = json::Value(std::move(envelope));
    out.canonical = json::jcs_canonical_bytes(row.attestation_envelope);
    row.original_content_hash =
        fenra::base::hex_encode(fenra::crypto::sha256(bytes_of(out.canonical)));
    const auto classical = pool.ed.sign(bytes_of(out.canonical));
    out.classical.assign(classical.begin(), classical.end());
    std::vector<std::uint8_t> bound(out.canonical.begin(), out.canonical.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    out.pqc = fenra::crypto::mldsa65_sign_deterministic(pool.ml.signing_key(), bound);
    row.scrub_signature_classical = fenra::base::base64_encode(out.classical);
    row.scrub_signature_pqc = fenra::base::base64_encode(out.pqc);
    row.persist_row_hash = "caller-supplied";
    out.envelope_text = json::write_compact(row.attestation_envelope);
    pool.rows.push_back(std::move(out));
  }
  return pool;
}

// A migrated file store holding the attester's key record.
class PutStore {
 public:
  explicit PutStore(const Pool& pool) : file_("fenra-bench-put-attestation-") {
    fenra::records::KeyRecord record;
    record.key_id = kAttester;
    record.pubkey_ed25519_base64 = fenra::base::base64_encode(pool.ed.public_key());
    record.pubkey_ml_dsa_65_base64 = fenra::base::base64_encode(pool.ml.verifying_key());
    record.algorithm = "hybrid";
    record.identity_type = "agent";
    record.identity_ref = "ref-bench";
    record.valid_from = fenra::base::parse_rfc3339("2026-01-01T00:00:00Z");
    record.registration_envelope = json::parse(R"({"key_id":"bench-attester"})");
    record.original_content_hash = "00ff10ab";
    record.scrub_signature_classical = "sig";
    record.scrub_key_id = kAttester;
    record.scrub_timestamp = record.valid_from;
    record.persist_row_hash = "h";
    file_.directory().put_public_key(fenra::records::SignedKeyRecord{record});
  }
  const sqlite::SqliteDirectory& directory() const { return file_.directory(); }

 private:
  fenra::bench::DirectoryFile file_;
};

// The bare limit's database: one table keyed by id, one prepared insert.
class BareStore {
 public:
  BareStore()
      : db_("fenra-bench-bare-insert-",
            "CREATE TABLE rows (id TEXT PRIMARY KEY, envelope TEXT NOT NULL, signature BLOB NOT "
            "NULL)",
            {"INSERT INTO rows (id, envelope, signature) VALUES (?1, ?2, ?3)"}) {}
  bool insert(const SignedRow& row) {
    sqlite3_stmt* insert = db_.statement(0);
    sqlite3_bind_text(insert, 1, row.row.attestation_id.data(),
                      static_cast<int>(row.row.attestation_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row.envelope_text.data(),
                      static_cast<int>(row.envelope_text.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, row.classical.data(), static_cast<int>(row.classical.size()),
                      SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  }

 private:
  fenra::bench::BareDb db_;
};

bool bare_verify(const Pool& pool, const SignedRow& row) {
  std::vector<std::uint8_t> bound(row.canonical.begin(), row.canonical.end());
  bound.insert(bound.end(), row.classical.begin(), row.classical.end());
  return fenra::crypto::ed25519_verify(pool.ed.public_key(), bytes_of(row.canonical),
                                       row.classical) &&
         fenra::crypto::mldsa65_verify(pool.ml.verifying_key(), bound, row.pqc);
}

// The bare point read's database: the rows' JSON bytes keyed by their hex SHA-256, one
// prepared insert and one prepared select.
class BareBytes {
 public:
  BareBytes()
      : db_("fenra-bench-bare-bytes-",
            "CREATE TABLE bytes (content_hash TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
            {"INSERT INTO bytes (content_hash, bytes) VALUES (?1, ?2)",
             "SELECT bytes FROM bytes WHERE content_hash = ?1"}) {}
  void insert(const std::string& hash, const std::string& bytes) {
    sqlite3_stmt* insert = db_.statement(0);
    sqlite3_bind_text(insert, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // SHA-256 of `bytes`, then the held bytes under that hash: true when they are `bytes`.
  bool held(const std::string& bytes) {
    sqlite3_stmt* select = db_.statement(1);
    const std::string hash = fenra::base::hex_encode(fenra::crypto::sha256(bytes_of(bytes)));
    sqlite3_bind_text(select, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    bool same = false;
    if (sqlite3_step(select) == SQLITE_ROW) {
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
      same = size == bytes.size() &&
             std::memcmp(sqlite3_column_blob(select, 0), bytes.data(), size) == 0;
    }
    sqlite3_reset(select);
    return same;
  }

 private:
  fenra::bench::BareDb db_;
};

// Each iteration writes one row of the pool through put_attestation (the timed figure) and
// then runs the bare limit on the same row; a fresh pair of stores per repetition.
void BM_PutAttestationAgainstBareVerifyAndInsert(benchmark::State& state) {
  const Pool pool = make_pool();
  PutStore store(pool);
  BareStore bare;
  using Clock = std::chrono::steady_clock;
  Clock::duration put_total{};
  Clock::duration bare_total{};
  std::size_t i = 0;
  for (auto _ : state) {
    const SignedRow& row = pool.rows[i++ % pool.rows.size()];
    const auto started = Clock::now();
    benchmark::DoNotOptimize(store.directory().put_attestation({row.row}));
    const auto put_done = Clock::now();
    if (!bare_verify(pool, row) || !bare.insert(row)) state.SkipWithError("bare limit failed");
    const auto bare_done = Clock::now();
    put_total += put_done - started;
    bare_total += bare_done - put_done;
    state.SetIterationTime(std::chrono::duration<double>(put_done - started).count());
  }
  const double put_seconds = std::chrono::duration<double>(put_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["put_per_s"] = n / put_seconds;
  state.counters["bare_per_s"] = n / bare_seconds;
  state.counters["ratio"] = bare_seconds / put_seconds;
  state.SetItemsProcessed(state.iterations());
}
// Every row is new to its store: the pool's size is the iteration count.
BENCHMARK(BM_PutAttestationAgainstBareVerifyAndInsert)
    ->Iterations(kRows)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Every row of the pool is written once before the run; each iteration then offers one held
// row again through put_attestation (the timed figure, AlreadyHeld) and runs the bare limit on
// its bytes. The offered row is the stored one, whose persist_row_hash the gate recomputed.
void BM_HeldReofferAgainstBareHashAndPointRead(benchmark::State& state) {
  const Pool pool = make_pool();
  PutStore store(pool);
  BareBytes bare;
  std::vector<fenra::records::SignedAttestation> held;
  std::vector<std::string> held_bytes;
  for (const SignedRow& row : pool.rows) {
    store.directory().put_attestation({row.row});
    std::optional<Attestation> stored = store.directory().get_attestation(row.row.attestation_id);
    if (!stored) {
      state.SkipWithError("row not stored");
      return;
    }
    std::string bytes = fenra::codecs::write_attestation(*stored);
    bare.insert(fenra::base::hex_encode(fenra::crypto::sha256(bytes_of(bytes))), bytes);
    held.push_back({std::move(*stored)});
    held_bytes.push_back(std::move(bytes));
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration put_total{};
  Clock::duration bare_total{};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = i++ % held.size();
    const auto started = Clock::now();
    const fenra::records::AttestationOutcome outcome = store.directory().put_attestation(held[n]);
    const auto put_done = Clock::now();
    const bool bare_held = bare.held(held_bytes[n]);
    const auto bare_done = Clock::now();
    if (outcome != fenra::records::AttestationOutcome::AlreadyHeld || !bare_held)
      state.SkipWithError("re-offer not held");
    put_total += put_done - started;
    bare_total += bare_done - put_done;
    state.SetIterationTime(std::chrono::duration<double>(put_done - started).count());
  }
  const double put_seconds = std::chrono::duration<double>(put_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["reoffer_per_s"] = n / put_seconds;
  state.counters["bare_per_s"] = n / bare_seconds;
  state.counters["ratio"] = bare_seconds / put_seconds;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeldReofferAgainstBareHashAndPointRead)
    ->Iterations(3000)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
