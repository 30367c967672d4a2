#include "fenra/edge/edge_slot.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "fenra/edge/ffi/ffi_error.hpp"

namespace fenra::edge {

namespace {

struct Slot {
  std::shared_mutex mutex;
  std::weak_ptr<const Edge> edge;  // guarded by mutex
};

// Never destroyed: a thread still running while the process exits (a host's worker that reads
// the current edge) must not find the slot's lock and pointer gone under it.
Slot& slot() {
  static auto* instance = new Slot();
  return *instance;
}

}  // namespace

void install_current_edge(std::weak_ptr<const Edge> edge) {
  Slot& s = slot();
  std::weak_ptr<const Edge> earlier;  // let go outside the lock
  {
    std::unique_lock lock(s.mutex);
    earlier = std::exchange(s.edge, std::move(edge));
  }
}

std::shared_ptr<const Edge> live_current_edge() noexcept {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.edge.lock();
}

std::shared_ptr<const Edge> current_edge() {
  std::shared_ptr<const Edge> edge = live_current_edge();
  if (!edge) throw ffi::EdgeFfiError(ffi::EdgeFfiError::Kind::NotInitialized);
  return edge;
}

}  // namespace fenra::edge
