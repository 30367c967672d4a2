#pragma once

// The accord-holder seed's key records as a store opening writes them: each checked and given
// its row hash by one rule, then inserted by the backend as this node's own key row (a key id
// already stored is left untouched). Threads: the caller's; no state.

#include <cstddef>
#include <functional>
#include <span>

#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation::genesis {

// The row to store: a decodable 32-byte Ed25519 key, an identity type that does not mix "node"
// with "agent" or "user", the algorithm "hybrid", an accepted consent role, and its
// persist_row_hash recomputed. Throws FederationError.
records::KeyRecord checked_seed_row(const records::SignedKeyRecord& seed);

// Writes `rows` in order through `insert_row` (given the checked row; answers whether it
// inserted). The first failure ends the writing (rows before it stay) and is logged as a
// warning, target fenra_persist::engine, "genesis: accord-holder seed write failed" with the
// error as a field: a seed failure never fails the open. Returns the rows inserted.
std::size_t write_accord_holder_seed(
    std::span<const records::SignedKeyRecord> rows,
    const std::function<bool(const records::KeyRecord&)>& insert_row);

}  // namespace fenra::federation::genesis
