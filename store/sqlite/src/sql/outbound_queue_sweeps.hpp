#pragma once

// The statements that move outbound-queue rows on time alone or on an operator's word: the lease
// sweep, the acknowledgement time-out sweep, cancel and replay, and the composition of the
// filtered listing (run by list_outbound in outbound_queue.hpp). The TTL sweep lives beside the
// delivery road's statements (sweep_ttl_expired in outbound_queue.hpp).
//
// Every write runs on the writer under its mutex; the acknowledgement sweep reads its candidates
// and updates them inside one transaction ("BEGIN IMMEDIATE" ... "COMMIT", rolled back on any
// failure), so no delivery-road write of this process comes between its decision and its
// update, and a failed sweep changes nothing. Every value is bound; instants are bound in the
// queue's one text form (stored_instant_text), whose text order is time order.
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column that does not
// read (a NULL transport_delivered_at on an "awaiting_ack" row fails the whole sweep). The
// calling operation wraps either as "<operation>: <what()>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/outbound_filter.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/outbound_queue.hpp"

namespace fenra::store::sqlite {

// What the acknowledgement sweep writes into a timed-out row.
inline constexpr std::string_view kAckTimeoutErrorClass = "ack_timeout";
inline constexpr std::string_view kAckTimeoutErrorDetail =
    "no ACK before ack_timeout_seconds expired";
// The fixed delay before a row whose ACK did not come is claimable again.
inline constexpr std::int64_t kAckTimeoutRetrySeconds = 60;

// Every "sending" row whose lease ended strictly before `now` goes back to "pending" with its
// lease cleared; its attempt count stays (the lapsed claim was an attempt). Returns the rows
// changed.
std::int64_t sweep_expired_claims(Connection& writer, base::Instant now);

// One transaction over every "awaiting_ack" row: one whose ACK is late at `now` (more than
// ack_timeout_seconds since transport_delivered_at, strictly; a row without a timeout never is)
// is abandoned when its attempts are spent or its TTL has passed ("ttl_expired" winning), else
// goes back to "pending" due at now + 60 seconds; both record the ack_timeout error. A stored
// instant that does not read as RFC 3339 reads as `now`. Returns the rows changed.
std::int64_t sweep_ack_timeouts(Connection& writer, base::Instant now);

// Abandons an unfinished row as "operator_cancel" at `now`, lease cleared; a delivered,
// abandoned or unknown row is left as it is. Returns the rows changed (0 or 1).
std::int64_t cancel_outbound(Connection& writer, base::Instant now, std::string_view queue_id);

// An "abandoned" row goes back to "pending", due at `now`, attempts reset to 0 and the
// abandonment and error columns cleared (last_transport, last_attempt_at, enqueued_at and the
// TTL stay). Returns the rows changed, 0 when the row is not abandoned.
std::int64_t replay_abandoned(Connection& writer, base::Instant now, std::string_view queue_id);

// The listing statement and its values for `filter` and `limit`: the row select, " WHERE ", the
// conditions "1=1" and one per set member in the order status, destination_key_id,
// sender_key_id, message_type, enqueued_after (numbered ?1, ?2, ... over the set ones) joined by
// " AND ", then " ORDER BY enqueued_at ASC LIMIT ?{n}" with the limit bound last, unchanged.
struct OutboundListing {
  std::string query;
  std::vector<OutboundQueryValue> values;
};
OutboundListing outbound_listing(const records::OutboundFilter& filter, std::int64_t limit);

// True when more than `seconds` have passed from the stored instant `since` to `now`, strictly
// and to the nanosecond; a `since` that does not read as RFC 3339 reads as `now`. Exact for
// every 64-bit count of seconds.
bool elapsed_beyond(base::Instant now, std::string_view since, std::int64_t seconds);

}  // namespace fenra::store::sqlite
