#pragma once

// The birth of an outbound row: its queue_id and the insert that stores it.
//
// A queue_id is the lower-case hexadecimal count of nanoseconds since the Unix epoch at the
// enqueue (no prefix, no leading zeros; 0 when the count does not fit a signed 64-bit integer),
// a hyphen, and the lower-case hexadecimal process id, e.g. "181a2b3c4d5e6f70-3f2a". Two
// enqueues of one process never read the same stamp: each takes the wall clock or, when that
// has not moved past the previous stamp, the previous stamp plus one nanosecond, so the ids of
// one process are distinct and keep that form.
//
// Threads: make_queue_id may be called from any thread (its last stamp is one atomic); the
// insert runs on the writer under its mutex.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/outbound_queue_op.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite::queue {

// The id of a row enqueued at `wall_clock` by process `pid`.
std::string make_queue_id(base::Instant wall_clock, std::uint32_t pid);

// The id form alone, without the process-wide stamp: hex(nanos)-hex(pid).
std::string queue_id_text(std::int64_t nanos, std::uint32_t pid);

// Inserts the pending row `queue_id` for `args`, enqueued at `enqueued_at`, with
// next_attempt_after = args.initial_next_attempt_after unchanged and attempt_count 0. One
// statement outside any explicit transaction. Throws SqliteError (an unknown sender or
// destination key, a violated check, a taken queue_id); the table is then unchanged.
void insert_outbound_row(Connection& writer, std::string_view queue_id,
                         const records::outbound_queue_op::EnqueueOutbound& args,
                         base::Instant enqueued_at);

}  // namespace fenra::store::sqlite::queue
