// A signed identity occurrence through put_identity_occurrence on a SQLite file store (the held
// record settlement, the admission with its hybrid verify, the row checks, the row hash and the
// transaction that writes the current row and its history), against the bare work of the same
// row in the same run: one hybrid verify (Ed25519 + ML-DSA-65 over the canonical envelope,
// signatures already decoded), the RFC 8785 form of the row and its SHA-256, and one bare
// sqlite3 insert (a prepared statement, one autocommit, the store's WAL pragmas). Both are
// timed row by row, interleaved, over one pool signed before the run; every row is new to its
// store. Each row is an identity's own occurrence, so the device re-key step (a write of its
// own, not part of the bare work) does not run. Counters: `ratio` (the apply's throughput over the bare work's) and the p50/p95/p99 of
// each, in microseconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "sqlite_bench_files.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
namespace json = fenra::base::json;
using fenra::records::SignedIdentityOccurrence;

constexpr int kRows = 300;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using fenra::bench::seed_of;

struct SignedRow {
  SignedIdentityOccurrence record;
  std::string canonical;  // the signed envelope's RFC 8785 bytes
  std::vector<std::uint8_t> classical;
  std::vector<std::uint8_t> pqc;
};

struct Pool {
  fenra::crypto::Ed25519KeyPair ed;
  fenra::crypto::MlDsa65KeyPair ml;
  std::vector<SignedRow> rows;
};

std::string identity(int i) { return "bench-identity-" + std::to_string(i); }

