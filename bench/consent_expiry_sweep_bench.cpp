// One consent expiry pass over a SQLite store of 100,000 federation-tier rows against the
// physical limit, side by side in one loop: our side runs the pass (every row paged through the
// directory and read, the grants' lapse instants, one read of the grantee's rows, and the
// expiry rows of the grants newly lapsed signed with both halves and written through admission);
// the bare side pages the same rows with bare sqlite3 calls running the same statement text with
// the same binds and stepping the same columns, then makes the same number of hybrid signatures
// over rows of the same size. Each pass finds 8 grants newly lapsed. The figure is the ratio of
// the medians, bare over ours (target 0.7), beside our median; scan_ratio is the same pair
// rerun with nothing newly lapsed (the scan alone against bare paging alone).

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

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/consent_expiry_sweep.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/testing/signers.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
using fenra::base::Instant;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100'000;
constexpr int kPasses = 16;
constexpr int kLapsesPerPass = 8;
constexpr int kGrants = kPasses * kLapsesPerPass;
constexpr std::int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr std::uint32_t kPage = 10'000;

// The statement the directory pages the federation tier with, from the start and from a cursor.
constexpr const char* kFirstPage =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, additional_scrubs, COALESCE(admitted_at, promoted_at, asserted_at) AS _pos "
    "FROM federation_attestations WHERE (?1 IS NULL OR COALESCE(admitted_at, promoted_at, "
    "asserted_at) > ?1 OR (COALESCE(admitted_at, promoted_at, asserted_at) = ?1 AND "
    "attestation_id > ?2)) AND tier = 'federation' ORDER BY COALESCE(admitted_at, promoted_at, "
    "asserted_at) ASC, attestation_id ASC LIMIT ?3";
constexpr const char* kNextPage =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, additional_scrubs, COALESCE(admitted_at, promoted_at, asserted_at) AS _pos "
    "FROM federation_attestations WHERE COALESCE(admitted_at, promoted_at, asserted_at) >= ?1 AND "
    "(COALESCE(admitted_at, promoted_at, asserted_at) > ?1 OR (COALESCE(admitted_at, "
    "promoted_at, asserted_at) = ?1 AND attestation_id > ?2)) AND tier = 'federation' ORDER BY "
    "COALESCE(admitted_at, promoted_at, asserted_at) ASC, attestation_id ASC LIMIT ?3";

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "sqlite3_exec";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

std::string at_seconds(std::int64_t seconds) {
  return fenra::base::format_rfc3339(Instant{seconds, 0});
}

