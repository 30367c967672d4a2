#pragma once

// The outbound queue over a PostgreSQL backend, for callers outside the store (the engine's
// Python doors): the same queue the store's own code builds, reading the process's UTC clock.

#include <memory>

#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres::queue {

std::unique_ptr<federation::OutboundQueue> make_outbound_queue(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres::queue
