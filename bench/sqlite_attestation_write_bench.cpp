// Local-tier attestation writes on SQLite: rows per second through the directory's local write
// (gate, attester lookup, row hash, one transaction with its projections), as single writes and
// as the batched form, against the physical limit of the same rows inserted by the store's write
// statements in one transaction. Each benchmark writes a file store of its own with the store's
// pragmas (WAL), so the ratio of the per-transaction figure to the batch-statement figure is the
// price of a commit per row plus the checks before it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
using fenra::records::LocalAttestationInput;

constexpr char kAttester[] = "bench-occurrence";

// A file store with one registered attester, removed with its WAL files at the end.
class WriteStore {
 public:
  WriteStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-attestations-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter_++) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    backend_->run_writer_task([](sqlite::Connection& db) {
      db.prepare_uncached(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, admitted_at) VALUES (?1, 'pk', 'hybrid', 'agent', 'ref', "
            "'2026-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?1, '2026-01-01T00:00:00+00:00', "
            "'h', '2026-01-01T00:00:00+00:00')")
          .bind(1, kAttester)
          .run();
    });
    directory_ = sqlite::SqliteDirectory::create(backend_);
  }
  ~WriteStore() {
    directory_.reset();
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }

  sqlite::SqliteDirectory& directory() { return *directory_; }
  sqlite::SqliteBackend& backend() { return *backend_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::shared_ptr<sqlite::SqliteDirectory> directory_;
};

LocalAttestationInput input(std::uint64_t i, std::uint64_t dimensions) {
  LocalAttestationInput in;
  in.attesting_key_id = kAttester;
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "memory:" + std::to_string(i % dimensions);
  in.attestation_envelope.extra.emplace("note",
                                        fenra::base::json::Value("row " + std::to_string(i)));
  in.weight = 0.5;
  return in;
}

// Appends, one transaction (and one commit) per row.
void BM_LocalInsertPerTransaction(benchmark::State& state) {
  WriteStore store;
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.directory().attestation_insert_local(input(i++, 64)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalInsertPerTransaction)->UseRealTime();

// Replaces over 64 dimensions: each write also deletes the earlier row of its dimension.
void BM_LocalUpsertPerTransaction(benchmark::State& state) {
  WriteStore store;
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.directory().attestation_upsert_local(input(i++, 64)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalUpsertPerTransaction)->UseRealTime();

// The batched operation: one call for range(0) rows (each row still its own transaction).
void BM_LocalInsertMany(benchmark::State& state) {
  WriteStore store;
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<LocalAttestationInput> inputs;
    for (std::uint64_t k = 0; k < batch; ++k) inputs.push_back(input(i++, 64));
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.directory().attestation_insert_local_many(inputs));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LocalInsertMany)->Arg(16)->Arg(256)->UseRealTime();

// The limit: the same rows (built, hashed and serialized as the write does) inserted by the
// store's write statements, range(0) rows per transaction.
void BM_LocalStatementsBatchTransaction(benchmark::State& state) {
  WriteStore store;
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t i = 0;
  for (auto _ : state) {
    store.backend().run_writer_task([&](sqlite::Connection& writer) {
      sqlite::Transaction transaction(writer);
      for (std::uint64_t k = 0; k < batch; ++k, ++i) {
        const LocalAttestationInput in = input(i, 64);
        fenra::records::Attestation row;
        row.attestation_id = "row-" + std::to_string(i);
        row.attesting_key_id = kAttester;
        row.attested_key_id = kAttester;
        row.attestation_type = in.attestation_type;
        row.weight = in.weight;
        row.asserted_at = fenra::base::Instant::now();
        row.attestation_envelope = fenra::codecs::envelope_core_value(in.attestation_envelope);
        row.scrub_key_id = kAttester;
        row.scrub_timestamp = row.asserted_at;
        row.cohort_scope = "self";
        row.tier = "local";
        row.persist_row_hash = fenra::codecs::attestation_row_hash(row);
        const std::string envelope = fenra::base::json::write_compact(row.attestation_envelope);
        const fenra::base::Instant admitted = sqlite::select_max_timestamp(
            writer, "federation_attestations", "COALESCE(admitted_at, promoted_at, asserted_at)");
        sqlite::insert_local_attestation_row(writer, row, envelope, {}, admitted);
        sqlite::write_attestation_subject_rows(writer, row, in.attestation_envelope.dimension,
                                               "local");
      }
      transaction.commit();
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LocalStatementsBatchTransaction)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
