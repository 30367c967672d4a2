#pragma once

// The signer-key reads of trace verification on PostgreSQL: the Ed25519 key of a live
// fenralens.federation_keys row (valid_until NULL or later than NOW()), and the count and first
// ids of the live rows for the report of a miss.
//
// Threads: each call takes its own pooled client (the sample one client for both statements).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

struct LiveFederationKeys {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;  // ascending key_id, at most the limit asked for
};

// The stored pubkey_ed25519_base64 of the live row named exactly `key_id`, or none. Throws
// StoreError::Backend: the pool get's failure unchanged, "lookup_public_key: {e}" for the
// query, "decode column 0: {e}" for an unreadable column.
std::optional<std::string> lookup_live_public_key(PgPool& pool, std::string_view key_id);

// Throws StoreError::Backend: the pool get's failure unchanged, "sample_public_keys: {e}" for
// a query, "decode column 0: {e}" for an unreadable column. A negative count reads as 0.
LiveFederationKeys sample_live_public_keys(PgPool& pool, std::size_t limit);

}  // namespace fenra::store::postgres
