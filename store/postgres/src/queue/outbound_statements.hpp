#pragma once

// The PostgreSQL statements of the outbound queue (fenralens.edge_outbound_queue): one function
// per queue operation, each running on the client its operation took.
//
// Rows are the interface's OutboundRow (fenra/persist/outbound_queue.hpp); the status words and
// the TTL rule are the shared ones (fenra/store/common/outbound_words.hpp), so both
// backends store the same words and expire rows at the same instant. The server keeps instants
// to the microsecond.
//
// Nothing is checked before a write: the table's constraints are the argument checks (an enqueue
// that breaks one, or names an unknown key, is refused by the server). "Now" is the caller's one
// reading of the clock for the whole operation. The claim and the transport-failure report are
// one explicit transaction each, rolled back by its guard on any failure; every other function
// is one statement that commits on its own. So after any failure the table holds what it held
// before, except a claim whose rows fail to decode after its commit.
//
// Errors: every failure throws StoreError::Backend whose detail() is the operation's text
// ("enqueue_outbound: {client error}", "begin tx: ...", "decode column {column}: ...", ...);
// a report for a row not in its required state is an outcome value, never an exception.
//
// Threads: a PgConnection is used by one thread at a time; these functions keep no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/outbound_filter.hpp"
#include "fenra/records/outbound_queue_op.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::queue {

using federation::AbandonedReason;
using federation::FailureOutcome;
using federation::OutboundRow;

// The stored words "max_attempts", "ttl_expired", "operator_cancel".
std::string_view abandoned_reason_word(federation::AbandonedReason reason);

// The 28 columns in table order, the id as text, from the table; reads append their WHERE.
extern const std::string_view kOutboundRowSelect;

// Builds the row of `row` in `result`, every column by name: status, abandoned_reason and
// body_sha256 first ("unknown status in edge_outbound_queue: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {} (expected 32)"), then the others; the first failing column
// ends the decoding ("decode column {name}: {error}").
federation::OutboundRow decode_outbound_row(const PgResult& result, int row);

// The new row's queue_id.
std::string enqueue_outbound(PgConnection& client,
                             const records::outbound_queue_op::EnqueueOutbound& args);

// Up to `batch_size` due pending rows (next_attempt_after at or before now), oldest
// next_attempt_after first, skipping rows a concurrent claim holds, become "sending" under the
// lease (claimed_by until now + claim_duration_seconds). Returns them as they stand after the
// commit. A lease end outside the timestamps' range is refused before anything is sent.
std::vector<federation::OutboundRow> claim_pending_outbound(PgConnection& client, std::int64_t batch_size,
                                                std::int64_t claim_duration_seconds,
                                                std::string_view claimed_by, base::Instant now);

// false when no row with that id is "sending" (nothing changed).
bool mark_transport_delivered(PgConnection& client, std::string_view queue_id,
                              std::string_view transport, base::Instant now);

// None when no row with that id is "sending" (nothing changed). The TTL is tested before the
// attempt budget, so an expired row is abandoned "ttl_expired" even with attempts left.
std::optional<federation::FailureOutcome> mark_transport_failed(PgConnection& client, std::string_view queue_id,
                                                    std::string_view error_class,
                                                    std::string_view error_detail,
                                                    std::string_view transport,
                                                    base::Instant next_attempt_after,
                                                    base::Instant now);

// Any row not yet final becomes "delivered"; a final or absent row is left as it is.
void mark_replay_resolved(PgConnection& client, std::string_view queue_id, base::Instant now);

// An "awaiting_ack" row with that body digest (any one of several), or none.
std::optional<federation::OutboundRow> match_ack_to_outbound(PgConnection& client,
                                                 const records::Sha256Digest& in_reply_to_sha256);

// false when no row with that id is "awaiting_ack" (no acknowledgement stored).
bool mark_ack_received(PgConnection& client, std::string_view queue_id,
                       std::span<const std::uint8_t> ack_envelope_bytes, base::Instant now);

// Overdue "awaiting_ack" rows are retried 60 seconds after now or abandoned, in one statement.
// Returns the number abandoned plus the number put back.
std::uint64_t sweep_ack_timeouts(PgConnection& client, base::Instant now);
std::uint64_t sweep_ttl_expired(PgConnection& client, base::Instant now);
std::uint64_t sweep_expired_claims(PgConnection& client, base::Instant now);

std::optional<federation::OutboundRow> outbound_status(PgConnection& client, std::string_view queue_id);

// The listing statement for `filter`: the row select, "WHERE 1=1", one fragment per set field
// in the filter's order, then the order and the limit; placeholders numbered as appended.
std::string list_outbound_sql(const records::OutboundFilter& filter);
// Oldest enqueued_at first, at most `limit` rows.
std::vector<federation::OutboundRow> list_outbound(PgConnection& client, const records::OutboundFilter& filter,
                                       std::int64_t limit);

// Any row not yet final is abandoned "operator_cancel"; a final or absent row is left as it is.
void cancel_outbound(PgConnection& client, std::string_view queue_id, base::Instant now);

// false when no row with that id is "abandoned". Otherwise the row is pending and due at now.
bool replay_abandoned(PgConnection& client, std::string_view queue_id, base::Instant now);

}  // namespace fenra::store::postgres::queue
