/*
 * Keeps the outbound message queue in one Postgres table and moves its rows through their
 * statuses. A row starts as pending, a claim makes it sending under a lease, and the worker's
 * report then makes it delivered, awaiting_ack, pending again or abandoned. Sweeps, cancel and
 * replay move rows outside that path. Status tests in the SQL keep a late or repeated report from
 * changing a row that has already moved on, so callers learn the result from an affected-row count
 * or an empty optional. Statement failures surface as StoreError with the operation's name in
 * front, and full rows pass through one decoder that looks columns up by name.
 */
#include "queue/outbound_statements.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "queue/transaction.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/outbound_words.hpp"

namespace fenra::store::postgres::queue {

using records::OutboundStatus;
using records::Sha256Digest;

// Stops right after the table name so that callers can append their own WHERE text. The column
// names are a contract with decode_outbound_row, and the RETURNING list of kClaimSql repeats them,
// so a column added for the decoder has to go into both lists. The cast on queue_id keeps the
// output name queue_id, which the decoder relies on.
const std::string_view kOutboundRowSelect =
    "SELECT queue_id::text, sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
    "next_attempt_after, last_attempt_at, transport_delivered_at, delivered_at, abandoned_at, "
    "abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, "
    "last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, "
    "ack_received_at, claimed_until, claimed_by FROM fenralens.edge_outbound_queue";

namespace {

// The columns not listed here, such as queue_id, enqueued_at and attempt_count, get their values
// from the table definition. The placeholders follow the order of the parameter list in
// enqueue_outbound; status is a literal and takes no number, so next_attempt_after is $8.
constexpr std::string_view kEnqueueSql =
    "INSERT INTO fenralens.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, "
    "next_attempt_after, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES "
    "($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, $11, $12) RETURNING queue_id::text";

// SKIP LOCKED makes concurrent claimers pass over each other's picked rows instead of waiting, so
// their batches do not overlap. The ORDER BY decides which rows are picked, the longest due first,
// but RETURNING promises no order for the result. attempt_count goes up at claim time, so the
// attempt in progress is already counted when its failure is judged. Only queue_id needs the q
// prefix in the RETURNING list, because picked has a column of that name too.
constexpr std::string_view kClaimSql =
    "WITH picked AS (SELECT queue_id FROM fenralens.edge_outbound_queue WHERE status = "
    "'pending' AND next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2 FOR UPDATE "
    "SKIP LOCKED) UPDATE fenralens.edge_outbound_queue q SET status = 'sending', "
    "last_attempt_at = $1, attempt_count = attempt_count + 1, claimed_until = $3, claimed_by = "
    "$4 FROM picked WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text, "
    "sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
    "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, "
    "max_attempts, ttl_seconds, last_error_class, last_error_detail, last_transport, "
    "requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, claimed_until, "
    "claimed_by";

// Parameters go to the server untyped (as text), so the one use of $1 from which the server
// cannot tell its type (a CASE branch beside NULL, which it would read as text) carries a cast.
constexpr std::string_view kDeliveredSql =
    "UPDATE fenralens.edge_outbound_queue SET status = CASE WHEN requires_ack THEN "
    "'awaiting_ack' ELSE 'delivered' END, transport_delivered_at = $1, delivered_at = CASE WHEN "
    "requires_ack THEN NULL ELSE $1::timestamptz END, last_transport = $2, claimed_until = NULL, "
    "claimed_by = NULL WHERE queue_id = $3::uuid AND status = 'sending'";

// FOR UPDATE holds the row until the transaction ends, so the decision made from these values
// cannot be overtaken by a sweep or a cancel. The caller reads the four columns by position, so
// their order matters.
constexpr std::string_view kFailedLookupSql =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM "
    "fenralens.edge_outbound_queue WHERE queue_id = $1::uuid AND status = 'sending' FOR UPDATE";

// Has no status test of its own: it relies on the lock and the 'sending' check of kFailedLookupSql
// earlier in the same transaction. Run alone, it would overwrite a row in any status.
constexpr std::string_view kMarkAbandonedSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = $2, last_error_class = $3, last_error_detail = $4, last_transport = $5, "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = $6::uuid";

// Depends on the same lookup and lock as kMarkAbandonedSql. attempt_count is left alone because
// the claim has already raised it.
constexpr std::string_view kMarkRetryingSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, "
    "last_error_class = $2, last_error_detail = $3, last_transport = $4, claimed_until = NULL, "
    "claimed_by = NULL WHERE queue_id = $5::uuid";

// Accepts a row in any unfinished status, including pending and awaiting_ack, and leaves finished
// rows with their first outcome and timestamp.
constexpr std::string_view kReplayResolvedSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'delivered', delivered_at = $1, "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN "
    "('delivered', 'abandoned')";

// Only a row still waiting for its ACK matches, so a second ACK cannot replace the stored envelope
// or move delivered_at. The claim columns need no clearing, since kDeliveredSql emptied them on
// the way to awaiting_ack.
constexpr std::string_view kAckReceivedSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, "
    "ack_received_at = $2, delivered_at = $2 WHERE queue_id = $3::uuid AND status = "
    "'awaiting_ack'";

// Elapsed times are compared as exact numbers of seconds (EXTRACT yields numeric), never by
// turning a stored count of seconds into an interval: the interval type holds far fewer seconds
// than a 64-bit count, and one row with a long TTL or timeout would otherwise fail every sweep.
constexpr std::string_view kSweepAckTimeoutsSql =
    "WITH timed_out AS (SELECT queue_id, attempt_count, max_attempts, enqueued_at, ttl_seconds "
    "FROM fenralens.edge_outbound_queue WHERE status = 'awaiting_ack' AND "
    "EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > ack_timeout_seconds FOR "
    "UPDATE), abandoned AS (UPDATE fenralens.edge_outbound_queue q SET status = 'abandoned', "
    "abandoned_at = $1, abandoned_reason = CASE WHEN EXTRACT(EPOCH FROM ($1::timestamptz - "
    "q.enqueued_at)) > q.ttl_seconds THEN 'ttl_expired' ELSE 'max_attempts' END, "
    "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds "
    "expired' FROM timed_out t WHERE q.queue_id = t.queue_id AND (t.attempt_count >= "
    "t.max_attempts OR EXTRACT(EPOCH FROM ($1::timestamptz - t.enqueued_at)) > t.ttl_seconds) "
    "RETURNING q.queue_id), retried AS (UPDATE fenralens.edge_outbound_queue q SET status = "
    "'pending', next_attempt_after = $1::timestamptz + interval '60 seconds', last_error_class "
    "= 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' FROM "
    "timed_out t WHERE q.queue_id = t.queue_id AND t.attempt_count < t.max_attempts AND "
    "EXTRACT(EPOCH FROM ($1::timestamptz - t.enqueued_at)) <= t.ttl_seconds RETURNING "
    "q.queue_id) SELECT (SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried)";

// The comparison is strict and sees fractions of a second: with ttl_seconds 60, a row enqueued at
// second 1000 survives at 1060 and is abandoned at 1060.5. Rows being sent or awaiting an ACK are
// included, and the last error columns keep what an earlier attempt wrote.
constexpr std::string_view kSweepTtlSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = 'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT "
    "IN ('delivered', 'abandoned') AND EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > "
    "ttl_seconds";

// next_attempt_after is not touched, so a released row is due again as soon as it is pending.
// attempt_count is not lowered either, so an attempt whose worker never reported back still
// counts.
constexpr std::string_view kSweepClaimsSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'pending', claimed_until = NULL, "
    "claimed_by = NULL WHERE status = 'sending' AND claimed_until < $1";

constexpr std::string_view kCancelSql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = 'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE "
    "queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')";

// Only abandoned rows match, so a replay cannot disturb a row that is queued, in flight or
// delivered. Setting attempt_count to zero gives the row its full max_attempts again; without it
// the first new failure of a row that had used them up would abandon it at once.
constexpr std::string_view kReplaySql =
    "UPDATE fenralens.edge_outbound_queue SET status = 'pending', attempt_count = 0, "
    "next_attempt_after = $1, abandoned_at = NULL, abandoned_reason = NULL, last_error_class = "
    "NULL, last_error_detail = NULL WHERE queue_id = $2::uuid AND status = 'abandoned'";

// The lease end the claim may write: the RFC 3339 years 0001..9999, which the server reads back
// as written (its own range is wider, but the shared row form is four-digit years).
constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
// The widest lease a duration can describe: microseconds of a signed 64-bit interval.
constexpr std::int64_t kMaxLeaseSeconds = 9223372036854775;

// The reasons decode_outbound_row tries when it turns a stored word back into a value. A new
// reason has to be added here as well as in abandoned_reason_word, or rows that carry it will fail
// to decode.
constexpr std::array kReasons = {federation::AbandonedReason::MaxAttempts, federation::AbandonedReason::TtlExpired,
                                 federation::AbandonedReason::OperatorCancel};

// Runs one statement; a failure becomes "{context}: {client error}".
PgResult run(PgConnection& client, std::string_view context, std::string_view sql,
             std::span<const PgParam> params) {
  try {
    return client.exec(sql, params);
  } catch (const PgError& error) {
    throw StoreError::backend(std::string(context) + ": " + error.what());
  }
}
PgResult run(PgConnection& client, std::string_view context, std::string_view sql,
             std::initializer_list<PgParam> params) {
  // The list's backing array lives until the caller's full expression ends, so the span stays
  // valid for the whole call.
  return run(client, context, sql, std::span<const PgParam>(params.begin(), params.size()));
}

// query_one: exactly one row, else the row-count failure under the context.
void expect_one(const PgResult& result, std::string_view context) {
  if (result.rows() != 1) {
    throw StoreError::backend(std::string(context) + ": query returned " +
                              std::to_string(result.rows()) +
                              " rows where exactly one was expected");
  }
}
// query_opt: one row or none.
bool expect_at_most_one(const PgResult& result, std::string_view context) {
  if (result.rows() > 1) {
    throw StoreError::backend(std::string(context) + ": query returned " +
                              std::to_string(result.rows()) +
                              " rows where at most one was expected");
  }
  return result.rows() == 1;
}

// A negative count becomes 0, because a plain cast would turn -1 into 18446744073709551615.
std::uint64_t count_of(std::int64_t affected) {
  return affected < 0 ? 0 : static_cast<std::uint64_t>(affected);
}

PgParam digest_param(const records::Sha256Digest& digest) { return PgParam::bytes(digest); }

// One row that cannot be decoded throws and discards the whole list, including the rows decoded
// before it.
std::vector<federation::OutboundRow> decode_all(const PgResult& result) {
  std::vector<federation::OutboundRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) rows.push_back(decode_outbound_row(result, i));
  return rows;
}

// The where text is joined directly to the table name, so it must begin with a space. Values
// belong in params, numbered from $1, and never in the text. No match gives an empty optional,
// while more than one row is an error.
std::optional<federation::OutboundRow> one_row(PgConnection& client, std::string_view context,
                                   std::string_view where, std::initializer_list<PgParam> params) {
  const std::string sql = std::string(kOutboundRowSelect) + std::string(where);
  const PgResult result = run(client, context, sql, params);
  if (!expect_at_most_one(result, context)) return std::nullopt;
  return decode_outbound_row(result, 0);
}

}  // namespace

