/*
 * Adapts the free statement functions to the OutboundQueue interface and turns their results into
 * its errors. Every operation passes a lambda to with_client, which supplies a pooled connection
 * and the current instant and translates failures into OutboundError::Backend. Where a statement
 * reports that no row was in the required state, the method raises InvalidTransition itself, after
 * with_client has returned and the connection is back in the pool. The object holds no queue state
 * of its own, so what one call leaves for the next is in the table alone.
 */
#include "queue/postgres_outbound_queue.hpp"

#include <string>
#include <utility>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/queue/outbound_queue.hpp"
#include "queue/outbound_statements.hpp"

namespace fenra::store::postgres::queue {

namespace {

// The text names the state the row had to be in, not the one it has: "queue_id 42 not in
// 'sending'". An absent row gives the same error, because the statements do not tell the two cases
// apart.
federation::OutboundError not_in(std::string_view queue_id, std::string_view state) {
  return federation::OutboundError::invalid_transition("queue_id " + std::string(queue_id) + " not in '" +
                                           std::string(state) + "'");
}

// The statements count rows unsigned while the interface counts them signed; a row count stays far
// below the point where the cast would change its value.
std::int64_t as_count(std::uint64_t count) { return static_cast<std::int64_t>(count); }

}  // namespace

PostgresOutboundQueue::PostgresOutboundQueue(std::shared_ptr<PostgresBackend> backend, Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

template <typename Body>
decltype(auto) PostgresOutboundQueue::with_client(Body&& body) {
  // Declared outside both try blocks so that the connection outlives the first and is still held
  // while the body runs; its destructor gives it back on return and on a throw alike.
  std::optional<PgPool::Client> client;
  try {
    client.emplace(backend_->pool().get());
  } catch (const PgError& error) {
    throw federation::OutboundError::backend(std::string("pool: ") + error.what());
  }
  try {
    // The clock is read only once a client is in hand, so time spent waiting for the pool does not
    // make "now" stale. Returning the call directly also serves bodies that return void.
    return body(**client, clock_());
  } catch (const StoreError& error) {
    // detail() already starts with the operation's label, so no prefix is added here. Exceptions
    // other than StoreError pass through unchanged.
    throw federation::OutboundError::backend(error.detail());
  }
}

std::string PostgresOutboundQueue::enqueue_outbound(
    const records::outbound_queue_op::EnqueueOutbound& args) {
  // The queue:: qualifier is needed here and in the methods below: the bare name would find the
  // member function, which hides the free one.
  return with_client(
      [&](PgConnection& client, base::Instant) { return queue::enqueue_outbound(client, args); });
}

std::vector<federation::OutboundRow> PostgresOutboundQueue::claim_pending_outbound(
    std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view claimed_by) {
  return with_client([&](PgConnection& client, base::Instant now) {
    return queue::claim_pending_outbound(client, batch_size, claim_duration_seconds, claimed_by,
                                         now);
  });
}

void PostgresOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                     std::string_view transport) {
  const bool changed = with_client([&](PgConnection& client, base::Instant now) {
    return queue::mark_transport_delivered(client, queue_id, transport, now);
  });
  // Thrown outside with_client, so the refusal keeps its own kind and cannot be taken for a store
  // failure.
  if (!changed) throw not_in(queue_id, "sending");
}

federation::FailureOutcome PostgresOutboundQueue::mark_transport_failed(std::string_view queue_id,
                                                            std::string_view error_class,
                                                            std::string_view error_detail,
                                                            std::string_view transport,
                                                            base::Instant next_attempt_after) {
  const std::optional<federation::FailureOutcome> outcome =
      with_client([&](PgConnection& client, base::Instant now) {
        return queue::mark_transport_failed(client, queue_id, error_class, error_detail, transport,
                                            next_attempt_after, now);
      });
  // An empty outcome means that nothing was written; an outcome that is present tells the caller
  // what became of the row.
  if (!outcome) throw not_in(queue_id, "sending");
  return *outcome;
}

// The statement returns nothing to test, so a caller is not told whether the row changed;
// repeating the call is harmless. cancel_outbound works the same way.
void PostgresOutboundQueue::mark_replay_resolved(std::string_view queue_id) {
  with_client([&](PgConnection& client, base::Instant now) {
    queue::mark_replay_resolved(client, queue_id, now);
  });
}

std::optional<federation::OutboundRow> PostgresOutboundQueue::match_ack_to_outbound(
    const records::Sha256Digest& in_reply_to_sha256) {
  return with_client([&](PgConnection& client, base::Instant) {
    return queue::match_ack_to_outbound(client, in_reply_to_sha256);
  });
}

void PostgresOutboundQueue::mark_ack_received(std::string_view queue_id,
                                              std::span<const std::uint8_t> ack_envelope_bytes) {
  const bool changed = with_client([&](PgConnection& client, base::Instant now) {
    return queue::mark_ack_received(client, queue_id, ack_envelope_bytes, now);
  });
  // The guard state is "awaiting_ack" here, so a second acknowledgement for a row that has already
  // left that state is refused.
  if (!changed) throw not_in(queue_id, "awaiting_ack");
}

std::int64_t PostgresOutboundQueue::sweep_ack_timeouts() {
  return as_count(with_client([&](PgConnection& client, base::Instant now) {
    return queue::sweep_ack_timeouts(client, now);
  }));
}

std::int64_t PostgresOutboundQueue::sweep_ttl_expired() {
  return as_count(with_client([&](PgConnection& client, base::Instant now) {
    return queue::sweep_ttl_expired(client, now);
  }));
}

std::int64_t PostgresOutboundQueue::sweep_expired_claims() {
  return as_count(with_client([&](PgConnection& client, base::Instant now) {
    return queue::sweep_expired_claims(client, now);
  }));
}

std::optional<federation::OutboundRow> PostgresOutboundQueue::outbound_status(std::string_view queue_id) {
  return with_client([&](PgConnection& client, base::Instant) {
    return queue::outbound_status(client, queue_id);
  });
}

std::vector<federation::OutboundRow> PostgresOutboundQueue::list_outbound(const records::OutboundFilter& filter,
                                                              std::int64_t limit) {
  return with_client([&](PgConnection& client, base::Instant) {
    return queue::list_outbound(client, filter, limit);
  });
}

void PostgresOutboundQueue::cancel_outbound(std::string_view queue_id) {
  with_client([&](PgConnection& client, base::Instant now) {
    queue::cancel_outbound(client, queue_id, now);
  });
}

void PostgresOutboundQueue::replay_abandoned(std::string_view queue_id) {
  const bool changed = with_client([&](PgConnection& client, base::Instant now) {
    return queue::replay_abandoned(client, queue_id, now);
  });
  if (!changed) throw not_in(queue_id, "abandoned");
}

}  // namespace fenra::store::postgres::queue

namespace fenra::store::postgres::queue {

std::unique_ptr<federation::OutboundQueue> make_outbound_queue(
    std::shared_ptr<PostgresBackend> backend) {
  // No clock is passed, so the queue runs on the constructor's default, base::Instant::now.
  return std::make_unique<PostgresOutboundQueue>(std::move(backend));
}

}  // namespace fenra::store::postgres::queue
