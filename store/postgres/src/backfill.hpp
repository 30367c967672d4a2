#pragma once

// The shard-key backfill of fenralens.trace_events: rows stored before the dedup shard existed
// hold a NULL shard_key, which keeps them out of the dedup index's reach (a re-ingest of such a
// row would compute a real shard and escape the duplicate check). The backfill gives each of
// them the shard the ingest computes, in batches of kShardBackfillBatch rows, one transaction
// per batch; the table itself is its progress, so an interrupted run resumes where the work
// list (the partial index trace_events_shard_backfill) stands.
//
// Threads: the migration phase runs it before the engine accepts writes, so no insert races it.

#include <cstdint>

namespace fenra::store::postgres {

class PostgresBackend;

inline constexpr std::int64_t kShardBackfillBatch = 5000;

// Fills every NULL shard_key. Takes a client with a single pool attempt per batch. Throws
// StoreError::Backend: "pool: {e}", "backfill select: {e}", "begin tx: {e}", the column-decoding
// error, "backfill update: {e}" or "commit: {e}". A failure rolls back its own batch only.
void backfill_trace_dedup_shard_keys(const PostgresBackend& backend);

}  // namespace fenra::store::postgres
