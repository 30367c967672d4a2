#pragma once

// The signed rows of one subject: an occurrence's signed transport destinations and an
// identity's signed occurrence revocations, as peers receive them. Only rows that carry their
// attesting key, envelope and signature are listed (a row this node wrote from its own knowledge
// has none and is never re-published); a retired signed destination is listed as well, since
// its tombstone travels too.
//
// Each read is one statement on the connection given (a reader, or the writer under its mutex),
// the key bound as text. Throws SqliteError, or RowError for a row that does not decode.
//
// Threads: the connection's; no state.

#include <string_view>
#include <vector>

#include "fenra/records/envelope_signed.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Ordered by transport_kind.
std::vector<records::SignedTransportDestination> select_signed_transport_destinations_for(
    Connection& connection, std::string_view occurrence_key_id);

// Ordered by occurrence_key_id.
std::vector<records::SignedIdentityOccurrenceRevocation>
select_signed_identity_occurrence_revocations_for(Connection& connection,
                                                  std::string_view identity_key_id);

}  // namespace fenra::store::sqlite
