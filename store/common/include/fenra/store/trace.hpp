#pragma once

// The trace area, one object per backend in two faces: TraceStore, what trace ingest needs (the
// directory, the signer-key reads of signature verification, the batched local attestation
// write, the two row writes and the event pager for readers that stream the table), and
// TraceRecords, the derived columns the post-ingest pipeline fills, the erasures of an agent's
// corpus, the registration of an agent's trace-signing key and the lens reads over stored
// traces. The SQLite and PostgreSQL stores implement both; the pipeline, the verification and
// the rules are written once over them.
//
// Every operation is synchronous and may be called from any thread (the SQLite reads borrow a
// reader connection, the writes take the writer under its mutex; PostgreSQL takes a pooled
// client per call). Failures are store::StoreError whose text names the step, except the lens
// reads, which fail with read_query::ReadError.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/records/trace_features.hpp"
#include "fenra/store/common/local_write_batch.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/trace/content_class_match.hpp"
#include "fenra/store/common/trace/llm_call_reads.hpp"

namespace fenra::store::trace {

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

struct DsarDeleteReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;          // 0 unless the key row was included
  std::uint64_t federation_attestations_deleted = 0;  // likewise
  std::uint64_t federation_revocations_deleted = 0;   // likewise
  base::Instant deleted_at;                           // read just after the commit

  bool operator==(const DsarDeleteReport&) const = default;
};

struct TraceErasureReport {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned =
      0;                    // by this call; earlier tombstones stay as they are
  base::Instant erased_at;  // the caller's instant, also stamped on tombstones and the audit row

  bool operator==(const TraceErasureReport&) const = default;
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

// The rest of the trace area, over the same tables: the derived columns the post-ingest pipeline
// fills, the erasures of an agent's corpus, the registration of an agent's trace-signing key and
// the lens reads over stored traces.
class TraceRecords {
 public:
  virtual ~TraceRecords() = default;

  // ---- the derived columns of one thought ------------------------------------------------

  // The two derived columns the post-ingest pipeline fills on the trace events of one thought,
  // (trace_id, thought_id): `extracted_features` (one Features) and `classifications` (the list of
  // lists of matches). Several events share the pair, so a read takes the first row the database
  // meets that holds the column (no ordering) and a write sets the column on every row of the pair
  // in one UPDATE outside any transaction; a write never creates a row, and zero rows changed is
  // success. What is stored is always this codec's text of a decoded value, never a caller's text.
  //
  // SQLite reads run on a reader when the backend has any, else on the writer; writes on the writer
  // under its mutex. PostgreSQL takes one client with pool_get_with_retry per call. Failures are
  // store::StoreError of the backend kind, named by the operation:
  //   SQLite      "read_features: {sqlite}", "extracted_features TEXT decode: {reader}",
  //               "write_features: {sqlite}" (and the classifications' own names and columns)
  //   PostgreSQL  the pool's text, "read_features: {client}", "decode column extracted_features:
  //               {client}", "extracted_features JSONB decode: {reader}", "write_features:
  //               {client}"
  virtual std::optional<records::Features> read_features(const std::string& trace_id,
                                                         const std::string& thought_id) const = 0;
  virtual void write_features(const std::string& trace_id, const std::string& thought_id,
                              const records::Features& features) const = 0;
  // Empty when no row of the pair holds classifications.
  virtual Classifications read_classifications(const std::string& trace_id,
                                               const std::string& thought_id) const = 0;
  virtual void write_classifications(const std::string& trace_id, const std::string& thought_id,
                                     const Classifications& classifications) const = 0;

  // ---- erasure ---------------------------------------------------------------------------

  // The two erasure primitives over an agent's trace corpus, one transaction each on the engine's
  // relational store (SQLite writer under its mutex, or one pooled PostgreSQL client):
  //
  // - delete_traces_for_agent removes what one signing key of an agent wrote: the agent's
  //   trace_events signed by that key, the trace_llm_calls of the traces those events belong to
  //   (by trace_id, whoever signed the trace's other events) and, when asked, the agent's own key
  //   row with the revocations and attestations that name it. The signing key is the scope of the
  //   request: traces of the agent under another key stay.
  // - delete_traces_for_agent_id_hash removes the agent's whole corpus under every key and turns
  //   the detections derived from it into tombstones (trace link, body digest and canonical bytes
  //   cleared, erased_at stamped once; the analytics columns stay).
  //
  // Neither checks who asks: the caller verifies the request. Both are idempotent (a repeat finds
  // nothing and reports zeros) and leave one hard_case_events row of kind "trace_erasure" when
  // they removed or tombstoned anything; with nothing found they write nothing. A failure rolls the
  // whole transaction back and is a store::StoreError of the backend kind: on SQLite "dsar tx: " or
  // "erasure tx: " and the SQLite text, on PostgreSQL the failing step's own label.
  // The strings are matched as given (an empty one matches only empty columns).
  virtual DsarDeleteReport delete_traces_for_agent(const std::string& agent_id_hash,
                                                   const std::string& signature_key_id,
                                                   bool include_federation_key) const = 0;
  // `erased_at` is taken by the caller before the transaction starts (the Engine door reads the
  // clock).
  virtual TraceErasureReport delete_traces_for_agent_id_hash(const std::string& agent_id_hash,
                                                             base::Instant erased_at) const = 0;

