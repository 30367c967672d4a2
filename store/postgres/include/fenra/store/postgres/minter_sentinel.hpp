#pragma once

// The minter-sentinel resolution on PostgreSQL: community key-state rows that the per-minter
// migration stamped with "__this_node__" take this node's key id, in one transaction, and no
// sentinel may survive it. Runs once per backend before anything reads key state.

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::store::postgres {

class PostgresBackend;

// The number of rows rewritten. With no node key nothing is rewritten and any sentinel row
// fails the resolution. Throws StoreError: Backend "pool: {error}" when the pool gives no
// client at the first request, else Migration with the step's text; the tables are left as
// they were on every failure.
std::int64_t resolve_minter_sentinel(PostgresBackend& backend,
                                     const std::optional<std::string>& node_key_id);

}  // namespace fenra::store::postgres
