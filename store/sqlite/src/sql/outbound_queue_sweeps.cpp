/*
 * Returns stalled rows of edge_outbound_queue to pending or abandons them, carries out an
 * operator's cancel and replay, and builds the listing query. Two kinds of stall are swept: a
 * lease that ran out while the row was in sending, and an acknowledgement that did not arrive in
 * time. The lease sweep, cancel and replay are single guarded updates, while the acknowledgement
 * sweep reads its candidates and decides on each one inside a single transaction. The counts
 * returned are rows changed.
 */
#include "sql/outbound_queue_sweeps.hpp"

#include <optional>
#include <utility>

#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/outbound_queue_row.hpp"

namespace fenra::store::sqlite {

namespace {

// The comparison is strict, so a lease that ends exactly now still holds. next_attempt_after keeps
// its old value, which was already due when the row was claimed, so the row can be claimed again
// at once.
constexpr std::string_view kSweepClaims =
    "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE status = 'sending' AND claimed_until < ?1";
constexpr std::string_view kAckCandidates =
    "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, "
    "enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack'";
constexpr std::string_view kAckAbandon =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "?2, last_error_class = 'ack_timeout', last_error_detail = 'no ACK before "
    "ack_timeout_seconds expired' WHERE queue_id = ?3";
// The claim columns are already NULL in awaiting_ack, and the attempt was counted when the row was
// claimed, so neither is touched.
constexpr std::string_view kAckRetry =
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
    "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds "
    "expired' WHERE queue_id = ?2";
constexpr std::string_view kCancel =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status "
    "NOT IN ('delivered', 'abandoned')";
// Gives the row a full set of attempts, due at once. enqueued_at and ttl_seconds are not changed,
// so its age still runs from the first enqueue.
constexpr std::string_view kReplay =
    "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = "
    "?1, abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, "
    "last_error_detail = NULL WHERE queue_id = ?2 AND status = 'abandoned'";

// An INTEGER column read by position; NULL only where `nullable`.
std::optional<std::int64_t> integer_or_null(const Statement& row, int index, bool nullable) {
  if (nullable && row.column_is_null(index)) return std::nullopt;
  return integer_column(row, index);
}

}  // namespace

// True once strictly more than `seconds` have passed since `since`. With 60 seconds, an elapsed
// time of exactly 60 s gives false and one nanosecond more gives true. A start later than `now`
// gives a negative elapsed time, which does not exceed a limit of zero or more.
bool elapsed_beyond(base::Instant now, std::string_view since, std::int64_t seconds) {
  base::Instant start = now;
  try {
    start = base::parse_rfc3339_strict(since);
  } catch (const base::InstantParseError&) {
    // Unreadable: the row counts as stamped just now.
  }
  // 128 bits hold the difference of any two instants and any 64-bit count of nanoseconds.
  const __int128 elapsed = now.unix_nanos() - start.unix_nanos();
  return elapsed > static_cast<__int128>(seconds) * 1'000'000'000;
}

std::int64_t sweep_expired_claims(Connection& writer, base::Instant now) {
  Statement statement = prepare_with_parameters(writer, kSweepClaims, 1);
  statement.bind(1, stored_instant_text(now));
  statement.run();
  return writer.changes();
}

// Handles rows whose acknowledgement is overdue: each goes back to pending for another send, or is
// abandoned when its time to live or its attempts are used up. Returns how many rows were changed
// in either way.
std::int64_t sweep_ack_timeouts(Connection& writer, base::Instant now) {
  struct Candidate {
    std::string queue_id;
    std::string transport_delivered_at;
    std::optional<std::int64_t> ack_timeout_seconds;
    std::int64_t attempt_count;
    std::int64_t max_attempts;
    std::string enqueued_at;
    std::int64_t ttl_seconds;
  };
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  // Every candidate is read before any update, so the updates never disturb the scan.
  std::vector<Candidate> candidates;
  {
    Statement select = prepare_with_parameters(writer, kAckCandidates, 0);
    while (select.step()) {
      candidates.push_back({text_at(select, 0, "queue_id"),
                            text_at(select, 1, "transport_delivered_at"),
                            integer_or_null(select, 2, true), *integer_or_null(select, 3, false),
                            *integer_or_null(select, 4, false), text_at(select, 5, "enqueued_at"),
                            *integer_or_null(select, 6, false)});
    }
  }

  const std::string now_text = stored_instant_text(now);
  base::Instant retry_at = now;
  retry_at.seconds += kAckTimeoutRetrySeconds;
  const std::string retry_text = stored_instant_text(retry_at);

  std::int64_t touched = 0;
  // Prepared on first use, so a sweep that finds nothing overdue compiles no update.
  std::optional<Statement> abandon;
  std::optional<Statement> retry;
  for (const Candidate& row : candidates) {
    // Without a timeout of its own, a row is not resent by this sweep and goes on waiting.
    if (!row.ack_timeout_seconds) continue;
    if (!elapsed_beyond(now, row.transport_delivered_at, *row.ack_timeout_seconds)) continue;
    const bool expired = elapsed_beyond(now, row.enqueued_at, row.ttl_seconds);
    // A row with attempt_count 5 and max_attempts 5 is abandoned for its attempts, but if its time
    // to live has passed as well, the reason becomes TtlExpired.
    if (expired || row.attempt_count >= row.max_attempts) {
      if (!abandon) abandon.emplace(prepare_with_parameters(writer, kAckAbandon, 3));
      abandon->bind_all(now_text,
                        abandoned_reason_word(expired ? federation::AbandonedReason::TtlExpired
                                                      : federation::AbandonedReason::MaxAttempts),
                        row.queue_id);
      abandon->run();
      abandon->reset();
    } else {
      if (!retry) retry.emplace(prepare_with_parameters(writer, kAckRetry, 2));
      retry->bind_all(retry_text, row.queue_id);
      retry->run();
      retry->reset();
    }
    ++touched;
  }
  transaction.commit();
  return touched;
}

// Returns 0 for an unknown id and for a row already delivered or abandoned, whose outcome is kept.
std::int64_t cancel_outbound(Connection& writer, base::Instant now, std::string_view queue_id) {
  Statement statement = prepare_with_parameters(writer, kCancel, 2);
  statement.bind_all(stored_instant_text(now), queue_id);
  statement.run();
  return writer.changes();
}

// Only an abandoned row can be replayed; for one in another state nothing changes and the result
// is 0.
std::int64_t replay_abandoned(Connection& writer, base::Instant now, std::string_view queue_id) {
  Statement statement = prepare_with_parameters(writer, kReplay, 2);
  statement.bind_all(stored_instant_text(now), queue_id);
  statement.run();
  return writer.changes();
}

// Builds the query and its values side by side for list_outbound. With a status, a message type
// and a limit of 50, the conditions read "1=1 AND status = ?1 AND message_type = ?2", followed by
// the ordering and "LIMIT ?3", with three values in that order.
OutboundListing outbound_listing(const records::OutboundFilter& filter, std::int64_t limit) {
  OutboundListing listing;
  // An always-true first term lets every filter start with AND and keeps the WHERE valid when no
  // filter is set.
  std::string conditions = "1=1";
  const auto add = [&](std::string_view column, std::string_view op, OutboundQueryValue value) {
    // The value is pushed first because the list's new size is the number of its placeholder. Only
    // the fixed column names and operators enter the SQL text.
    listing.values.push_back(std::move(value));
    conditions += " AND ";
    conditions += column;
    conditions += op;
    conditions += '?';
    conditions += std::to_string(listing.values.size());
  };
  if (filter.status) add("status", " = ", std::string(outbound_status_word(*filter.status)));
  if (filter.destination_key_id) add("destination_key_id", " = ", *filter.destination_key_id);
  if (filter.sender_key_id) add("sender_key_id", " = ", *filter.sender_key_id);
  if (filter.message_type) add("message_type", " = ", *filter.message_type);
  if (filter.enqueued_after) {
    add("enqueued_at", " >= ", stored_instant_text(*filter.enqueued_after));
  }
  // The limit has to be added after the filters, since its placeholder takes the final size of the
  // list.
  listing.values.emplace_back(limit);
  listing.query = std::string(kOutboundRowSelect) + " WHERE " + conditions +
                  " ORDER BY enqueued_at ASC LIMIT ?" + std::to_string(listing.values.size());
  return listing;
}

}  // namespace fenra::store::sqlite