// These words are the stored form and must stay equal to the literals written by the sweep and
// cancel statements. OperatorCancel leaves the switch for the final return, which also gives the
// function a result on every path; having no default lets a compiler warn about an enumerator that
// is not handled.
std::string_view abandoned_reason_word(federation::AbandonedReason reason) {
  switch (reason) {
    case federation::AbandonedReason::MaxAttempts:
      return "max_attempts";
    case federation::AbandonedReason::TtlExpired:
      return "ttl_expired";
    case federation::AbandonedReason::OperatorCancel:
      break;
  }
  return "operator_cancel";
}

// Reads columns by name, so the order of the select list is free but each name must be present.
// Status, reason and digest are checked before the rest is read, and a value this code does not
// know throws instead of being mapped to a default.
federation::OutboundRow decode_outbound_row(const PgResult& result, int row) {
  federation::OutboundRow out;

  const std::string status = decode_column(result, row, "status", &PgResult::text);
  const auto known_status = store::parse_outbound_status(status);
  if (!known_status) throw StoreError::backend("unknown status in edge_outbound_queue: " + status);
  out.status = *known_status;

  const std::optional<std::string> reason =
      decode_column(result, row, "abandoned_reason", &PgResult::opt_text);
  // NULL means the row was not abandoned and leaves the field empty. A word that matches no
  // candidate also leaves it empty, which is how the check after the loop detects it.
  if (reason) {
    for (federation::AbandonedReason candidate : kReasons) {
      if (abandoned_reason_word(candidate) == *reason) out.abandoned_reason = candidate;
    }
    if (!out.abandoned_reason) throw StoreError::backend("unknown abandoned_reason: " + *reason);
  }

  const std::vector<std::uint8_t> digest =
      decode_column(result, row, "body_sha256", &PgResult::bytes);
  // Must come before the copy, which takes its length from the source: a stored value of 33 bytes
  // would otherwise write past the end of the fixed-size array, and a shorter one would leave part
  // of it unset.
  if (digest.size() != out.body_sha256.size()) {
    throw StoreError::backend("body_sha256 wrong length: " + std::to_string(digest.size()) +
                              " (expected 32)");
  }
  std::copy(digest.begin(), digest.end(), out.body_sha256.begin());

  out.queue_id = decode_column(result, row, "queue_id", &PgResult::text);
  out.sender_key_id = decode_column(result, row, "sender_key_id", &PgResult::text);
  out.destination_key_id = decode_column(result, row, "destination_key_id", &PgResult::text);
  out.message_type = decode_column(result, row, "message_type", &PgResult::text);
  out.edge_schema_version = decode_column(result, row, "edge_schema_version", &PgResult::text);
  out.envelope_bytes = decode_column(result, row, "envelope_bytes", &PgResult::bytes);
  out.body_size_bytes = decode_column(result, row, "body_size_bytes", &PgResult::int32);
  out.enqueued_at = decode_column(result, row, "enqueued_at", &PgResult::instant);
  out.next_attempt_after = decode_column(result, row, "next_attempt_after", &PgResult::instant);
  // The opt_ readers are for columns that can hold NULL, here a row that has not been claimed yet.
  out.last_attempt_at = decode_column(result, row, "last_attempt_at", &PgResult::opt_instant);
  out.transport_delivered_at =
      decode_column(result, row, "transport_delivered_at", &PgResult::opt_instant);
  out.delivered_at = decode_column(result, row, "delivered_at", &PgResult::opt_instant);
  out.abandoned_at = decode_column(result, row, "abandoned_at", &PgResult::opt_instant);
  out.attempt_count = decode_column(result, row, "attempt_count", &PgResult::int32);
  out.max_attempts = decode_column(result, row, "max_attempts", &PgResult::int32);
  out.ttl_seconds = decode_column(result, row, "ttl_seconds", &PgResult::int64);
  out.last_error_class = decode_column(result, row, "last_error_class", &PgResult::opt_text);
  out.last_error_detail = decode_column(result, row, "last_error_detail", &PgResult::opt_text);
  out.last_transport = decode_column(result, row, "last_transport", &PgResult::opt_text);
  out.requires_ack = decode_column(result, row, "requires_ack", &PgResult::boolean);
  out.ack_timeout_seconds = decode_column(result, row, "ack_timeout_seconds", &PgResult::opt_int64);
  out.ack_envelope_bytes = decode_column(result, row, "ack_envelope_bytes", &PgResult::opt_bytes);
  out.ack_received_at = decode_column(result, row, "ack_received_at", &PgResult::opt_instant);
  out.claimed_until = decode_column(result, row, "claimed_until", &PgResult::opt_instant);
  out.claimed_by = decode_column(result, row, "claimed_by", &PgResult::opt_text);
  return out;
}

