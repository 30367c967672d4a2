#include "boot/wire_index_boot.hpp"

#include <exception>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/wire_rebuild_marker.hpp"
#include "fenra/store/sqlite/wire_rebuild_marker.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::server::boot {

void rebuild_wire_index_if_owed(const engine::EngineParts& parts) {
  if (!parts.services.directory) return;
  store::WireRebuildMarker marker;
  if (store::sqlite::backend_of(parts.backend)) {
    marker = store::sqlite::wire_rebuild_marker(*store::sqlite::backend_of(parts.backend));
  } else if (store::postgres::backend_of(parts.backend)) {
    marker = store::postgres::wire_rebuild_marker(*store::postgres::backend_of(parts.backend));
  } else {
    return;  // a store that keeps nothing across boots owes no rebuild
  }
  try {
    store::rebuild_wire_index_if_due(*parts.services.directory, marker);
  } catch (const std::exception& e) {
    base::log::warn("fenra_server::boot",
                    "signed_wire_index rebuild at boot FAILED \u2014 the node serves on; the "
                    "rebuild stays owed and runs at the next boot",
                    {{"error", e.what()}});
  }
}

}  // namespace fenra::server::boot
