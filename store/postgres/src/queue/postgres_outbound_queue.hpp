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

#include "fenra/store/postgres/generated/queue_operations.inc"

 private:
  // Runs `body` on a client taken with one attempt, mapping every store failure to
  // OutboundError::Backend with the failure's text.
  template <typename Body>
  decltype(auto) with_client(Body&& body);

  std::shared_ptr<PostgresBackend> backend_;  // shared with the backend's other stores
  const Clock clock_;
};

}  // namespace fenra::store::postgres::queue