// Inserts one pending row and returns the id the server gave it, as text. The row can be claimed
// once initial_next_attempt_after is reached, so a later instant there delays the first attempt.
std::string enqueue_outbound(PgConnection& client,
                             const records::outbound_queue_op::EnqueueOutbound& args) {
  constexpr std::string_view kContext = "enqueue_outbound";
  const PgResult result =
      run(client, kContext, kEnqueueSql,
          {args.sender_key_id, args.destination_key_id, args.message_type, args.edge_schema_version,
           PgParam::bytes(args.envelope_bytes), digest_param(args.body_sha256),
           static_cast<int>(args.body_size_bytes), args.initial_next_attempt_after,
           static_cast<int>(args.max_attempts), args.ttl_seconds, args.requires_ack,
           args.ack_timeout_seconds});
  expect_one(result, kContext);
  return decode_column(result, 0, 0, &PgResult::text);
}

// Takes up to batch_size due rows for claimed_by and returns them with their new state, already
// sending and with the attempt counted. An empty vector means nothing was due or other claimers
// held the due rows. The lease is what lets sweep_expired_claims recover rows whose worker never
// reports back.
std::vector<federation::OutboundRow> claim_pending_outbound(PgConnection& client, std::int64_t batch_size,
                                                std::int64_t claim_duration_seconds,
                                                std::string_view claimed_by, base::Instant now) {
  // The lease end is computed in whole seconds; one the timestamps cannot hold is refused here
  // rather than handed to arithmetic that would overflow.
  if (claim_duration_seconds > kMaxLeaseSeconds || claim_duration_seconds < -kMaxLeaseSeconds ||
      now.seconds + claim_duration_seconds > kLastSecond ||
      now.seconds + claim_duration_seconds < kFirstSecond) {
    throw StoreError::backend("claim_pending_outbound: claim_duration_seconds " +
                              std::to_string(claim_duration_seconds) +
                              " puts the lease end outside the range of timestamps");
  }
  // With now at second 1000 and a duration of 30 the lease ends at second 1030, with the same
  // nanoseconds. The sweep tests claimed_until < now, so at exactly that instant the claim still
  // holds.
  const base::Instant lease_end{now.seconds + claim_duration_seconds, now.nanos};

  Transaction tx(client, "begin tx");
  const PgResult result =
      run(client, "claim_pending_outbound", kClaimSql, {now, batch_size, lease_end, claimed_by});
  tx.commit("commit claim");
  // Decoded after the commit: a row that fails here stays claimed until its lease ends.
  return decode_all(result);
}

