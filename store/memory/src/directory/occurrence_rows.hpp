#pragma once

// What the occurrence and occurrence-revocation writes share: both kinds are kept under the
// (identity, occurrence) pair, stamped under that pair's key, and refer to two held keys. Every
// function here works on a state the caller holds under the memory backend lock.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/occurrence_revocation_write.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

// The pair's stamp key: the two key ids joined by a line feed.
inline std::string occurrence_stamp_key(const TextPair& pair) {
  return pair.first + '\n' + pair.second;
}

// Throws FederationError (invalid argument) naming `key_id`, after `name`, when no key record
// holds it.
inline void require_occurrence_key(const MemoryState& state, std::string_view name,
                                   const std::string& key_id) {
  if (!state.key_records.contains(key_id)) {
    throw records::FederationError::invalid_argument(std::string(name) + key_id +
                                                     " does not exist in federation_keys");
  }
}

// The next arrival stamp of `kind` over the pair-keyed rows of `rows` (a row without a recorded
// stamp counting with `own` of it).
template <typename Row, typename Map>
base::Instant next_occurrence_stamp(const MemoryState& state, std::string_view kind,
                                    const Map& rows, base::Instant (*own)(const Row&),
                                    base::Instant now) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& [pair, row] : rows) keys.push_back(occurrence_stamp_key(pair));
  std::vector<RowTimestamp> seeds;
  seeds.reserve(keys.size());
  std::size_t i = 0;
  for (const auto& [pair, row] : rows) seeds.push_back({keys[i++], own(row)});
  return latest_row_instant(state, kind, seeds, now);
}

// A revocation, signed or local, retires the revoked occurrence's unsigned, unretired Reticulum
// route as of its revoked_at, with a fresh route stamp so the retirement is served again. A
// signed route, an already retired one or none at all is left as it is; other kinds are not
// touched.
inline void retire_revoked_route(MemoryState& state,
                                 const records::IdentityOccurrenceRevocation& row,
                                 base::Instant now) {
  const TextPair route_key{row.occurrence_key_id, std::string(kRetiredRouteKind)};
  if (state.transport_destination_signatures.contains(route_key)) return;
  const base::Instant route_stamp = next_occurrence_stamp<records::TransportDestination>(
      state, "TransportDestination", state.transport_destinations,
      +[](const records::TransportDestination& d) { return d.asserted_at; }, now);
  const auto route = state.transport_destinations.find(route_key);
  if (route == state.transport_destinations.end() || route->second.retired_at) return;
  route->second.retired_at = row.revoked_at;
  memory_table_upsert(state, "TransportDestination", occurrence_stamp_key(route_key), route_stamp);
}

}  // namespace fenra::store::memory
