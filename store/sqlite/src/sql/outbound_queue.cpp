/*
 * Moves rows of edge_outbound_queue through their states and reads them back. A claim turns due
 * pending rows into sending ones under a lease; the transport result then takes a row to
 * awaiting_ack, delivered, abandoned or back to pending, and an acknowledgement closes an
 * awaiting_ack row. A status test in the UPDATE, or a read in the same immediate transaction,
 * keeps a late or repeated report from moving a row that has already left the expected state.
 * Whole rows go through decode_outbound_row, while the narrower reads take their columns by
 * position.
 */
#include "fenra/store/sqlite/sql/outbound_queue.hpp"

#include <limits>
#include <string>
#include <utility>

#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kByQueueId = " WHERE queue_id = ?1";
// The status test keeps an acknowledgement from matching a row with the same digest that is still
// being sent or is already closed.
constexpr std::string_view kAwaitingByDigest =
    " WHERE body_sha256 = ?1 AND status = 'awaiting_ack' LIMIT 1";

// Due times are compared and sorted as text, so next_attempt_after has to be stored in the same
// format as ?1. The bound is inclusive: a row due exactly now is taken.
constexpr std::string_view kClaimCandidates =
    "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= "
    "?1 ORDER BY next_attempt_after ASC LIMIT ?2";
// The attempt is counted at the claim, not when the transport reports, so a sender that dies in
// mid-send has still used one up.
constexpr std::string_view kClaimRow =
    "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = "
    "attempt_count + 1, claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4";
// With requires_ack set, the row goes to awaiting_ack and delivered_at stays NULL until the
// acknowledgement; otherwise it is delivered at once and both instants get ?1. The lease is
// dropped in either case, which is why kAckReceived does not touch the claim columns.
constexpr std::string_view kTransportDelivered =
    "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
    "'delivered' END, transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN "
    "NULL ELSE ?1 END, last_transport = ?2, claimed_until = NULL, claimed_by = NULL WHERE "
    "queue_id = ?3 AND status = 'sending'";
constexpr std::string_view kFailedRow =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE "
    "queue_id = ?1 AND status = 'sending'";
constexpr std::string_view kFailedAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "?2, last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = "
    "NULL, claimed_by = NULL WHERE queue_id = ?6";
// attempt_count is left alone here because the next claim raises it.
constexpr std::string_view kFailedRetry =
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
    "last_error_class = ?2, last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, "
    "claimed_by = NULL WHERE queue_id = ?5";
constexpr std::string_view kAckReceived =
    "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, "
    "ack_received_at = ?2, delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'";
// Closes a row from whichever open state it is in, so the claim columns are cleared too in case it
// was being sent. Rows already delivered or abandoned keep their outcome and instants.
constexpr std::string_view kReplayResolved =
    "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = "
    "NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')";
// Rows in sending and awaiting_ack are candidates as well as pending ones; whether one has expired
// is decided in code, row by row.
constexpr std::string_view kTtlCandidates =
    "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status NOT IN "
    "('delivered', 'abandoned')";
// No status test: the ids come from kTtlCandidates, read in the same transaction.
constexpr std::string_view kTtlAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2";

std::string row_select(std::string_view where) {
  std::string sql(kOutboundRowSelect);
  sql += where;
  return sql;
}

// Columns read by position: an integer of the storage class INTEGER, range-checked to 32 bits
// where the field is that wide.
std::int64_t integer_at(const Statement& row, int index, std::string_view name) {
  const ColumnType type = row.column_type(index);
  if (type != ColumnType::kInteger) {
    throw RowError::invalid_column_type(index, std::string(name), type);
  }
  return row.column_int64(index);
}

// Narrows without wrapping: a stored 2147483648 throws instead of becoming a negative count.
std::int32_t int32_at(const Statement& row, int index, std::string_view name) {
  const std::int64_t value = integer_at(row, index, name);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw RowError::integral_value_out_of_range(index, value);
  }
  return static_cast<std::int32_t>(value);
}

// Appends `where` to the full row SELECT, lets `bind` set the one parameter, and decodes the first
// match. No match gives nullopt, whereas a row that does not decode throws.
std::optional<OutboundQueueRow> single_row(Connection& connection, std::string_view where, auto&& bind) {
  Statement statement = prepare_with_parameters(connection, row_select(where), 1);
  bind(statement);
  if (!statement.step()) return std::nullopt;
  return decode_outbound_row(statement);
}

}  // namespace

