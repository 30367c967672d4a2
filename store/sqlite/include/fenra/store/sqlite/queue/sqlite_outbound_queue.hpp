#pragma once

// The outbound queue over the SQLite store's edge_outbound_queue table.
//
// Every write runs on the backend's one writer connection with its mutex held for the whole
// operation, so a claim's select-then-update and a failure report's read-then-write are atomic
// within the process and concurrent dispatcher workers receive disjoint batches. The claim and
// the failure report are one transaction each; every other write is a single statement; so a
// failed operation leaves the table as it was, and a crash between a claim and its report
// leaves the row "sending" under its lease, on disk, for the sweeper to free. Reads take a
// pooled reader (the writer when the store has none).
//
// "Now" is read from the wall clock once per call, before any statement runs, and is the one
// value every instant of that call is written or compared with. Nothing checks claimed_by: any
// caller may report the outcome of any sending row.
//
// The lease sweep, cancel and replay are single statements; the acknowledgement and TTL sweeps
// read their candidates and update them inside one transaction, so a failed sweep changes
// nothing. The listing and the single-row read take the read path and see committed rows.

#include <memory>

#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite::queue {

// The interface's row and reason, not the statements' (store/sqlite/statements keeps instants as
// their stored text).
using federation::AbandonedReason;
using federation::FailureOutcome;
using federation::OutboundRow;

class SqliteOutboundQueue final : public federation::OutboundQueue {
 public:
  explicit SqliteOutboundQueue(std::shared_ptr<SqliteBackend> backend);

  // Besides the interface's refusals, each refused before anything runs as InvalidArgument (an
  // instant's text outside the years 0000 to 9999 would not sort in time order, and a
  // far-future row would read as due at once):
  // - enqueue_outbound: an initial_next_attempt_after outside those years,
  //   "initial_next_attempt_after out of range: {instant}";
  // - claim_pending_outbound: a claim_duration_seconds beyond +-9223372036854775, or a lease end
  //   outside those years, "claim_duration_seconds out of range: {value}";
  // - mark_transport_failed: a next_attempt_after outside those years, "next_attempt_after out
  //   of range: {instant}" (the row stays sending).
#include "fenra/store/sqlite/generated/queue_operations.inc"

 private:
  std::shared_ptr<SqliteBackend> backend_;  // shared with every other store over the same file
};

}  // namespace fenra::store::sqlite::queue
