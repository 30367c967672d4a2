// Trace ingest's store on PostgreSQL: every call takes its own pooled client; nothing held
// between calls.

#include <string>
#include <utility>
#include <vector>

#include "fenra/codecs/trace_features.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/trace_detail.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/postgres/trace_keys.hpp"

namespace fenra::engine::trace {

namespace {

// Adapts the TraceStore interface to the PostgreSQL functions. Attestations go through the
// directory object, and the other reads and writes are given the backend's pool.
class PostgresTraceStore final : public TraceStore {
 public:
  PostgresTraceStore(std::shared_ptr<store::postgres::PostgresBackend> backend,
                     std::shared_ptr<const store::postgres::PostgresDirectory> directory)
      : backend_(std::move(backend)), directory_(std::move(directory)) {}

  // The reference stays valid as long as this store lives, because the store shares ownership of
  // the directory.
  const federation::FederationDirectory& directory() const override { return *directory_; }

  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    return store::postgres::lookup_live_public_key(backend_->pool(), key_id);
  }

  LiveKeySample sample_public_keys(std::size_t limit) const override {
    store::postgres::LiveFederationKeys keys =
        store::postgres::sample_live_public_keys(backend_->pool(), limit);
    // Converts the backend's struct to the interface's own, moving the ids out of the local
    // instead of copying them.
    return LiveKeySample{keys.count, std::move(keys.key_ids)};
  }

  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    // The cursor, limit and filter pass through unchanged; no range check happens at this level.
    return store::postgres::fetch_trace_events_page(backend_->pool(), after_event_id, limit,
                                                    agent_id_hash);
  }

  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    return directory_->attestation_insert_local_batch(inputs);
  }

  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    const store::postgres::TraceInsertCounts counts =
        store::postgres::insert_trace_events(backend_->pool(), rows);
    // Filled by position, so the order must follow the fields of TraceEventCounts: inserted first,
    // then conflicted.
    return TraceEventCounts{counts.inserted, counts.conflicted};
  }

  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    return store::postgres::insert_trace_llm_calls(backend_->pool(), rows);
  }

  // Splits the entries into three parallel columns in which index i of each belongs to the same
  // entry. Two entries give three vectors of length two. The loop must push exactly one value to
  // each vector per entry, or later features would be paired with the wrong trace or thought.
  void update_features_batch(std::span<const FeatureEntry> entries) const override {
    std::vector<std::string> trace_ids;
    std::vector<std::string> thought_ids;
    std::vector<std::string> features;
    trace_ids.reserve(entries.size());
    thought_ids.reserve(entries.size());
    features.reserve(entries.size());
    for (const FeatureEntry& entry : entries) {
      trace_ids.push_back(entry.trace_id);
      thought_ids.push_back(entry.thought_id);
      features.push_back(codecs::write_features(entry.features));
    }
    // An empty batch still makes this call, with three empty vectors.
    store::postgres::update_trace_features(backend_->pool(), trace_ids, thought_ids, features);
  }

 private:
  std::shared_ptr<store::postgres::PostgresBackend> backend_;
  std::shared_ptr<const store::postgres::PostgresDirectory> directory_;
};

}  // namespace

// Both pointers must be non-null, since the methods dereference them without a test. The store
// keeps its own share of each, so the caller may release its copies.
std::unique_ptr<TraceStore> postgres_trace_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend,
    std::shared_ptr<const store::postgres::PostgresDirectory> directory) {
  return std::make_unique<PostgresTraceStore>(std::move(backend), std::move(directory));
}

}  // namespace fenra::engine::trace
