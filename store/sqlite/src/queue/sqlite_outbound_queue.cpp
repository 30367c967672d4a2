/*
 * Carries out the outbound queue's operations by wrapping the SQL functions. An operation checks
 * its arguments where needed, reads the clock once for the statement, runs one job on the writer
 * or a reader, and turns stored rows and store errors into the federation types. The queue's state
 * lives in the table; the object holds only the backend. Order matters to callers: the transport
 * marks need a row in 'sending', mark_ack_received one in 'awaiting_ack' and replay_abandoned one
 * in 'abandoned', and a change count of zero or an empty result is how a wrong state shows.
 */
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"

#include <unistd.h>

#include <limits>
#include <string>
#include <utility>

#include "queue/enqueue.hpp"
#include "fenra/store/sqlite/sql/outbound_queue.hpp"
#include "fenra/store/sqlite/sql/outbound_queue_row.hpp"
#include "sql/outbound_queue_sweeps.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite::queue {

namespace {

// 8 * 1024 * 1024 bytes, itself still accepted.
constexpr std::int32_t kMaxBodySize = 8388608;
// The largest lease, in seconds, whose nanoseconds still fit a signed 64-bit count.
constexpr std::int64_t kMaxClaimSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span of four-digit years, inside which
// the stored instant texts sort in time order.
constexpr std::int64_t kFirstTextSecond = -62167219200;
constexpr std::int64_t kLastTextSecond = 253402300799;

// Runs a job on the writer (or a reader) and words every store failure as the operation's
// Backend error: "<operation>: <SQLite's or the row decoder's message>". Whatever the job
// threw, the connection is back (writer unlocked, reader returned) before the error leaves.
template <typename F>
decltype(auto) on_writer(SqliteBackend& backend, std::string_view operation, F&& job) {
  // decltype(auto) hands back whatever the job returns, void included, so one wrapper serves both
  // counting and silent jobs. Exceptions other than the two caught here pass through with their
  // own type.
  try {
    return backend.run_writer_task(std::forward<F>(job));
  } catch (const SqliteError& error) {
    throw federation::OutboundError::backend(std::string(operation) + ": " + error.what());
  } catch (const RowError& error) {
    throw federation::OutboundError::backend(std::string(operation) + ": " + error.what());
  }
}

// The counterpart for jobs that only read: the ack lookup, the status lookup and the listing. A
// job that changes rows belongs in on_writer.
template <typename F>
decltype(auto) on_reader(SqliteBackend& backend, std::string_view operation, F&& job) {
  try {
    return backend.run_reader_task(std::forward<F>(job));
  } catch (const SqliteError& error) {
    throw federation::OutboundError::backend(std::string(operation) + ": " + error.what());
  } catch (const RowError& error) {
    throw federation::OutboundError::backend(std::string(operation) + ": " + error.what());
  }
}

// An unreadable text does not throw, so one bad instant cannot make a whole listing or claim fail.
base::Instant instant_or(const std::string& text, base::Instant now) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return now;
  }
}

// An absent instant stays absent; `now` replaces only a text that is present but cannot be parsed.
// A row never delivered therefore does not appear delivered.
std::optional<base::Instant> instant_or(const std::optional<std::string>& text, base::Instant now) {
  if (!text) return std::nullopt;
  return instant_or(*text, now);
}

// The stored row as callers see it: the instant texts read as instants, an unreadable one as
// `now` (the reading operation's one instant).
federation::OutboundRow interface_row(sqlite::OutboundQueueRow&& stored, base::Instant now) {
  // Strings and byte buffers are moved out, so the stored row must not be read after this call.
  federation::OutboundRow row;
  row.queue_id = std::move(stored.queue_id);
  row.sender_key_id = std::move(stored.sender_key_id);
  row.destination_key_id = std::move(stored.destination_key_id);
  row.message_type = std::move(stored.message_type);
  row.edge_schema_version = std::move(stored.edge_schema_version);
  row.envelope_bytes = std::move(stored.envelope_bytes);
  row.body_sha256 = stored.body_sha256;
  row.body_size_bytes = stored.body_size_bytes;
  row.status = stored.status;
  row.enqueued_at = instant_or(stored.enqueued_at, now);
  row.next_attempt_after = instant_or(stored.next_attempt_after, now);
  row.last_attempt_at = instant_or(stored.last_attempt_at, now);
  row.transport_delivered_at = instant_or(stored.transport_delivered_at, now);
  row.delivered_at = instant_or(stored.delivered_at, now);
  row.abandoned_at = instant_or(stored.abandoned_at, now);
  if (stored.abandoned_reason) row.abandoned_reason = *stored.abandoned_reason;
  row.attempt_count = stored.attempt_count;
  row.max_attempts = stored.max_attempts;
  row.ttl_seconds = stored.ttl_seconds;
  row.last_error_class = std::move(stored.last_error_class);
  row.last_error_detail = std::move(stored.last_error_detail);
  row.last_transport = std::move(stored.last_transport);
  row.requires_ack = stored.requires_ack;
  row.ack_timeout_seconds = stored.ack_timeout_seconds;
  row.ack_envelope_bytes = std::move(stored.ack_envelope_bytes);
  row.ack_received_at = instant_or(stored.ack_received_at, now);
  row.claimed_until = instant_or(stored.claimed_until, now);
  row.claimed_by = std::move(stored.claimed_by);
  return row;
}

