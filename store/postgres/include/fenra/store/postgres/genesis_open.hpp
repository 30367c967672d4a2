#pragma once

// The genesis step of opening a PostgreSQL store, after its migrations: the accord-holder seed's
// key rows are written as this node's own and the compiled-in genesis seed is installed
// (federation/genesis/install.hpp). A divergent root throws StoreError (backend) "genesis seed:
// {fault}" and leaves the database as it was; a missing or unreadable one logs the
// "PRE-GENESIS BOOT:" warning and returns. Blocking; run it where the open runs.

#include <memory>

#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

void install_genesis_on_open(const std::shared_ptr<PostgresBackend>& backend);

}  // namespace fenra::store::postgres