std::optional<OutboundQueueRow> outbound_status(Connection& connection, std::string_view queue_id) {
  return single_row(connection, kByQueueId,
                    [&](Statement& statement) { statement.bind(1, queue_id); });
}

// Finds the row an acknowledgement belongs to by the digest of the body that was sent; nullopt
// when none is waiting for it.
std::optional<OutboundQueueRow> match_ack_to_outbound(Connection& connection,
                                                 const records::Sha256Digest& body_sha256) {
  return single_row(connection, kAwaitingByDigest,
                    [&](Statement& statement) { statement.bind_blob(1, body_sha256); });
}

// Runs a query such as the one outbound_listing builds: values[0] is bound to ?1, values[1] to ?2
// and so on. The query must return the columns of kOutboundRowSelect under their own names, since
// the row decoder looks them up by name.
std::vector<OutboundQueueRow> list_outbound(Connection& connection, std::string_view query,
                                       const std::vector<OutboundQueryValue>& values) {
  Statement statement = prepare_with_parameters(connection, query, static_cast<int>(values.size()));
  int index = 0;
  for (const OutboundQueryValue& value : values) {
    // SQLite numbers parameters from 1, so the index is raised before the bind.
    ++index;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // An empty variant stands for SQL NULL.
            statement.bind(index, std::nullopt);
          } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
            statement.bind_blob(index, v);
          } else {
            statement.bind(index, v);
          }
        },
        value);
  }
  std::vector<OutboundQueueRow> rows;
  while (statement.step()) rows.push_back(decode_outbound_row(statement));
  return rows;
}

// Claims up to `limit` due rows for `claimed_by` in three passes: collect the ids, mark each one
// as sending, then read the rows back so that the result shows the new lease and the raised
// attempt_count. Rows come back in due order, the longest due first. A failure in any pass undoes
// the whole claim.
std::vector<OutboundQueueRow> claim_pending_outbound(Connection& writer, std::string_view claimed_by,
                                                std::int64_t limit, base::Instant now,
                                                base::Instant lease_until) {
  const std::string now_text = stored_instant_text(now);
  const std::string lease_text = stored_instant_text(lease_until);
  // An immediate transaction takes the write lock before the candidates are read, so no other
  // connection can claim the same rows between the SELECT and the updates.
  Transaction transaction(writer, Transaction::Begin::kImmediate);

  // The ids are gathered first and the SELECT is closed before any update, because the updates
  // change the very status that the SELECT filters on.
  std::vector<std::string> ids;
  {
    Statement candidates = prepare_with_parameters(writer, kClaimCandidates, 2);
    candidates.bind(1, now_text).bind(2, limit);
    while (candidates.step()) ids.push_back(text_at(candidates, 0, "queue_id"));
  }

  std::vector<OutboundQueueRow> claimed;
  if (!ids.empty()) {
    {
      // Within this transaction each id was just read as "pending", so every update takes.
      Statement update = prepare_with_parameters(writer, kClaimRow, 4);
      for (const std::string& id : ids) {
        update.bind_all(now_text, lease_text, claimed_by, id);
        update.run();
        // A stepped statement must be reset before SQLite accepts new bindings for it.
        update.reset();
      }
    }
    claimed.reserve(ids.size());
    Statement reread = prepare_with_parameters(writer, row_select(kByQueueId), 1);
    for (const std::string& id : ids) {
      reread.bind(1, id);
      if (!reread.step()) {
        throw SqliteError(SqliteError::Kind::kStep, 0,
                          "Query returned no rows: claimed row " + id + " vanished");
      }
      // A row that does not decode fails the claim, which rolls back: no row stays "sending".
      claimed.push_back(decode_outbound_row(reread));
      reread.reset();
    }
  }
  transaction.commit();
  return claimed;
}

// Returns the number of rows changed: 0 means that the row was no longer in sending, for example
// because a sweep had already taken its claim back.
std::int64_t mark_transport_delivered(Connection& writer, base::Instant delivered_at,
                                      std::string_view transport, std::string_view queue_id) {
  Statement statement = prepare_with_parameters(writer, kTransportDelivered, 3);
  statement.bind_all(stored_instant_text(delivered_at), transport, queue_id);
  statement.run();
  return writer.changes();
}

