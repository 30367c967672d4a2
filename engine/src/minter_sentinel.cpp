// resolve_minter_sentinel (see minter_sentinel.hpp).

#include "fenra/engine/minter_sentinel.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/minter_sentinel.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/repair.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

void log_resolved(std::int64_t rows, const std::optional<std::string>& node) {
  if (rows > 0) {
    base::log::info(kLogTarget, "V145 minter sentinel resolved (#848)",
                    {{"rows", rows}, {"node", node.value_or("")}});
  }
}

}  // namespace

void resolve_minter_sentinel(const EngineParts& parts) {
  if (store::postgres::backend_of(parts.backend)) {
    store::postgres::PostgresBackend& backend = *store::postgres::backend_of(parts.backend);
    if (backend.minter_sentinel_resolved()) return;
    const std::optional<std::string> node = backend.node_key_id();
    std::int64_t rows = 0;
    try {
      rows = store::postgres::resolve_minter_sentinel(backend, node);
    } catch (const store::StoreError& e) {
      throw store::EngineOpenError::store(e);
    }
    backend.mark_minter_sentinel_resolved();
    log_resolved(rows, node);
    return;
  }
  store::sqlite::SqliteBackend& backend = *store::sqlite::backend_of(parts.backend);
  if (backend.minter_sentinel_resolved()) return;
  const std::optional<std::string> node = backend.node_key_id();
  std::int64_t rows = 0;
  try {
    rows = backend.run_writer_task([&](store::sqlite::Connection& writer) {
      return store::sqlite::repair_minter_sentinel(writer, node);
    });
  } catch (const base::Error& e) {
    throw store::EngineOpenError::store(store::StoreError::migration(
        std::string("sqlite minter-sentinel resolution (#848): ") + e.what()));
  }
  backend.mark_minter_sentinel_resolved();
  log_resolved(rows, node);
}

}  // namespace fenra::engine