// Content-only occurrences, each the own occurrence of an identity of its own, signed by that
// identity over the envelope that names every typed member. The identities share one key pair.
Pool make_pool() {
  Pool pool{fenra::crypto::ed25519_keypair_from_seed(seed_of(11)),
            fenra::crypto::mldsa65_keypair_from_seed(seed_of(11 ^ 0x5a)),
            {}};
  const fenra::base::Instant asserted =
      fenra::federation::truncate_to_millis(fenra::base::parse_rfc3339("2026-03-01T10:00:00Z"));
  const fenra::records::EncryptionPubkeys keys{
      fenra::base::base64_encode(std::vector<std::uint8_t>(32, 3)),
      fenra::base::base64_encode(std::vector<std::uint8_t>(1184, 4))};
  for (int i = 0; i < kRows; ++i) {
    SignedRow out;
    fenra::records::IdentityOccurrence& row = out.record.identity_occurrence;
    row.identity_key_id = identity(i);
    row.occurrence_key_id = identity(i);
    row.device_class = "agent";
    row.asserted_at = asserted;
    row.encryption_pubkeys = keys;
    row.persist_row_hash = "caller-supplied";
    out.record.attesting_key_id = identity(i);
    out.record.signed_envelope = json::Value(json::Object{
        {"attesting_key_id", json::Value(identity(i))},
        {"identity_key_id", json::Value(identity(i))},
        {"occurrence_key_id", json::Value(row.occurrence_key_id)},
        {"device_class", json::Value(row.device_class)},
        {"encryption_pubkeys",
         json::Value(json::Object{{"x25519_base64", json::Value(keys.x25519_base64)},
                                  {"ml_kem_768_base64", json::Value(keys.ml_kem_768_base64)}})},
        {"asserted_at", json::Value(fenra::federation::format_rfc3339_millis(asserted))},
        {"valid_until", json::Value(nullptr)},
        {"hardware_attestation", json::Value(nullptr)},
    });
    out.canonical = json::jcs_canonical_bytes(out.record.signed_envelope);
    const auto classical = pool.ed.sign(bytes_of(out.canonical));
    out.classical.assign(classical.begin(), classical.end());
    std::vector<std::uint8_t> bound(out.canonical.begin(), out.canonical.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    out.pqc = fenra::crypto::mldsa65_sign_deterministic(pool.ml.signing_key(), bound);
    out.record.signature.ed25519_signature_base64 = fenra::base::base64_encode(out.classical);
    out.record.signature.mldsa65_signature_base64 = fenra::base::base64_encode(out.pqc);
    pool.rows.push_back(std::move(out));
  }
  return pool;
}

fenra::records::KeyRecord key_record(const std::string& key_id, const std::string& ed25519,
                                     std::optional<std::string> mldsa, const char* type) {
  fenra::records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = ed25519;
  record.pubkey_ml_dsa_65_base64 = std::move(mldsa);
  record.algorithm = "hybrid";
  record.identity_type = type;
  record.identity_ref = "ref-" + key_id;
  record.valid_from = fenra::base::parse_rfc3339("2026-01-01T00:00:00Z");
  record.registration_envelope = json::parse(R"({"key_id":")" + key_id + R"("})");
  record.original_content_hash = "00";
  record.scrub_signature_classical = "sig";
  record.scrub_key_id = key_id;
  record.scrub_timestamp = record.valid_from;
  record.persist_row_hash = "hash-" + key_id;
  return record;
}

// A migrated file store holding every identity's hybrid key record.
class OccurrenceStore {
 public:
  explicit OccurrenceStore(const Pool& pool) : file_("fenra-bench-identity-occurrence-") {
    for (int i = 0; i < kRows; ++i) {
      file_.directory().put_public_key({key_record(
          identity(i), fenra::base::base64_encode(pool.ed.public_key()),
          fenra::base::base64_encode(pool.ml.verifying_key()), "user")});
    }
  }
  const sqlite::SqliteDirectory& directory() const { return file_.directory(); }

 private:
  fenra::bench::DirectoryFile file_;
};

// The bare work's database: one table keyed by the pair, one prepared insert of the row's
// canonical form, its hash and the signature.
class BareStore {
 public:
  BareStore()
      : db_("fenra-bench-bare-occurrence-",
            "CREATE TABLE rows (identity TEXT NOT NULL, occurrence TEXT NOT NULL, row_json TEXT "
            "NOT NULL, row_hash TEXT NOT NULL, signature BLOB NOT NULL, PRIMARY KEY (identity, "
            "occurrence))",
            {"INSERT INTO rows (identity, occurrence, row_json, row_hash, signature) VALUES (?1, "
             "?2, ?3, ?4, ?5)"}) {}
  bool insert(const SignedRow& row, const std::string& row_json, const std::string& hash) {
    sqlite3_stmt* insert = db_.statement(0);
    const auto& occurrence = row.record.identity_occurrence;
    sqlite3_bind_text(insert, 1, occurrence.identity_key_id.data(),
                      static_cast<int>(occurrence.identity_key_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, occurrence.occurrence_key_id.data(),
                      static_cast<int>(occurrence.occurrence_key_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, row_json.data(), static_cast<int>(row_json.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, row.classical.data(), static_cast<int>(row.classical.size()),
                      SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  }

 private:
  fenra::bench::BareDb db_;
};

bool bare_work(const Pool& pool, const SignedRow& row, BareStore& bare) {
  std::vector<std::uint8_t> bound(row.canonical.begin(), row.canonical.end());
  bound.insert(bound.end(), row.classical.begin(), row.classical.end());
  if (!fenra::crypto::ed25519_verify(pool.ed.public_key(), bytes_of(row.canonical),
                                     row.classical) ||
      !fenra::crypto::mldsa65_verify(pool.ml.verifying_key(), bound, row.pqc)) {
    return false;
  }
  const std::string row_json = json::jcs_canonical_bytes(
      fenra::codecs::identity_occurrence_value(row.record.identity_occurrence));
  const std::string hash = fenra::base::hex_encode(fenra::crypto::sha256(bytes_of(row_json)));
  return bare.insert(row, row_json, hash);
}

double percentile_us(std::vector<double> seconds, double p) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(seconds.size() - 1) + 0.5);
  return seconds[std::min(at, seconds.size() - 1)] * 1e6;
}

void BM_IdentityOccurrenceApplyAgainstBareWork(benchmark::State& state) {
  const Pool pool = make_pool();
  OccurrenceStore store(pool);
  BareStore bare;
  using Clock = std::chrono::steady_clock;
  std::vector<double> apply_times;
  std::vector<double> bare_times;
  std::size_t i = 0;
  for (auto _ : state) {
    const SignedRow& row = pool.rows[i++ % pool.rows.size()];
    const auto started = Clock::now();
    store.directory().put_identity_occurrence(row.record);
    const auto applied = Clock::now();
    if (!bare_work(pool, row, bare)) state.SkipWithError("bare work failed");
    const auto bare_done = Clock::now();
    apply_times.push_back(std::chrono::duration<double>(applied - started).count());
    bare_times.push_back(std::chrono::duration<double>(bare_done - applied).count());
    state.SetIterationTime(apply_times.back());
  }
  for (const SignedRow& row : pool.rows) {
    if (store.directory().list_identity_occurrences_for(row.record.attesting_key_id).size() != 1) {
      state.SkipWithError("an occurrence was not stored");
      break;
    }
  }
  double apply_total = 0;
  double bare_total = 0;
  for (double t : apply_times) apply_total += t;
  for (double t : bare_times) bare_total += t;
  const double n = static_cast<double>(state.iterations());
  state.counters["apply_per_s"] = n / apply_total;
  state.counters["bare_per_s"] = n / bare_total;
  state.counters["ratio"] = bare_total / apply_total;
  state.counters["apply_p50_us"] = percentile_us(apply_times, 0.50);
  state.counters["apply_p95_us"] = percentile_us(apply_times, 0.95);
  state.counters["apply_p99_us"] = percentile_us(apply_times, 0.99);
  state.counters["bare_p50_us"] = percentile_us(bare_times, 0.50);
  state.counters["bare_p95_us"] = percentile_us(bare_times, 0.95);
  state.counters["bare_p99_us"] = percentile_us(bare_times, 0.99);
  state.SetItemsProcessed(state.iterations());
}
// Every row is new to its store: the pool's size is the iteration count.
BENCHMARK(BM_IdentityOccurrenceApplyAgainstBareWork)
    ->Iterations(kRows)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