// Lets the single-row lookups pass "no such row" through as an empty result.
std::optional<federation::OutboundRow> interface_row(std::optional<sqlite::OutboundQueueRow>&& stored,
                                         base::Instant now) {
  if (!stored) return std::nullopt;
  return interface_row(std::move(*stored), now);
}

// Both ends are included. Attempt instants and lease ends must pass this test, because they are
// compared as text once stored.
bool sorts_as_text(base::Instant instant) {
  return instant.seconds >= kFirstTextSecond && instant.seconds <= kLastTextSecond;
}

// An attempt instant whose text would not sort in time order (a year beyond 9999 writes a
// fifth digit, so "10000-..." would compare as due before "2026-...") is refused rather than
// stored.
void check_attempt_instant(std::string_view name, base::Instant instant) {
  if (!sorts_as_text(instant)) {
    throw federation::OutboundError::invalid_argument(std::string(name) +
                                          " out of range: " + base::format_rfc3339(instant));
  }
}

// Throws on the first rule broken, so arguments with several faults report only the earliest one.
void check_enqueue(const records::outbound_queue_op::EnqueueOutbound& args) {
  if (args.max_attempts < 1 || args.ttl_seconds < 1) {
    throw federation::OutboundError::invalid_argument("max_attempts + ttl_seconds must be > 0");
  }
  // Accepts 1 to 8388608 inclusive; 0 and 8388609 are refused.
  if (args.body_size_bytes < 1 || args.body_size_bytes > kMaxBodySize) {
    throw federation::OutboundError::invalid_argument("body_size_bytes out of range: " +
                                          std::to_string(args.body_size_bytes));
  }
  // The timeout is examined only when an ack is required, and its presence is tested before it is
  // dereferenced. Without requires_ack a missing timeout is fine.
  if (args.requires_ack && (!args.ack_timeout_seconds || *args.ack_timeout_seconds < 1)) {
    throw federation::OutboundError::invalid_argument("ack_timeout_seconds required when requires_ack=true");
  }
  check_attempt_instant("initial_next_attempt_after", args.initial_next_attempt_after);
}

// now + seconds, or none when the result leaves the span of four-digit years.
std::optional<base::Instant> lease_end(base::Instant now, std::int64_t seconds) {
  // Bounding the duration first keeps the addition below from overflowing. The limit is 9223372036
  // seconds, about 292 years. A negative duration within the same bound is accepted and gives an
  // end before `now`.
  if (seconds > kMaxClaimSeconds || seconds < -kMaxClaimSeconds) return std::nullopt;
  // A clock outside the span gives none as well, which claim_pending_outbound then reports as a
  // duration out of range.
  if (!sorts_as_text(now)) return std::nullopt;
  base::Instant end = now;
  end.seconds += seconds;  // both within about 2^58 in magnitude: no overflow
  // From a present-day clock even the longest lease passes: 1800000000 + 9223372036 = 11023372036,
  // far below kLastTextSecond.
  if (!sorts_as_text(end)) return std::nullopt;
  return end;
}

// Shared by the two transport marks. A row in another state and an unknown queue_id both show up
// as nothing changed, so the message does not tell them apart.
std::string not_sending(std::string_view queue_id) {
  return "queue_id " + std::string(queue_id) + " not in 'sending'";
}

}  // namespace

SqliteOutboundQueue::SqliteOutboundQueue(std::shared_ptr<SqliteBackend> backend)
    : backend_(std::move(backend)) {}

