// The post-quantum completion sweep over a thousand hybrid-pending attestations in a SQLite
// file against the physical limit, side by side in one loop: our side runs one pass through the
// directory (each row listed, its envelope canonicalized, the bound ML-DSA-65 half made over the
// canonical bytes and the classical signature, and attached: the guarded update, the new row
// hash and the signed wire index entry); the bare side makes the same signature over the same
// bytes, prepared beforehand, and runs one bare UPDATE per row on the same file. The figure is
// the ratio of the medians, bare over ours (target 0.8), beside our p50/p95/p99 per pass.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/pqc_sweep.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/testing/signers.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
using Clock = std::chrono::steady_clock;

// Also the limit handed to the sweep and the count its report must match, so a single pass has to
// finish the whole table.
constexpr int kRows = 1000;
// Fixes the sample count behind the percentiles: each iteration yields one timing for each side.
constexpr int kPasses = 12;
constexpr std::int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z

// SQLite allocates the message itself, so it is copied into a string and freed before the throw;
// otherwise the exception would leak it.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "sqlite3_exec";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// The span borrows the text's storage, so the string behind it must outlive the call that reads
// it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Row {
  std::string id;
  // This is the exact message the ML-DSA-65 signature covers. Building it in advance keeps
  // canonicalization and classical signing out of the bare side's time.
  std::vector<std::uint8_t> bound;  // canonical envelope bytes, then the raw classical signature
};

// Owns one database file opened twice: through the backend and directory for the sweep, and
// through a plain sqlite3 handle for setup, resets and the bare updates. Both sides therefore work
// on the same rows.
class PendingStore {
 public:
  PendingStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-pqc-sweep-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    directory_ = sqlite::SqliteDirectory::create(backend_);
    // Opened without SQLITE_OPEN_CREATE, so the backend has to have made the file first.
    if (sqlite3_open_v2(path_.c_str(), &bare_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("bare open failed");
    }
    // Two connections share the file, so a lock held by the other is waited on for up to five
    // seconds instead of failing at once.
    sqlite3_busy_timeout(bare_, 5000);
    // This setting belongs to a connection, not to the file, so the bare handle needs its own.
    exec(bare_, "PRAGMA synchronous = NORMAL");
    fill();
  }
  ~PendingStore() {
    // sqlite3_close refuses while a prepared statement is still live, so whoever prepares one on
    // bare() must finalize it before the store is destroyed.
    sqlite3_close(bare_);
    directory_.reset();
    backend_.reset();
    std::error_code ignored;
    // The files go only after both owners have let go of them. The error_code overload keeps a
    // missing side file from throwing out of the destructor.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }

  const fenra::federation::FederationDirectory& directory() const { return *directory_; }
  const fenra::records::LocalSigner& signer() const { return *signer_; }
  sqlite3* bare() const { return bare_; }
  const std::vector<Row>& rows() const { return rows_; }

  // Puts every row back to pending. The bare UPDATE matches only a null pqc_completed_at, and a
  // step that matches nothing still returns SQLITE_DONE, so skipping this reset would time empty
  // updates without any error.
  void make_pending() {
    exec(bare_,
         "UPDATE federation_attestations SET scrub_signature_pqc = NULL, pqc_completed_at = NULL");
  }

 private:
  // Attestations of some 300 bytes of envelope, each with its real Ed25519 half.
  void fill() {
    // One transaction around all the inserts avoids a commit per row during setup.
    exec(bare_, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        bare_,
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, admitted_at) VALUES (?1, 'node', ?2, 'scores', ?3, "
        "?4, X'00ff', ?5, 'node', ?3, 'h', '[]', ?3)",
        -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      Row row;
      // The offset keeps the ids at equal width, att-100000 to att-100999, so their text order is
      // also their numeric order.
      row.id = "att-" + std::to_string(100000 + i);
      // Spreads the rows over 97 subjects: row 96 is about-96 and row 97 is about-0 again.
      const std::string about = "about-" + std::to_string(i % 97);
      // Rows are one second apart, so the last, i = 999, is asserted at 00:16:39Z.
      const std::string asserted = fenra::base::format_rfc3339(fenra::base::Instant{kT0 + i, 0});
      const std::string envelope =
          R"({"attestation_id":")" + row.id + R"(","attested_key_id":")" + about +
          R"(","attesting_key_id":"node","dimension":"trust:bench:v1","asserted_at":")" +
          asserted + R"(","evidence_refs":[],"note":"a filler score of a bench row","weight":0.5})";
      // The envelope is stored with its keys unsorted, while the signature covers the canonical
      // form, in which asserted_at comes first.
      const std::string canonical =
          fenra::base::json::jcs_canonical_bytes(fenra::base::json::parse(envelope));
      const fenra::crypto::Ed25519Signature classical = signer_->sign_classical(bytes_of(canonical));
      const std::string classical_b64 = fenra::base::base64_encode(classical);
      row.bound.assign(canonical.begin(), canonical.end());
      row.bound.insert(row.bound.end(), classical.begin(), classical.end());
      // SQLITE_TRANSIENT makes SQLite copy the text, as these strings die with the loop iteration.
      sqlite3_bind_text(insert, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, about.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, asserted.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, envelope.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, classical_b64.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(bare_));
      sqlite3_reset(insert);
      rows_.push_back(std::move(row));
    }
    sqlite3_finalize(insert);
    exec(bare_, "COMMIT");
  }

  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory_;
  // A default member initializer runs before the constructor body, so fill() can already sign. The
  // seed 43 is tied to the 44 used for the bare side's key; change them together.
  std::shared_ptr<const fenra::records::LocalSigner> signer_ =
      fenra::test_support::local_signer("node", 43, true);
  sqlite3* bare_ = nullptr;
  std::vector<Row> rows_;
};

