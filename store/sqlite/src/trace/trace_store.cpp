// Trace ingest's store on SQLite: key reads on a borrowed reader (the writer when the store
// has none), each write one job on the writer under its mutex; nothing held between calls.

#include "fenra/store/sqlite/trace_store.hpp"

#include <utility>

#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/task_pages.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_keys.hpp"
#include "fenra/store/sqlite/trace_public_keys.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/trace.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace store::trace;

// Both pointers are dereferenced without a check, so neither may be null. The methods are const
// even where they write, because what changes is the database and not the members.
class SqliteTraceStore final : public TraceStore {
 public:
  SqliteTraceStore(std::shared_ptr<store::sqlite::SqliteBackend> backend,
                   std::shared_ptr<const store::sqlite::SqliteDirectory> directory)
      : backend_(std::move(backend)), directory_(std::move(directory)) {}

  // The reference stays valid for as long as this store lives, since the store shares ownership of
  // the directory.
  const federation::FederationDirectory& directory() const override { return *directory_; }

  // The task's result is what this method returns, so the lambda can capture the key id by
  // reference.
  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    return backend_->run_reader_task([&](store::sqlite::Connection& connection) {
      return store::sqlite::lookup_live_public_key(connection, key_id);
    });
  }

  LiveKeySample sample_public_keys(std::size_t limit) const override {
    return backend_->run_reader_task([&](store::sqlite::Connection& connection) {
      store::sqlite::LiveFederationKeys keys =
          store::sqlite::sample_live_public_keys(connection, limit);
      // The count and the ids come from the same sampling call on one connection. The ids are
      // moved out of the local result, which is not used afterwards.
      return LiveKeySample{keys.count, std::move(keys.key_ids)};
    });
  }

  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    // Local attestations go through the directory, not through a job opened here, and its outcomes
    // are handed back unchanged.
    return directory_->attestation_insert_local_batch(inputs);
  }

  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    // The whole span is one writer job. Its rows are captured by reference and need to live only
    // until the call returns.
    return backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      const store::sqlite::TraceInsertCounts counts =
          store::sqlite::insert_trace_events(writer, rows);
      // Converted by position from the SQLite counts to the interface's type: inserted first,
      // conflicted second.
      return TraceEventCounts{counts.inserted, counts.conflicted};
    });
  }

  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    // A separate job from the one for trace events, so other writes may run between the two.
    return backend_->run_writer_task([&](store::sqlite::Connection& writer) {
      return store::sqlite::insert_trace_llm_calls(writer, rows);
    });
  }

  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    // Passes the backend itself and not a connection, so no reader task is opened at this level.
    return store::sqlite::fetch_trace_events_page(*backend_, after_event_id, limit, agent_id_hash);
  }

  // Rows ingested on SQLite keep extracted_features NULL: nothing is written, so the ingest does
  // not compute them.
  void update_features_batch(std::span<const FeatureEntry>) const override {}
  // Belongs with the empty update above: answering true while that method discards its input would
  // lose the features. The column can still be filled one thought at a time through
  // SqliteTraceRecords::write_features.
  bool keeps_features() const override { return false; }

 private:
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
  std::shared_ptr<const store::sqlite::SqliteDirectory> directory_;
};

