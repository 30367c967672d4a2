/*
 * Runs the index rebuild that the store's marker says is still owed, and does nothing when no
 * marker is set.
 */
#include "boot/wire_index_boot.hpp"

#include <exception>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/wire_rebuild_marker.hpp"

namespace fenra::server::boot {

void rebuild_wire_index_if_owed(const engine::EngineParts& parts) {
  // The rebuild works on the directory, so without one the store is not even asked for its marker.
  if (!parts.services.directory) return;
  // A store that keeps nothing across boots owes no rebuild.
  const std::optional<store::WireRebuildMarker> owed =
      parts.backend ? parts.backend->wire_rebuild_marker() : std::nullopt;
  if (!owed) return;
  const store::WireRebuildMarker& marker = *owed;
  try {
    // A failure is caught here so that it cannot stop the boot.
    store::rebuild_wire_index_if_due(*parts.services.directory, marker);
  } catch (const std::exception& e) {
    base::log::warn("fenra_server::boot",
                    "signed_wire_index rebuild at boot FAILED \u2014 the node serves on; the "
                    "rebuild stays owed and runs at the next boot",
                    {{"error", e.what()}});
  }
}

}  // namespace fenra::server::boot
