#include "backfill.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/trace_columns.hpp"

namespace fenra::store::postgres {

namespace {

// Runs `statement`, turning its failure into StoreError::Backend "{label}: {error}".
template <typename Statement>
auto labelled(const char* label, Statement&& statement) {
  try {
    return statement();
  } catch (const PgError& e) {
    throw StoreError::backend(std::string(label) + ": " + e.what());
  }
}

// One batch on `client`; returns false when the work list was empty.
bool backfill_batch(PgPool::Client& client) {
  // No ORDER BY: which NULL rows a batch takes is the database's choice.
  PgResult rows = labelled("backfill select", [&] {
    return client->exec(
        "SELECT event_id, ts, agent_id_hash, trace_id, thought_id, event_type, attempt_index "
        "FROM fenralens.trace_events WHERE shard_key IS NULL LIMIT $1::int8",
        {kShardBackfillBatch});
  });
  if (rows.rows() == 0) return false;

  labelled("begin tx", [&] { return client->exec("BEGIN"); });
  try {
    for (int row = 0; row < rows.rows(); ++row) {
      const std::int64_t event_id = decode_column(rows, row, 0, &PgResult::int64);
      const base::Instant ts = decode_column(rows, row, 1, &PgResult::instant);
      const std::optional<std::string> agent_id_hash =
          decode_column(rows, row, 2, &PgResult::opt_text);
      const std::string trace_id = decode_column(rows, row, 3, &PgResult::text);
      const std::string thought_id = decode_column(rows, row, 4, &PgResult::text);
      const std::string event_type = decode_column(rows, row, 5, &PgResult::text);
      const std::int32_t attempt_index = decode_column(rows, row, 6, &PgResult::int32);

      // The ingest's rule: a missing agent hash is the empty text, the stored event type is
      // hashed as it is, and a negative attempt counts as 0.
      const std::uint8_t shard = store::trace_dedup_shard_key(
          agent_id_hash.value_or(""), trace_id, thought_id, event_type,
          static_cast<std::uint32_t>(attempt_index < 0 ? 0 : attempt_index));
      labelled("backfill update", [&] {
        return client->exec(
            "UPDATE fenralens.trace_events SET shard_key = $1::int2 "
            "WHERE event_id = $2::int8 AND ts = $3::timestamptz",
            {static_cast<int>(shard), event_id, ts});
      });
    }
    labelled("commit", [&] { return client->exec("COMMIT"); });
  } catch (const StoreError&) {
    // The client goes back to the pool: it must not carry this batch's aborted transaction.
    try {
      client->exec("ROLLBACK");
    } catch (const PgError&) {
    }
    throw;
  }
  return true;
}

}  // namespace

void backfill_trace_dedup_shard_keys(const PostgresBackend& backend) {
  for (;;) {
    PgPool::Client client = labelled("pool", [&] { return backend.pool().get(); });
    if (!backfill_batch(client)) return;
  }
}

}  // namespace fenra::store::postgres
