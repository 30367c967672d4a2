#include "fenra/edge/edge_slot.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "fenra/base/error.hpp"

namespace fenra::edge {

namespace {

std::shared_mutex g_slot_mutex;
std::weak_ptr<const Edge> g_slot;  // guarded by g_slot_mutex

}  // namespace

void install_current_edge(std::weak_ptr<const Edge> edge) {
  std::weak_ptr<const Edge> earlier;
  {
    std::unique_lock lock(g_slot_mutex);
    earlier = std::exchange(g_slot, std::move(edge));
  }
}

std::shared_ptr<const Edge> current_edge() {
  std::shared_ptr<const Edge> edge;
  {
    std::shared_lock lock(g_slot_mutex);
    edge = g_slot.lock();
  }
  if (!edge) throw base::Error(std::string(kEdgeNotInitialized));
  return edge;
}

}  // namespace fenra::edge