// Records a failed send and decides between retry and abandonment from the stored counters.
// `next_attempt_after` is used only for a retry. The read and the update share one immediate
// transaction, so the decision cannot be based on counters that another writer has changed since.
std::optional<TransportFailure> mark_transport_failed(Connection& writer, std::string_view queue_id,
                                                      std::string_view error_class,
                                                      std::string_view error_detail,
                                                      std::string_view transport,
                                                      base::Instant next_attempt_after,
                                                      base::Instant now) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  TransportFailure outcome;
  bool expired = false;
  bool spent = false;
  {
    Statement row = prepare_with_parameters(writer, kFailedRow, 1);
    row.bind(1, queue_id);
    // No row in "sending": the guard rolls the (still empty) transaction back.
    if (!row.step()) return std::nullopt;
    outcome.attempt_count = int32_at(row, 0, "attempt_count");
    const std::int32_t max_attempts = int32_at(row, 1, "max_attempts");
    const std::string enqueued_at = text_at(row, 2, "enqueued_at");
    const std::int64_t ttl_seconds = integer_at(row, 3, "ttl_seconds");
    expired = outbound_row_expired(now, enqueued_at, ttl_seconds);
    // The claim has already counted this attempt. With max_attempts 3, the third claim stores 3,
    // and its failure gives 3 >= 3, so there is no fourth try.
    spent = outcome.attempt_count >= max_attempts;
  }

  // When both limits are reached, expiry is the reason recorded.
  if (expired || spent) {
    const federation::AbandonedReason reason =
        expired ? federation::AbandonedReason::TtlExpired : federation::AbandonedReason::MaxAttempts;
    Statement abandon = prepare_with_parameters(writer, kFailedAbandon, 6);
    abandon.bind_all(stored_instant_text(now), abandoned_reason_word(reason), error_class,
                     error_detail, transport, queue_id);
    abandon.run();
    outcome.abandoned = true;
  } else {
    Statement retry = prepare_with_parameters(writer, kFailedRetry, 5);
    retry.bind_all(stored_instant_text(next_attempt_after), error_class, error_detail, transport,
                   queue_id);
    retry.run();
  }
  transaction.commit();
  return outcome;
}

// Stores the acknowledgement and closes the row with one instant for both ack_received_at and
// delivered_at. A repeated acknowledgement finds the row already delivered, changes nothing and
// returns 0.
std::int64_t mark_ack_received(Connection& writer, std::span<const std::uint8_t> ack_envelope,
                               base::Instant received_at, std::string_view queue_id) {
  Statement statement = prepare_with_parameters(writer, kAckReceived, 3);
  statement.bind_blob(1, ack_envelope).bind(2, stored_instant_text(received_at)).bind(3, queue_id);
  statement.run();
  return writer.changes();
}

void mark_replay_resolved(Connection& writer, base::Instant delivered_at,
                          std::string_view queue_id) {
  Statement statement = prepare_with_parameters(writer, kReplayResolved, 2);
  statement.bind_all(stored_instant_text(delivered_at), queue_id);
  statement.run();
}

// Abandons the open rows whose time to live has run out and returns how many there were. It takes
// a row even while a sender holds it; the sender's later report then finds no row in sending and
// has no effect.
std::uint64_t sweep_ttl_expired(Connection& writer, base::Instant now) {
  struct Candidate {
    std::string queue_id;
    std::string enqueued_at;
    std::int64_t ttl_seconds;
  };
  // Holding the write lock from the start keeps the candidates' states fixed until their updates,
  // which do not check the status again.
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  std::vector<Candidate> candidates;
  {
    Statement select = prepare_with_parameters(writer, kTtlCandidates, 0);
    while (select.step()) {
      candidates.push_back({text_at(select, 0, "queue_id"), text_at(select, 1, "enqueued_at"),
                            integer_at(select, 2, "ttl_seconds")});
    }
  }
  std::uint64_t abandoned = 0;
  const std::string now_text = stored_instant_text(now);
  Statement abandon = prepare_with_parameters(writer, kTtlAbandon, 2);
  for (const Candidate& candidate : candidates) {
    if (!outbound_row_expired(now, candidate.enqueued_at, candidate.ttl_seconds)) continue;
    abandon.bind_all(now_text, candidate.queue_id);
    abandon.run();
    abandon.reset();
    ++abandoned;
  }
  transaction.commit();
  return abandoned;
}

}  // namespace fenra::store::sqlite
