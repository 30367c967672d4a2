#pragma once

// What trace ingest needs of the engine's store, one object per backend: the directory, the
// signer-key reads of signature verification, the batched local attestation write, the two
// row writes and the event pager for readers that stream the table. The SQLite and
// PostgreSQL stores implement it; the pipeline and the verification are written once over it.
//
// Every operation is synchronous and may be called from any thread (the SQLite reads borrow a
// reader connection, the writes take the writer under its mutex; PostgreSQL takes a pooled
// client per call). Failures are store::StoreError whose text names the step.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/common/local_write_batch.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/records/trace_features.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
class SqliteDirectory;
}  // namespace fenra::store::sqlite
namespace fenra::store::postgres {
class PostgresBackend;
class PostgresDirectory;
}  // namespace fenra::store::postgres
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::trace {

// The live keys of federation_keys (valid_until unset or later than the database's clock):
// how many, and the first ids in ascending key_id order.
struct LiveKeySample {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;

  bool operator==(const LiveKeySample&) const = default;
};

struct TraceEventCounts {
  std::uint64_t inserted = 0;    // rows trace_events took
  std::uint64_t conflicted = 0;  // rows offered minus inserted, never below 0

  bool operator==(const TraceEventCounts&) const = default;
};

// The features extracted from one trace, for every stored row of (trace_id, thought_id).
struct FeatureEntry {
  std::string trace_id;
  std::string thought_id;
  records::Features features;

  bool operator==(const FeatureEntry&) const = default;
};

class TraceStore {
 public:
  virtual ~TraceStore() = default;

  virtual const federation::FederationDirectory& directory() const = 0;

  // The stored pubkey_ed25519_base64 of the live federation_keys row named exactly
  // `key_id`; none when there is no live row. Failure texts begin "lookup_public_key: " (a
  // PostgreSQL pool or column failure passes as it is).
  virtual std::optional<std::string> lookup_public_key(std::string_view key_id) const = 0;
  // The count of live keys and up to `limit` of their ids.
  virtual LiveKeySample sample_public_keys(std::size_t limit) const = 0;

  // The append form of the directory's local attestation write over a batch: one outcome per
  // input, in order, each input checked as attestation_insert_local checks it; the accepted rows
  // share one transaction, a refused one leaving the others (store/common/local_write_batch.hpp).
  virtual std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const = 0;
  // All rows with their thought signatures in one transaction; rows already stored under the
  // dedup key are skipped and counted as conflicted. Never called with an empty list.
  virtual TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const = 0;
  // All rows in one transaction, without deduplication; answers the number inserted.
  virtual std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const = 0;
  // Writes each entry's features into extracted_features of its trace's rows, in one statement
  // outside any transaction (PostgreSQL). The SQLite store keeps no features at ingest and
  // writes nothing. Never called with an empty list.
  virtual void update_features_batch(std::span<const FeatureEntry> entries) const = 0;
  // Up to `limit` events (with their event_id) whose event_id is above `after_event_id`, of
  // `agent_id_hash` only when given, in ascending event_id; the same page on either store. The
  // caller passes the largest event_id it received as the next `after_event_id` and stops at an
  // empty page. Failures name the store's step (SQLite "prepare: ", "query_map: ", "row map: ";
  // PostgreSQL "pool: ", "fetch_trace_events_page: ", the row decoder's texts).
  virtual std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const = 0;
  // False for a store whose update_features_batch writes nothing: the ingest then skips
  // extracting the features, whose only use is that write.
  virtual bool keeps_features() const { return true; }
};

std::unique_ptr<TraceStore> sqlite_trace_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend,
    std::shared_ptr<const store::sqlite::SqliteDirectory> directory);
std::unique_ptr<TraceStore> postgres_trace_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend,
    std::shared_ptr<const store::postgres::PostgresDirectory> directory);
// The trace store over whichever backend the engine's parts run on, with that store's own
// directory.
std::unique_ptr<TraceStore> trace_store_of(const EngineParts& parts);

}  // namespace fenra::engine::trace