class SweepStore {
 public:
  SweepStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-expiry-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    services_.directory = sqlite::SqliteDirectory::create(backend_);
    services_.local_signer = signer_;
    services_.classical_signer = std::make_shared<fenra::keyring::Ed25519SoftwareSigner>(
        fenra::keyring::Ed25519SoftwareSigner::new_with_seed(fenra::test_support::filled_seed(41),
                                                             "node"));
    const auto backend = backend_;
    fenra::engine::register_self_federation_key(
        services_, [backend](const std::string& key) { backend->set_node_key_id(key); },
        {.identity_type = "node", .identity_ref = "bench"});
    if (sqlite3_open_v2(path_.c_str(), &bare_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("bare open failed");
    }
    sqlite3_busy_timeout(bare_, 5000);
    fill();
    exec(bare_, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -8192;");
  }
  ~SweepStore() {
    sqlite3_close(bare_);
    services_.directory.reset();
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }

  const fenra::engine::EngineServices& services() const { return services_; }
  const fenra::records::LocalSigner& signer() const { return *signer_; }
  sqlite3* bare() const { return bare_; }

 private:
  // The grantee and the subject are registered keys, as admission of an expiry row needs; the
  // rest of the rows are scores by many authors about others, admitted one second apart.
  void fill() {
    exec(bare_, "BEGIN");
    for (const char* key : {"grantee", "subject"}) {
      exec(bare_,
           std::string("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
                       "identity_type, identity_ref, valid_from, registration_envelope, "
                       "original_content_hash, scrub_signature_classical, scrub_key_id, "
                       "scrub_timestamp, persist_row_hash, admitted_at) VALUES ('") +
               key + "', 'pk', 'hybrid', 'user', 'ref', '" + at_seconds(kT0) +
               "', '{}', X'00ff', "
               "'sig', '" +
               key + "', '" + at_seconds(kT0) + "', 'h', '" + at_seconds(kT0) + "')");
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        bare_,
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
        "admitted_at) VALUES (?1, ?2, ?3, 'scores', ?4, ?5, ?6, X'00ff', ?7, ?2, ?4, "
        "?8, '[]', ?9)",
        -1, &insert, nullptr);
    const std::string signature(88, 's');
    for (int i = 0; i < kRows; ++i) {
      const bool grant = i % (kRows / kGrants) == 0 && i / (kRows / kGrants) < kGrants;
      const int grant_index = i / (kRows / kGrants);
      const std::string id = "row-" + std::to_string(i);
      const std::string author = grant ? "subject" : "author-" + std::to_string(i % 997);
      const std::string about = grant ? "grantee" : "about-" + std::to_string(i % 1009);
      const std::string asserted = at_seconds(kT0);
      const std::string envelope =
          grant ? R"({"dimension":"consent:state:granted:v1","scope":["analytics"]})"
                : R"({"dimension":"trust:bench:v1","note":"a filler score"})";
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, author.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, about.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, asserted.c_str(), -1, SQLITE_TRANSIENT);
      if (grant) {
        // Grant n lapses n + 1 hours in; pass k finds grants 8k .. 8k + 7 newly lapsed.
        const std::string expires = at_seconds(kT0 + 3600 * (grant_index + 1));
        sqlite3_bind_text(insert, 5, expires.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      sqlite3_bind_text(insert, 6, envelope.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, signature.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 8, ("h-" + id).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 9, at_seconds(kT0 + i).c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(bare_));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(bare_, "COMMIT");
  }

  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::shared_ptr<const fenra::records::LocalSigner> signer_ =
      fenra::test_support::local_signer("node", 41, true);
  fenra::engine::EngineServices services_;
  sqlite3* bare_ = nullptr;
};

// Bare paging of the same rows: every column stepped as the decoder reads it.
std::uint64_t bare_pass(sqlite3* db) {
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* next = nullptr;
  sqlite3_prepare_v2(db, kFirstPage, -1, &first, nullptr);
  sqlite3_prepare_v2(db, kNextPage, -1, &next, nullptr);
  std::uint64_t bytes = 0;
  std::string position;
  std::string last_id;
  for (int page = 0; page < 128; ++page) {
    sqlite3_stmt* statement = page == 0 ? first : next;
    if (page == 0) {
      sqlite3_bind_null(statement, 1);
      sqlite3_bind_null(statement, 2);
    } else {
      sqlite3_bind_text(statement, 1, position.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, last_id.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(statement, 3, kPage);
    std::uint32_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++rows;
      for (int column = 0; column < 22; ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_BLOB) {
          bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column));
          benchmark::DoNotOptimize(sqlite3_column_blob(statement, column));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
          bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column));
        }
      }
      last_id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      position = reinterpret_cast<const char*>(sqlite3_column_text(statement, 21));
    }
    sqlite3_reset(statement);
    if (rows < kPage) break;
  }
  sqlite3_finalize(first);
  sqlite3_finalize(next);
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ConsentExpiryPassVsBarePaging(benchmark::State& state) {
  fenra::base::log::Capture quiet;
  SweepStore store;
  // An expiry row's signed bytes are some 400 bytes of canonical JSON.
  const std::vector<std::uint8_t> message(400, 0x7b);
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> ours_scan;
  std::vector<double> bare_scan;
  int pass = 0;
  for (auto _ : state) {
    const Instant now{kT0 + 3600 * kLapsesPerPass * (pass + 1), 0};
    const Clock::time_point start = Clock::now();
    const fenra::engine::ConsentExpirySweepReport report =
        fenra::engine::run_consent_expiry_sweep(store.services(), now);
    const Clock::time_point mid = Clock::now();
    benchmark::DoNotOptimize(bare_pass(store.bare()));
    for (int i = 0; i < kLapsesPerPass; ++i) {
      benchmark::DoNotOptimize(store.signer().sign_hybrid(message));
    }
    const Clock::time_point end = Clock::now();
    if (report.emitted != kLapsesPerPass || report.skipped != 0) {
      state.SkipWithError("the pass did not record exactly its newly lapsed grants");
      break;
    }
    // The same pair with nothing newly lapsed: the scan alone against bare paging alone.
    const Clock::time_point rerun = Clock::now();
    benchmark::DoNotOptimize(fenra::engine::run_consent_expiry_sweep(store.services(), now));
    const Clock::time_point rerun_end = Clock::now();
    benchmark::DoNotOptimize(bare_pass(store.bare()));
    const Clock::time_point bare_end = Clock::now();
    ours.push_back(std::chrono::duration<double>(mid - start).count());
    bare.push_back(std::chrono::duration<double>(end - mid).count());
    ours_scan.push_back(std::chrono::duration<double>(rerun_end - rerun).count());
    bare_scan.push_back(std::chrono::duration<double>(bare_end - rerun_end).count());
    state.SetIterationTime(ours.back());
    ++pass;
  }
  if (ours.empty()) return;
  state.counters["ours_p50_ms"] = median(ours) * 1e3;
  state.counters["bare_p50_ms"] = median(bare) * 1e3;
  state.counters["ratio"] = median(bare) / median(ours);
  state.counters["scan_ratio"] = median(bare_scan) / median(ours_scan);
}
BENCHMARK(BM_ConsentExpiryPassVsBarePaging)
    ->UseManualTime()
    ->Iterations(kPasses)
    ->Unit(benchmark::kMillisecond);

}  // namespace
