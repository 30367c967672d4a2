#pragma once

// The signer-key reads of trace verification on SQLite: the Ed25519 key of a live
// federation_keys row, and the count and first ids of the live rows for the report of a miss.
// A row is live while valid_until is NULL or later than the database's current time, compared
// as instants (julianday), not as texts: stored texts carry a "T" and an offset, and a text
// comparison against CURRENT_TIMESTAMP ("YYYY-MM-DD HH:MM:SS") would keep a key alive for the
// rest of the day it expired. A valid_until that does not read as an instant is not live.
//
// Threads: the caller holds the connection for the call (a reader, or the writer under its
// mutex).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::store::sqlite {

class Connection;

struct LiveFederationKeys {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;  // ascending key_id, at most the limit asked for
};

// The stored pubkey_ed25519_base64 of the live row named exactly `key_id`, or none. Throws
// SqliteStoreError (kBackend, "lookup_public_key: <database error>").
std::optional<std::string> lookup_live_public_key(Connection& connection, std::string_view key_id);

// Both statements on the one connection. Throws SqliteStoreError (kBackend,
// "sample_public_keys: <database error>").
LiveFederationKeys sample_live_public_keys(Connection& connection, std::size_t limit);

}  // namespace fenra::store::sqlite