// The same signatures over the same bytes, and one bare UPDATE a row in its own transaction.
void bare_pass(const PendingStore& store, const fenra::crypto::MlDsa65KeyPair& keys,
               sqlite3_stmt* update) {
  // Formatted once per pass, so the rows share a completion time and the loop pays only for
  // signing, encoding and updating.
  const std::string completed = fenra::base::format_rfc3339(fenra::base::Instant::now());
  for (const Row& row : store.rows()) {
    // Deterministic signing gives the same bytes for the same key and message, so each pass writes
    // identical signatures.
    const std::vector<std::uint8_t> signature =
        fenra::crypto::mldsa65_sign_deterministic(keys.signing_key(), row.bound);
    const std::string signature_b64 = fenra::base::base64_encode(signature);
    sqlite3_bind_text(update, 1, signature_b64.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, completed.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 3, row.id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(update) != SQLITE_DONE) throw std::runtime_error("bare update failed");
    sqlite3_reset(update);
  }
}

// Takes a copy to sort and picks one sample without interpolating. With 12 samples, p = 0.5 gives
// index 6, the seventh smallest, while 0.95 (11.4) and 0.99 (11.88) both truncate to index 11, the
// slowest pass. The input must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1,
                                  static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

void BM_PqcSweepThousandRowsVsBareSignAndUpdate(benchmark::State& state) {
  fenra::base::log::Capture quiet;
  PendingStore store;
  // The engine signer's ML-DSA-65 key: the test signers derive it from the next seed byte.
  const fenra::crypto::MlDsa65KeyPair keys =
      fenra::crypto::mldsa65_keypair_from_seed(fenra::test_support::filled_seed(44));
  sqlite3_stmt* update = nullptr;
  // Prepared once outside the loop, so the bare side's timing holds no SQL parsing.
  sqlite3_prepare_v2(store.bare(),
                     "UPDATE federation_attestations SET scrub_signature_pqc = ?1, "
                     "pqc_completed_at = ?2 WHERE attestation_id = ?3 AND pqc_completed_at IS NULL",
                     -1, &update, nullptr);
  std::vector<double> ours;
  std::vector<double> bare;
  for (auto _ : state) {
    // Runs before the clock starts, so the reset is charged to neither side.
    store.make_pending();
    const Clock::time_point start = Clock::now();
    const fenra::engine::PqcSweepReport report =
        fenra::engine::pqc_sweep_pass(store.directory(), store.signer(), kRows);
    const Clock::time_point mid = Clock::now();
    // A pass that signed fewer rows did less work and would look faster. Leaving before the
    // push_back calls keeps both sample vectors the same length.
    if (report.attestations.signed_ != kRows) {
      state.SkipWithError("the pass did not complete every pending row");
      break;
    }
    // The sweep has just completed every row, so they must be made pending again for the bare
    // side.
    store.make_pending();
    const Clock::time_point bare_start = Clock::now();
    bare_pass(store, keys, update);
    const Clock::time_point end = Clock::now();
    ours.push_back(std::chrono::duration<double>(mid - start).count());
    bare.push_back(std::chrono::duration<double>(end - bare_start).count());
    // Only our pass is reported as the benchmark's time; the bare side shows up solely in the
    // counters.
    state.SetIterationTime(ours.back());
  }
  sqlite3_finalize(update);
  // Reached with no samples when the first pass fails; percentile could not index an empty vector.
  if (ours.empty()) return;
  state.counters["ours_p50_ms"] = percentile(ours, 0.5) * 1e3;
  state.counters["ours_p95_ms"] = percentile(ours, 0.95) * 1e3;
  state.counters["ours_p99_ms"] = percentile(ours, 0.99) * 1e3;
  state.counters["bare_p50_ms"] = percentile(bare, 0.5) * 1e3;
  // Below 1 when our pass is the slower: a bare median of 400 ms against 500 ms for ours gives
  // 0.8.
  state.counters["ratio"] = percentile(bare, 0.5) / percentile(ours, 0.5);
}
BENCHMARK(BM_PqcSweepThousandRowsVsBareSignAndUpdate)
    ->UseManualTime()
    ->Iterations(kPasses)
    ->Unit(benchmark::kMillisecond);

}  // namespace