// Returns false when the row is not in sending, for instance because a sweep or a cancel moved it
// first. A row that requires an ACK goes to awaiting_ack and gets no delivered_at yet; others are
// finished here. A queue_id that is not a valid UUID fails the cast on the server and throws
// rather than returning false.
bool mark_transport_delivered(PgConnection& client, std::string_view queue_id,
                              std::string_view transport, base::Instant now) {
  return run(client, "mark_transport_delivered", kDeliveredSql, {now, transport, queue_id})
             .affected() > 0;
}

// Decides between retry and abandonment inside one transaction: lock the row, judge it, write the
// result, commit. An empty optional means no row with this id was in sending, and nothing is
// changed. next_attempt_after is used only when the row is retried.
std::optional<federation::FailureOutcome> mark_transport_failed(PgConnection& client, std::string_view queue_id,
                                                    std::string_view error_class,
                                                    std::string_view error_detail,
                                                    std::string_view transport,
                                                    base::Instant next_attempt_after,
                                                    base::Instant now) {
  constexpr std::string_view kLookup = "mark_transport_failed lookup";
  Transaction tx(client, "begin tx");
  const PgResult found = run(client, kLookup, kFailedLookupSql, {queue_id});
  if (!expect_at_most_one(found, kLookup)) return std::nullopt;  // the guard rolls back

  // Positions 0 to 3 follow the select list of kFailedLookupSql.
  const std::int32_t attempt_count = decode_column(found, 0, 0, &PgResult::int32);
  const std::int32_t max_attempts = decode_column(found, 0, 1, &PgResult::int32);
  const base::Instant enqueued_at = decode_column(found, 0, 2, &PgResult::instant);
  const std::int64_t ttl_seconds = decode_column(found, 0, 3, &PgResult::int64);

  // The one TTL rule of both backends; a TTL too long to be a duration never passes.
  const bool expired =
      store::outbound_row_expired(now, store::stored_instant_text(enqueued_at), ttl_seconds);
  // The count already includes the attempt that just failed. With max_attempts 3, failures at
  // counts 1 and 2 go back to pending, and the third gives 3 >= 3 and abandons the row.
  const bool abandon = expired || attempt_count >= max_attempts;
  if (abandon) {
    // Expiry wins when both limits are reached, the same precedence as in the ACK timeout sweep.
    const federation::AbandonedReason reason =
        expired ? federation::AbandonedReason::TtlExpired : federation::AbandonedReason::MaxAttempts;
    run(client, "mark abandoned", kMarkAbandonedSql,
        {now, abandoned_reason_word(reason), error_class, error_detail, transport, queue_id});
  } else {
    run(client, "mark retrying", kMarkRetryingSql,
        {next_attempt_after, error_class, error_detail, transport, queue_id});
  }
  // The outcome is returned only after the commit succeeds, so a caller is not told of a change
  // that was rolled back.
  tx.commit("commit mark_transport_failed");
  return abandon ? federation::FailureOutcome::abandoned() : federation::FailureOutcome::retrying(attempt_count);
}