// Forwards each call to the free function of the same name, which opens its own reader or writer
// tasks. It needs a non-null backend, as each method dereferences it unchecked.
class SqliteTraceRecords final : public TraceRecords {
 public:
  explicit SqliteTraceRecords(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  std::optional<records::Features> read_features(const std::string& trace_id,
                                                 const std::string& thought_id) const override {
    // The sqlite:: prefix is required here and in the methods below: inside the class the plain
    // name finds the member, which hides the free function.
    return sqlite::read_features(*backend_, trace_id, thought_id);
  }
  void write_features(const std::string& trace_id, const std::string& thought_id,
                      const records::Features& features) const override {
    sqlite::write_features(*backend_, trace_id, thought_id, features);
  }
  Classifications read_classifications(const std::string& trace_id,
                                       const std::string& thought_id) const override {
    // Empty when nothing is stored, unlike read_features, which answers nullopt.
    return sqlite::read_classifications(*backend_, trace_id, thought_id);
  }
  void write_classifications(const std::string& trace_id, const std::string& thought_id,
                             const Classifications& classifications) const override {
    sqlite::write_classifications(*backend_, trace_id, thought_id, classifications);
  }

  DsarDeleteReport delete_traces_for_agent(const std::string& agent_id_hash,
                                           const std::string& signature_key_id,
                                           bool include_federation_key) const override {
    // Limited to events under both the agent hash and the signing key. With the flag set, the
    // matching key and the directory rows naming it go in the same transaction.
    return sqlite::delete_traces_for_agent(*backend_, agent_id_hash, signature_key_id,
                                           include_federation_key);
  }
  TraceErasureReport delete_traces_for_agent_id_hash(const std::string& agent_id_hash,
                                                     base::Instant erased_at) const override {
    // Covers the agent's events under every signing key and leaves the directory's keys alone. The
    // given instant goes into the tombstones, the report and the audit row, so all three agree.
    return sqlite::delete_traces_for_agent_id_hash(*backend_, agent_id_hash, erased_at);
  }

  std::optional<std::string> register_accord_public_key(
      const std::string& signature_key_id, const std::string& public_key_b64,
      const std::string& algorithm, const std::optional<std::string>& description,
      const std::optional<base::Instant>& expires_at,
      const std::optional<std::string>& added_by) const override {
    // Several arguments share a type, so a swapped pair would still compile; keep their order in
    // step with the free function.
    return sqlite::register_accord_public_key(*backend_, signature_key_id, public_key_b64,
                                              algorithm, description, expires_at, added_by);
  }

  // The page check reads the limit back as signed, so a negative one is named as given.
  std::string list_trace_summaries(const rq::TraceFilter& filter,
                                   const std::optional<rq::TraceCursor>& cursor, std::int64_t limit,
                                   const rq::CallerScope& scope) const override {
    // The cast loses nothing: -1 becomes 18446744073709551615, which reads back as -1.
    return sqlite::list_trace_summaries(*backend_, filter, cursor,
                                        static_cast<std::uint64_t>(limit), scope);
  }
  std::optional<std::string> get_trace_summary(const std::string& trace_id,
                                               const rq::CallerScope& scope) const override {
    return sqlite::get_trace_summary(*backend_, trace_id, scope);
  }
  std::optional<std::string> get_trace_detail(const std::string& trace_id,
                                              const rq::CallerScope& scope) const override {
    return sqlite::get_trace_detail(*backend_, trace_id, scope);
  }
  std::string list_tasks(const rq::TaskFilter& filter, const std::optional<rq::TaskCursor>& cursor,
                         std::int64_t limit, const rq::CallerScope& scope) const override {
    // The limit stays signed here, so no cast is needed as it is for the summaries.
    return sqlite::list_tasks(*backend_, filter, cursor, limit, scope);
  }
  std::string list_llm_calls(const LlmCallFilter& filter,
                             const std::optional<LlmCallCursor>& cursor,
                             std::int64_t limit) const override {
    // The result is already JSON text holding the page and its next cursor; a refused limit or
    // cursor version surfaces as an exception.
    return sqlite::list_llm_calls(*backend_, filter, cursor, limit);
  }
  std::string aggregate_llm_costs(const LlmCallFilter& filter) const override {
    // All four rollup statements run inside one reader task, so the reader is held until the last
    // of them is done.
    return sqlite::aggregate_llm_costs(*backend_, filter);
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// Takes over the caller's two references without copying them; the backend and the directory then
// live at least as long as the store.
std::unique_ptr<trace::TraceStore> make_trace_store(
    std::shared_ptr<SqliteBackend> backend, std::shared_ptr<const SqliteDirectory> directory) {
  return std::make_unique<SqliteTraceStore>(std::move(backend), std::move(directory));
}

// Given the same backend as make_trace_store, the two objects share it, and either may be
// destroyed first.
std::unique_ptr<trace::TraceRecords> make_trace_records(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteTraceRecords>(std::move(backend));
}

}  // namespace fenra::store::sqlite
