#pragma once

// The C++ functions named in the `call` column of persist_engine_queue.toml (called with the
// handle first): the outbound queue of the engine's store, SQLite (a file or "sqlite::memory:")
// or PostgreSQL, one queue opened per call over the engine's backend. Store failures are
// OutboundErrors, raised as their token alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/federation/outbound_queue.hpp"

namespace fenra::py::persist_engine {

// A new pending row; answers its queue_id. body_sha256 must be 32 bytes and the first due time
// an RFC 3339 date-time with an offset, both checked before the store is reached.
std::string enqueue_outbound(engine::EngineHandle& h, const std::string& sender_key_id,
                             const std::string& destination_key_id, const std::string& message_type,
                             const std::string& edge_schema_version,
                             const std::vector<std::uint8_t>& envelope_bytes,
                             const std::vector<std::uint8_t>& body_sha256,
                             std::int32_t body_size_bytes, bool requires_ack,
                             std::int32_t max_attempts, std::int64_t ttl_seconds,
                             const std::string& initial_next_attempt_after_rfc3339,
                             const std::optional<std::int64_t>& ack_timeout_seconds);

std::vector<federation::OutboundRow> claim_pending_outbound(engine::EngineHandle& h,
                                                            std::int64_t batch_size,
                                                            std::int64_t claim_duration_seconds,
                                                            const std::string& claimed_by);

std::optional<federation::OutboundRow> outbound_status(engine::EngineHandle& h,
                                                       const std::string& queue_id);

void mark_transport_delivered(engine::EngineHandle& h, const std::string& queue_id,
                              const std::string& transport);

// The retry time is checked before the store is reached.
federation::FailureOutcome mark_transport_failed(engine::EngineHandle& h,
                                                 const std::string& queue_id,
                                                 const std::string& error_class,
                                                 const std::string& error_detail,
                                                 const std::string& transport,
                                                 const std::string& next_attempt_after_rfc3339);

void mark_ack_received(engine::EngineHandle& h, const std::string& queue_id,
                       const std::vector<std::uint8_t>& ack_envelope_bytes);

// The awaiting_ack row whose body digest the acknowledgement names; the hash must be 32 bytes.
std::optional<federation::OutboundRow> match_ack_to_outbound(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& in_reply_to_sha256);

// Sending rows whose lease has lapsed (a dispatcher that died mid-send) back to pending.
std::int64_t sweep_expired_claims(engine::EngineHandle& h);

// Unfinished rows past their time-to-live become abandoned ("ttl_expired"); answers how many.
std::int64_t sweep_ttl_expired(engine::EngineHandle& h);

// awaiting_ack rows whose acknowledgement deadline has passed: retried a minute on, or
// abandoned when their attempts or lifetime are spent; answers how many were touched.
std::int64_t sweep_ack_timeouts(engine::EngineHandle& h);

// At most `limit` rows, oldest enqueue first, under the filters given (each absent one imposes
// nothing). The status must be one of the five state words as stored and the time an RFC 3339
// date-time with its zone; both are checked before the store is reached.
std::vector<federation::OutboundRow> list_outbound(
    engine::EngineHandle& h, std::int64_t limit, const std::optional<std::string>& status,
    const std::optional<std::string>& destination_key_id,
    const std::optional<std::string>& sender_key_id, const std::optional<std::string>& message_type,
    const std::optional<std::string>& enqueued_after_rfc3339);

// The operator's actions on one row, each one guarded update: a cancel abandons an unsettled
// row ("operator_cancel"), a replay gives an abandoned row a fresh attempt budget (any other
// row is refused), a replay resolution settles an unsettled row as delivered. A cancel or
// resolution of a settled or unknown row changes nothing.
void cancel_outbound(engine::EngineHandle& h, const std::string& queue_id);
void replay_abandoned(engine::EngineHandle& h, const std::string& queue_id);
void mark_replay_resolved(engine::EngineHandle& h, const std::string& queue_id);

}  // namespace fenra::py::persist_engine
