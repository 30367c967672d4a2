/*
 * Names an outbound row and stores it. make_queue_id turns the wall clock into a stamp, moves a
 * process-wide atomic forward to it and formats the result; insert_outbound_row writes the row
 * under an id its caller supplies. The two share no state, so the caller carries the id from one
 * to the other.
 */
#include "queue/enqueue.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>

#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite::queue {

namespace {

// Fifteen columns but fourteen parameters, as the status is the literal 'pending'. Columns not
// named here, such as attempt_count, take the table's defaults.
constexpr std::string_view kInsertOutbound =
    "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
    "next_attempt_after, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)";

// The last stamp handed out by this process; guards the distinctness of make_queue_id.
std::atomic<std::int64_t> last_stamp{std::numeric_limits<std::int64_t>::min()};

// The count is taken in 128 bits so that the range can be tested before narrowing.
std::int64_t wall_nanos(base::Instant instant) {
  const __int128 nanos = instant.unix_nanos();
  if (nanos < std::numeric_limits<std::int64_t>::min() ||
      nanos > std::numeric_limits<std::int64_t>::max()) {
    return 0;
  }
  return static_cast<std::int64_t>(nanos);
}

}  // namespace

std::string queue_id_text(std::int64_t nanos, std::uint32_t pid) {
  // Ample room: at most 16 hex digits, a hyphen, 8 hex digits and the terminator, 26 bytes.
  char buffer[48];
  // A negative count (a clock before 1970) is written as its two's-complement bits, still
  // plain lower-case hex digits.
  std::snprintf(buffer, sizeof buffer, "%llx-%x", static_cast<unsigned long long>(nanos),
                static_cast<unsigned>(pid));
  return buffer;
}

std::string make_queue_id(base::Instant wall_clock, std::uint32_t pid) {
  const std::int64_t wall = wall_nanos(wall_clock);
  std::int64_t previous = last_stamp.load(std::memory_order_relaxed);
  std::int64_t stamp = 0;
  // A failed exchange loads the current stamp into `previous`, so the candidate is worked out
  // afresh from `wall` on each pass. Relaxed order is enough because the atomic publishes no other
  // data.
  do {
    stamp = wall;
    // The minimum value means that no stamp has been handed out yet. With previous 1000, a wall
    // reading of 990 gives 1001 and one of 2000 gives 2000.
    if (previous != std::numeric_limits<std::int64_t>::min() && stamp <= previous) {
      // Wraps only after 2^63 ids in one process; the id then merely repeats an old form.
      stamp = previous == std::numeric_limits<std::int64_t>::max() ? 0 : previous + 1;
    }
  } while (!last_stamp.compare_exchange_weak(previous, stamp, std::memory_order_relaxed));
  return queue_id_text(stamp, pid);
}

void insert_outbound_row(Connection& writer, std::string_view queue_id,
                         const records::outbound_queue_op::EnqueueOutbound& args,
                         base::Instant enqueued_at) {
  Statement insert = prepare_with_parameters(writer, kInsertOutbound, 14);
  insert.bind(1, queue_id)
      .bind(2, args.sender_key_id)
      .bind(3, args.destination_key_id)
      .bind(4, args.message_type)
      .bind(5, args.edge_schema_version)
      .bind_blob(6, args.envelope_bytes)
      .bind_blob(7, args.body_sha256)
      .bind(8, static_cast<std::int64_t>(args.body_size_bytes))
      .bind(9, stored_instant_text(enqueued_at))
      .bind(10, stored_instant_text(args.initial_next_attempt_after))
      .bind(11, static_cast<std::int64_t>(args.max_attempts))
      .bind(12, args.ttl_seconds)
      .bind(13, std::int64_t{args.requires_ack ? 1 : 0})
      .bind(14, args.ack_timeout_seconds);
  insert.run();
}

}  // namespace fenra::store::sqlite::queue