std::string SqliteOutboundQueue::enqueue_outbound(
    const records::outbound_queue_op::EnqueueOutbound& args) {
  // Checked before an id is drawn or the writer is taken, so a refused call uses up no stamp and
  // never waits for the mutex.
  check_enqueue(args);
  const std::string queue_id =
      make_queue_id(base::Instant::now(), static_cast<std::uint32_t>(::getpid()));
  // The id's reading of the clock and the enqueue instant's are two: the id is only a name.
  const base::Instant enqueued_at = base::Instant::now();
  // The id is returned only once this insert has succeeded; a failure leaves as a Backend error
  // and the caller gets no id.
  on_writer(*backend_, "enqueue_outbound",
            [&](Connection& writer) { insert_outbound_row(writer, queue_id, args, enqueued_at); });
  return queue_id;
}

// Leases up to a batch of rows to `claimed_by` and returns them. A single `now` serves as the
// claim instant, as the start of the lease and as the fallback for unreadable instants in the
// returned rows.
std::vector<federation::OutboundRow> SqliteOutboundQueue::claim_pending_outbound(
    std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view claimed_by) {
  const base::Instant now = base::Instant::now();
  // Measured before the writer is obtained, so time spent waiting for the writer counts against
  // the lease.
  const std::optional<base::Instant> until = lease_end(now, claim_duration_seconds);
  if (!until) {
    throw federation::OutboundError::invalid_argument("claim_duration_seconds out of range: " +
                                          std::to_string(claim_duration_seconds));
  }
  std::vector<sqlite::OutboundQueueRow> stored =
      on_writer(*backend_, "claim_pending_outbound", [&](Connection& writer) {
        return sqlite::claim_pending_outbound(writer, claimed_by, batch_size, now, *until);
      });
  // Converted after the writer job has ended, so parsing the instant texts does not hold up other
  // writers.
  std::vector<federation::OutboundRow> rows;
  rows.reserve(stored.size());
  for (sqlite::OutboundQueueRow& row : stored) rows.push_back(interface_row(std::move(row), now));
  return rows;
}

void SqliteOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                   std::string_view transport) {
  const base::Instant now = base::Instant::now();
  const std::int64_t changed =
      on_writer(*backend_, "mark_transport_delivered", [&](Connection& writer) {
        return sqlite::mark_transport_delivered(writer, now, transport, queue_id);
      });
  // The change count is the state check: testing the status with a separate read first would leave
  // a gap in which another caller could move the row.
  if (changed == 0) throw federation::OutboundError::invalid_transition(not_sending(queue_id));
}

federation::FailureOutcome SqliteOutboundQueue::mark_transport_failed(std::string_view queue_id,
                                                          std::string_view error_class,
                                                          std::string_view error_detail,
                                                          std::string_view transport,
                                                          base::Instant next_attempt_after) {
  // Tested whatever the outcome will be, so even a failure that would abandon the row needs a next
  // attempt within the span.
  check_attempt_instant("next_attempt_after", next_attempt_after);
  const base::Instant now = base::Instant::now();
  const std::optional<sqlite::TransportFailure> failure =
      on_writer(*backend_, "mark_transport_failed", [&](Connection& writer) {
        return sqlite::mark_transport_failed(writer, queue_id, error_class, error_detail, transport,
                                             next_attempt_after, now);
      });
  // An empty result means that no row was in 'sending' under this id, and so no failure was
  // recorded.
  if (!failure) throw federation::OutboundError::invalid_transition(not_sending(queue_id));
  // The SQL function decides between abandoning and retrying; this only translates its answer. The
  // attempt count is reported for a retry alone.
  return failure->abandoned ? federation::FailureOutcome::abandoned()
                            : federation::FailureOutcome::retrying(failure->attempt_count);
}

// Unlike the transport marks this looks at no change count, so a call that matches no row returns
// normally.
void SqliteOutboundQueue::mark_replay_resolved(std::string_view queue_id) {
  const base::Instant now = base::Instant::now();
  on_writer(*backend_, "mark_replay_resolved",
            [&](Connection& writer) { sqlite::mark_replay_resolved(writer, now, queue_id); });
}

// Only finds the row that an ack answers and changes nothing. To record the ack, the caller goes
// on to mark_ack_received with the queue_id found here.
std::optional<federation::OutboundRow> SqliteOutboundQueue::match_ack_to_outbound(
    const records::Sha256Digest& in_reply_to_sha256) {
  const base::Instant now = base::Instant::now();
  return interface_row(on_reader(*backend_, "match_ack_to_outbound",
                                 [&](Connection& reader) {
                                   return sqlite::match_ack_to_outbound(reader, in_reply_to_sha256);
                                 }),
                       now);
}

