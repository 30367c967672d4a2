#pragma once

// The outbound queue over fenralens.edge_outbound_queue (statements in outbound_statements.hpp).
//
// Each operation asks the pool once for a client (no retry: "pool: {}"), reads the process clock
// once, runs its statements on that client and returns the client on every path. Exclusion
// between dispatcher workers, in this process or others sharing the database, comes from the
// statements: the claim's FOR UPDATE SKIP LOCKED pick, the state guard in each report's WHERE
// clause and the row lock of the failure report's lookup. Nothing is locked in the process.
//
// Argument checks of an enqueue are the table's constraints: a refused row comes back as
// OutboundError::Backend "enqueue_outbound: {server error}", never InvalidArgument; a negative
// batch size or limit is refused by the server likewise. Only InvalidTransition and Backend are
// raised here. A lease end outside the timestamps' range is refused as Backend before the claim
// sends anything.
//
// Threads: any number of threads may call any operation at once.

#include <functional>
#include <memory>

#include "fenra/base/instant.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres::queue {

class PostgresOutboundQueue final : public federation::OutboundQueue {
 public:
  using Clock = std::function<base::Instant()>;

  // `clock` is read once per operation; the process's UTC clock unless a test sets another.
  explicit PostgresOutboundQueue(std::shared_ptr<PostgresBackend> backend,
                                 Clock clock = base::Instant::now);

  std::string enqueue_outbound(const records::outbound_queue_op::EnqueueOutbound& args) override;
  std::vector<federation::OutboundRow> claim_pending_outbound(std::int64_t batch_size,
                                                  std::int64_t claim_duration_seconds,
                                                  std::string_view claimed_by) override;
  void mark_transport_delivered(std::string_view queue_id, std::string_view transport) override;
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
  // Runs `body` on a client taken with one attempt, mapping every store failure to
  // OutboundError::Backend with the failure's text.
  template <typename Body>
  decltype(auto) with_client(Body&& body);

  std::shared_ptr<PostgresBackend> backend_;  // shared with the backend's other stores
  const Clock clock_;
};

}  // namespace fenra::store::postgres::queue