// Reports nothing about the match: an unknown id or a row already finished passes silently, which
// makes repeating the call harmless.
void mark_replay_resolved(PgConnection& client, std::string_view queue_id, base::Instant now) {
  run(client, "mark_replay_resolved", kReplayResolvedSql, {now, queue_id});
}

// Finds the row whose body digest an ACK refers to, only while that row is awaiting_ack. Several
// waiting rows may share a digest; LIMIT 1 keeps them from tripping the more-than-one error in
// one_row, and with no ORDER BY the server chooses which is returned. The row is not locked, so
// mark_ack_received tests the status again.
std::optional<federation::OutboundRow> match_ack_to_outbound(PgConnection& client,
                                                 const records::Sha256Digest& in_reply_to_sha256) {
  return one_row(client, "match_ack_to_outbound",
                 " WHERE body_sha256 = $1 AND status = 'awaiting_ack' LIMIT 1",
                 {digest_param(in_reply_to_sha256)});
}

// Completes the row that match_ack_to_outbound found. False means it was no longer awaiting an
// ACK, for example after an earlier ACK or a timeout sweep.
bool mark_ack_received(PgConnection& client, std::string_view queue_id,
                       std::span<const std::uint8_t> ack_envelope_bytes, base::Instant now) {
  return run(client, "mark_ack_received", kAckReceivedSql,
             {PgParam::bytes(ack_envelope_bytes), now, queue_id})
             .affected() > 0;
}

