// Trace ingest's store on SQLite: key reads on a borrowed reader (the writer when the store
// has none), each write one job on the writer under its mutex; nothing held between calls.

#include <utility>

#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_keys.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"

namespace fenra::engine::trace {

namespace {

// Adapts the TraceStore interface to the SQLite functions, wrapping key reads and row inserts in
// backend tasks that supply the connection.
class SqliteTraceStore final : public TraceStore {
 public:
  SqliteTraceStore(std::shared_ptr<store::sqlite::SqliteBackend> backend,
                   std::shared_ptr<const store::sqlite::SqliteDirectory> directory)
      : backend_(std::move(backend)), directory_(std::move(directory)) {}

  const federation::FederationDirectory& directory() const override { return *directory_; }

  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    // Capturing by reference works because the task's result is what this method returns, so the
    // lambda has finished while key_id is still in scope.
    return backend_->run_reader_task([&](store::sqlite::Connection& connection) {
      return store::sqlite::lookup_live_public_key(connection, key_id);
    });
  }

  LiveKeySample sample_public_keys(std::size_t limit) const override {
    return backend_->run_reader_task([&](store::sqlite::Connection& connection) {
      store::sqlite::LiveFederationKeys keys =
          store::sqlite::sample_live_public_keys(connection, limit);
      return LiveKeySample{keys.count, std::move(keys.key_ids)};
    });
  }

  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    // Handed to the directory object directly, without a writer task opened here.
    return directory_->attestation_insert_local_batch(inputs);
  }

  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    // The whole span goes into one writer job, so other writer jobs run before or after the batch
    // and not between its rows.
    return backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      const store::sqlite::TraceInsertCounts counts =
          store::sqlite::insert_trace_events(writer, rows);
      return TraceEventCounts{counts.inserted, counts.conflicted};
    });
  }

  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    // A separate job from insert_trace_events, so another writer may run between a trace's events
    // and its LLM calls.
    return backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      return store::sqlite::insert_trace_llm_calls(writer, rows);
    });
  }

  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    // This function takes the backend itself and not a connection, so no reader task is opened
    // around it.
    return store::sqlite::fetch_trace_events_page(*backend_, after_event_id, limit, agent_id_hash);
  }

  // Rows ingested on SQLite keep extracted_features NULL: nothing is written, so the ingest does
  // not compute them.
  void update_features_batch(std::span<const FeatureEntry>) const override {}
  // Must stay false while update_features_batch is empty: that override discards its entries
  // without an error, so a caller told otherwise would lose the features it computed. Storing them
  // would mean changing both together.
  bool keeps_features() const override { return false; }

 private:
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
  std::shared_ptr<const store::sqlite::SqliteDirectory> directory_;
};

}  // namespace

// Neither pointer may be null, because the methods dereference both without a test.
std::unique_ptr<TraceStore> sqlite_trace_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend,
    std::shared_ptr<const store::sqlite::SqliteDirectory> directory) {
  return std::make_unique<SqliteTraceStore>(std::move(backend), std::move(directory));
}

}  // namespace fenra::engine::trace
