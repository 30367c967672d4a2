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

  // Besides the interface's refusals, an initial_next_attempt_after outside the years 0000 to
  // 9999 is refused (InvalidArgument "initial_next_attempt_after out of range: {instant}"): its
  // text would not sort in time order, and a far-future row would read as due at once.
  std::string enqueue_outbound(const records::outbound_queue_op::EnqueueOutbound& args) override;
  // A claim_duration_seconds beyond +-9223372036854775, or a lease end outside the years 0000 to
  // 9999 (whose instant texts no longer sort in time order), is refused as InvalidArgument
  // "claim_duration_seconds out of range: {value}" before anything runs.
  std::vector<federation::OutboundRow> claim_pending_outbound(std::int64_t batch_size,
                                                  std::int64_t claim_duration_seconds,
                                                  std::string_view claimed_by) override;
  void mark_transport_delivered(std::string_view queue_id, std::string_view transport) override;
  // A next_attempt_after outside the years 0000 to 9999 is refused the same way ("next_attempt_
  // after out of range: {instant}") before anything runs; the row stays sending.
  federation::FailureOutcome mark_transport_failed(std::string_view queue_id, std::string_view error_class,
                                       std::string_view error_detail, std::string_view transport,
                                       base::Instant next_attempt_after) override;
  void mark_replay_resolved(std::string_view queue_id) override;
  std::optional<federation::OutboundRow> match_ack_to_outbound(const records::Sha256Digest& in_reply_to_sha256) override;
  void mark_ack_received(std::string_view queue_id,
                         std::span<const std::uint8_t> ack_envelope_bytes) override;

  std::int64_t sweep_ack_timeouts() override;
  std::int64_t sweep_ttl_expired() override;
  std::int64_t sweep_expired_claims() override;

  std::optional<federation::OutboundRow> outbound_status(std::string_view queue_id) override;
  std::vector<federation::OutboundRow> list_outbound(const records::OutboundFilter& filter,
                                         std::int64_t limit) override;

  void cancel_outbound(std::string_view queue_id) override;
  void replay_abandoned(std::string_view queue_id) override;

 private:
  std::shared_ptr<SqliteBackend> backend_;  // shared with every other store over the same file
};

}  // namespace fenra::store::sqlite::queue
