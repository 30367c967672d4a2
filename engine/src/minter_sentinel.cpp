// resolve_minter_sentinel (see minter_sentinel.hpp).

#include "fenra/engine/minter_sentinel.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/connection_string.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

// Stays silent when no rows were changed; a missing node id is logged as an empty string.
void log_resolved(std::int64_t rows, const std::optional<std::string>& node) {
  if (rows > 0) {
    base::log::info(kLogTarget, "V145 minter sentinel resolved (#848)",
                    {{"rows", rows}, {"node", node.value_or("")}});
  }
}

}  // namespace

void resolve_minter_sentinel(const EngineParts& parts) {
  const store::Backend& backend = *parts.backend;
  // Makes repeated calls cheap: once the backend reports the work done, nothing is run or logged.
  if (backend.minter_sentinel_resolved()) return;
  std::int64_t rows = 0;
  try {
    rows = backend.resolve_minter_sentinel();
  } catch (const store::StoreError& e) {
    // Callers see a store failure as an engine open error; other exception types pass through
    // unchanged.
    throw store::EngineOpenError::store(e);
  }
  log_resolved(rows, backend.node_key_id());
}

}  // namespace fenra::engine