// Handles both outcomes in one statement. Its two updates have opposite conditions, so no row is
// changed or counted twice: a row at 5 of 5 attempts is abandoned, while one at 2 of 5 within its
// TTL becomes pending and is due in 60 seconds. A NULL ack_timeout_seconds never compares as
// exceeded, which leaves such a row to the TTL sweep. The final SELECT yields one row even when
// nothing timed out, hence expect_one.
std::uint64_t sweep_ack_timeouts(PgConnection& client, base::Instant now) {
  constexpr std::string_view kContext = "sweep_ack_timeouts";
  const PgResult result = run(client, kContext, kSweepAckTimeoutsSql, {now});
  expect_one(result, kContext);
  return count_of(decode_column(result, 0, 0, &PgResult::int64));
}

std::uint64_t sweep_ttl_expired(PgConnection& client, base::Instant now) {
  return count_of(run(client, "sweep_ttl_expired", kSweepTtlSql, {now}).affected());
}

std::uint64_t sweep_expired_claims(PgConnection& client, base::Instant now) {
  return count_of(run(client, "sweep_expired_claims", kSweepClaimsSql, {now}).affected());
}

// Looks the row up in any status, finished ones included; an unknown id gives an empty optional.
std::optional<federation::OutboundRow> outbound_status(PgConnection& client, std::string_view queue_id) {
  return one_row(client, "outbound_status", " WHERE queue_id = $1::uuid", {queue_id});
}

