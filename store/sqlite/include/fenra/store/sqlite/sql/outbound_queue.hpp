#pragma once

// The SQLite statements of the outbound queue (edge_outbound_queue): the three reads of whole
// rows and the six writes of the delivery road (claim, transport outcome, acknowledgement, replay
// resolution, TTL sweep).
//
// Every function takes the connection it runs on. The reads run on a borrowed reader or on the
// writer; the writes must run on the writer under its mutex for their whole run, which is what
// keeps two claimers from ever receiving the same row. Every value is bound as a parameter, and
// each statement checks before it runs that the prepared text takes exactly the values bound.
// The claim, the transport failure and the TTL sweep are each one transaction ("BEGIN DEFERRED"
// ... "COMMIT", rolled back on any failure, the first error kept); the other writes are single
// statements. So after any failure the table holds what it held before.
//
// Instants are bound in the queue's one text form (stored_instant_text: UTC, 0/3/6/9 fraction
// digits, "+00:00"), whose text order is time order; the claim's "next_attempt_after <= now"
// relies on that.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a row that does not
// decode. The calling operation wraps either as "<operation>: <what()>".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/outbound_queue_row.hpp"

namespace fenra::store::sqlite {

// ---- Reads ----

// The row of `queue_id`; none when no row has it.
std::optional<OutboundQueueRow> outbound_status(Connection& connection, std::string_view queue_id);

// An "awaiting_ack" row whose body digest is `body_sha256`; none when there is none. Which row
// answers when several such rows share a digest is not defined.
std::optional<OutboundQueueRow> match_ack_to_outbound(Connection& connection,
                                                 const records::Sha256Digest& body_sha256);

// One bound value of the listing: NULL, a 64-bit integer, a double, text or a blob.
using OutboundQueryValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Runs the listing query the queue's list operation composed (kOutboundRowSelect, " WHERE ",
// its constant clauses with numbered placeholders, the order and LIMIT), binding `values` to
// ?1, ?2, ... in order. Every row, in the query's order; the first row that does not decode
// fails the whole read.
std::vector<OutboundQueueRow> list_outbound(Connection& connection, std::string_view query,
                                       const std::vector<OutboundQueryValue>& values);

// ---- Writes (on the writer) ----

// One transaction: at most `limit` "pending" rows due at `now` (next_attempt_after not after
// it), earliest next_attempt_after first, become "sending" with the lease (`claimed_by`, until
// `lease_until`), last_attempt_at = now and one more attempt. Returns them as they stand after
// the claim, in that order; an empty list when none is due (and nothing changes).
std::vector<OutboundQueueRow> claim_pending_outbound(Connection& writer, std::string_view claimed_by,
                                                std::int64_t limit, base::Instant now,
                                                base::Instant lease_until);

// A "sending" row was handed over at `delivered_at`: "awaiting_ack" when it asks for an
// acknowledgement, else "delivered" at that same instant; the lease is cleared. Returns the rows
// changed, 0 when the row is not (or no longer) "sending".
std::int64_t mark_transport_delivered(Connection& writer, base::Instant delivered_at,
                                      std::string_view transport, std::string_view queue_id);

// What a reported transport failure did to the row: abandoned or returned to "pending", and
// the row's attempt count as the failure found it.
struct TransportFailure {
  bool abandoned = false;
  std::int32_t attempt_count = 0;

  bool operator==(const TransportFailure&) const = default;
};

// One transaction: a "sending" row whose attempts are spent or whose TTL has passed at `now`
// becomes "abandoned" ("ttl_expired" when expired, else "max_attempts"); any other goes back to
// "pending" due at `next_attempt_after`. Both record the error and the transport and clear the
// lease. None when no row with that id is "sending" (then nothing changes).
std::optional<TransportFailure> mark_transport_failed(Connection& writer, std::string_view queue_id,
                                                      std::string_view error_class,
                                                      std::string_view error_detail,
                                                      std::string_view transport,
                                                      base::Instant next_attempt_after,
                                                      base::Instant now);

// An "awaiting_ack" row becomes "delivered" at `received_at` with the receiver's ACK envelope.
// Returns the rows changed, 0 when the row is not "awaiting_ack" (no ACK is stored then).
std::int64_t mark_ack_received(Connection& writer, std::span<const std::uint8_t> ack_envelope,
                               base::Instant received_at, std::string_view queue_id);

// A row the receiver already holds becomes "delivered" at `delivered_at` from any state but the
// two final ones; an unknown, delivered or abandoned row is left as it is, silently.
void mark_replay_resolved(Connection& writer, base::Instant delivered_at,
                          std::string_view queue_id);

// One transaction: every row not yet "delivered" or "abandoned" whose TTL has passed at `now`
// (a "sending" row under a running lease included) becomes "abandoned" with "ttl_expired"; the
// error and transport columns keep their values. Returns the number abandoned.
std::uint64_t sweep_ttl_expired(Connection& writer, base::Instant now);

}  // namespace fenra::store::sqlite