void SqliteOutboundQueue::mark_ack_received(std::string_view queue_id,
                                            std::span<const std::uint8_t> ack_envelope_bytes) {
  const base::Instant now = base::Instant::now();
  const std::int64_t changed = on_writer(*backend_, "mark_ack_received", [&](Connection& writer) {
    return sqlite::mark_ack_received(writer, ack_envelope_bytes, now, queue_id);
  });
  // A second ack for a row that has already left 'awaiting_ack' ends here too, so callers must
  // expect this error for duplicates.
  if (changed == 0) {
    throw federation::OutboundError::invalid_transition("queue_id " + std::string(queue_id) +
                                            " not in 'awaiting_ack'");
  }
}

std::optional<federation::OutboundRow> SqliteOutboundQueue::outbound_status(std::string_view queue_id) {
  // Used only as the fallback for unreadable instants; the lookup itself does not depend on the
  // clock.
  const base::Instant now = base::Instant::now();
  return interface_row(
      on_reader(*backend_, "outbound_status",
                [&](Connection& reader) { return sqlite::outbound_status(reader, queue_id); }),
      now);
}

// The three sweeps share one shape: one clock reading, one writer job, and the count handed back.
// Zero is an ordinary answer here, not an error as in the marks. This class starts no timer, so
// the caller must run them.
std::int64_t SqliteOutboundQueue::sweep_ack_timeouts() {
  const base::Instant now = base::Instant::now();
  return on_writer(*backend_, "sweep_ack_timeouts",
                   [&](Connection& writer) { return sqlite::sweep_ack_timeouts(writer, now); });
}

std::int64_t SqliteOutboundQueue::sweep_ttl_expired() {
  const base::Instant now = base::Instant::now();
  // This sweep counts unsigned, unlike its two neighbours, hence the cast on return.
  const std::uint64_t abandoned =
      on_writer(*backend_, "sweep_ttl_expired",
                [&](Connection& writer) { return sqlite::sweep_ttl_expired(writer, now); });
  // A count of rows of one table: far below 2^63.
  return static_cast<std::int64_t>(abandoned);
}

// Takes up leases granted by claim_pending_outbound, whose end was fixed at claim time; a worker
// still busy past that end may find its row no longer in 'sending'.
std::int64_t SqliteOutboundQueue::sweep_expired_claims() {
  const base::Instant now = base::Instant::now();
  return on_writer(*backend_, "sweep_expired_claims",
                   [&](Connection& writer) { return sqlite::sweep_expired_claims(writer, now); });
}

std::vector<federation::OutboundRow> SqliteOutboundQueue::list_outbound(const records::OutboundFilter& filter,
                                                            std::int64_t limit) {
  const base::Instant now = base::Instant::now();
  // Query text and values are built before a reader is taken, and stay in this local because the
  // job refers to them while it runs.
  const sqlite::OutboundListing listing = sqlite::outbound_listing(filter, limit);
  std::vector<sqlite::OutboundQueueRow> stored =
      on_reader(*backend_, "list_outbound", [&](Connection& reader) {
        return sqlite::list_outbound(reader, listing.query, listing.values);
      });
  std::vector<federation::OutboundRow> rows;
  rows.reserve(stored.size());
  for (sqlite::OutboundQueueRow& row : stored) rows.push_back(interface_row(std::move(row), now));
  return rows;
}

void SqliteOutboundQueue::cancel_outbound(std::string_view queue_id) {
  const base::Instant now = base::Instant::now();
  // Idempotent: a final or unknown row is no error.
  on_writer(*backend_, "cancel_outbound",
            [&](Connection& writer) { sqlite::cancel_outbound(writer, now, queue_id); });
}

// Takes a row out of 'abandoned' by an explicit request. A row in another state, or an unknown id,
// is refused instead of ignored, in contrast to cancel_outbound.
void SqliteOutboundQueue::replay_abandoned(std::string_view queue_id) {
  const base::Instant now = base::Instant::now();
  const std::int64_t changed = on_writer(*backend_, "replay_abandoned", [&](Connection& writer) {
    return sqlite::replay_abandoned(writer, now, queue_id);
  });
  if (changed == 0) {
    throw federation::OutboundError::invalid_transition("queue_id " + std::string(queue_id) +
                                            " not in 'abandoned'");
  }
}

}  // namespace fenra::store::sqlite::queue