  // ---- the agent's trace-signing key -------------------------------------------------------

  // Stores the key in accord_public_keys under `signature_key_id` unless the id is there: none
  // for a new row, else the stored public key text (the caller compares it). Failures are
  // StoreError (backend) with each store's texts (store/sqlite/trace_public_keys.hpp,
  // store/postgres/trace_public_keys.hpp).
  virtual std::optional<std::string> register_accord_public_key(
      const std::string& signature_key_id, const std::string& public_key_b64,
      const std::string& algorithm, const std::optional<std::string>& description,
      const std::optional<base::Instant>& expires_at,
      const std::optional<std::string>& added_by) const = 0;

  // ---- the lens reads --------------------------------------------------------------------
  //
  // Every read is self-contained: it borrows one connection for its run (PostgreSQL: one pool
  // attempt; SQLite: a reader of the blocking pool), opens no transaction, writes nothing and
  // keeps nothing; the paging state is the caller's cursor. Failures are read_query::ReadError
  // (limit first, then the cursor's version, then the store), and the page writer's failure is
  // a plain base::Error "<Type> encode: ...".

  // A newest-first page of the trace summaries the caller may see, as TraceListPage JSON. The
  // filter's conditions and the visibility predicate apply to single events before grouping;
  // ids are compared and ordered by their bytes on both stores. The request is checked first
  // (rq::check_trace_page_request, which reads the limit as signed); then the store's own
  // texts (PostgreSQL "pool: ...", "list_trace_summaries: ...", the summary decoder's texts).
  virtual std::string list_trace_summaries(const rq::TraceFilter& filter,
                                           const std::optional<rq::TraceCursor>& cursor,
                                           std::int64_t limit,
                                           const rq::CallerScope& scope) const = 0;
  // One trace's summary (TraceSummary JSON) and its detail (TraceDetail JSON), each none when
  // the trace is unknown or no row of it is visible to the caller; the failures are each
  // store's labelled texts (store/sqlite/trace_reads.hpp, store/postgres/trace_detail.hpp), a
  // summary that does not encode "TraceSummary encode: ...".
  virtual std::optional<std::string> get_trace_summary(const std::string& trace_id,
                                                       const rq::CallerScope& scope) const = 0;
  virtual std::optional<std::string> get_trace_detail(const std::string& trace_id,
                                                      const rq::CallerScope& scope) const = 0;
  // A newest-first page of the tasks the caller may see, as TaskListPage JSON: the limit
  // (1..=10000, read as signed) first, then the cursor's version, then each store's texts
  // (store/sqlite/task_pages.hpp, store/postgres/paged_reads.hpp).
  virtual std::string list_tasks(const rq::TaskFilter& filter,
                                 const std::optional<rq::TaskCursor>& cursor, std::int64_t limit,
                                 const rq::CallerScope& scope) const = 0;
  // A newest-first page of LLM calls, as LlmCallListPage JSON. trace_llm_calls carries no cohort
  // columns, so no caller scope narrows it. The limit (1..=10000, "limit must be in [1, 10000],
  // got {n}") comes before anything else; a cursor version other than "v1" is refused with
  // "LlmCallCursor version {v} unsupported; ..." ("v0.5.5 ships v1" on PostgreSQL, "v1 only" on
  // SQLite), and PostgreSQL, whose attempt column is a 32-bit integer, also refuses
  // "last_attempt_index {n} out of i32 range". Query failures: PostgreSQL "pool: ...",
  // "list_llm_calls: ...", the row decoder's texts; SQLite "list_llm_calls prepare: ...",
  // "... query: ...", "... row: ...".
  virtual std::string list_llm_calls(const LlmCallFilter& filter,
                                     const std::optional<LlmCallCursor>& cursor,
                                     std::int64_t limit) const = 0;
  // The cost rollup of the calls `filter` selects, as LlmCostAggregate JSON: four grouped
  // statements (by model, by agent, by domain, totals) one after the other on one connection,
  // outside a transaction. by_model and totals join the issuing event only when an agent member
  // of the filter is set; by_agent and by_domain always join it, so a call without one counts in
  // neither. Not narrowed by a caller scope. Failures (kBackend): SQLite "agg_llm_costs <part>
  // prepare: ...", "... query: ..." (binding), "... row: ..." (stepping), "<part> <column>: ..."
  // (a column read), and for the totals "agg_llm_costs totals prepare: ..." / "agg_llm_costs
  // totals: ..."; PostgreSQL "pool: ...", "agg_llm_costs <part>: ...", "decode column <name>:
  // ...". The first failure ends the read; nothing partial is returned.
  virtual std::string aggregate_llm_costs(const LlmCallFilter& filter) const = 0;
};

}  // namespace fenra::store::trace