// Builds only the text, and placeholders are numbered by the filters present. With just
// destination_key_id and enqueued_after set, they become $1 and $2 and the limit becomes $3; with
// no filter the limit is $1. Values never enter the text, so list_outbound must push them in the
// same order.
std::string list_outbound_sql(const records::OutboundFilter& filter) {
  // The always-true condition lets each fragment begin with AND, whichever filter comes first.
  std::string sql = std::string(kOutboundRowSelect) + " WHERE 1=1";
  int n = 1;
  const auto add = [&](bool present, std::string_view fragment) {
    if (!present) return;
    sql += fragment;
    // The number advances only for a filter that is present, which keeps the placeholders free of
    // gaps.
    sql += std::to_string(n++);
  };
  add(filter.status.has_value(), " AND status = $");
  add(filter.destination_key_id.has_value(), " AND destination_key_id = $");
  add(filter.sender_key_id.has_value(), " AND sender_key_id = $");
  add(filter.message_type.has_value(), " AND message_type = $");
  // The bound is inclusive: a row enqueued exactly at enqueued_after is listed.
  add(filter.enqueued_after.has_value(), " AND enqueued_at >= $");
  sql += " ORDER BY enqueued_at ASC LIMIT $" + std::to_string(n);
  return sql;
}

std::vector<federation::OutboundRow> list_outbound(PgConnection& client, const records::OutboundFilter& filter,
                                       std::int64_t limit) {
  // Values pushed in the order list_outbound_sql appends their fragments.
  std::vector<PgParam> params;
  // Status is sent as its stored word, the form the column holds and parse_outbound_status reads
  // back.
  if (filter.status) params.emplace_back(store::outbound_status_word(*filter.status));
  if (filter.destination_key_id) params.emplace_back(*filter.destination_key_id);
  if (filter.sender_key_id) params.emplace_back(*filter.sender_key_id);
  if (filter.message_type) params.emplace_back(*filter.message_type);
  if (filter.enqueued_after) params.emplace_back(*filter.enqueued_after);
  // The limit goes last because its placeholder takes the number after the final filter.
  params.emplace_back(limit);
  return decode_all(run(client, "list_outbound", list_outbound_sql(filter), params));
}

// Also stops a row that is being sent: a later mark_transport_delivered or mark_transport_failed
// then finds no sending row and reports that nothing matched. Unknown and finished rows are
// ignored without notice.
void cancel_outbound(PgConnection& client, std::string_view queue_id, base::Instant now) {
  run(client, "cancel_outbound", kCancelSql, {now, queue_id});
}

// Makes an abandoned row due at now with a fresh attempt count. False means the id is unknown or
// the row is not abandoned, so a second call straight after a successful one returns false.
bool replay_abandoned(PgConnection& client, std::string_view queue_id, base::Instant now) {
  return run(client, "replay_abandoned", kReplaySql, {now, queue_id}).affected() > 0;
}

}  // namespace fenra::store::postgres::queue
