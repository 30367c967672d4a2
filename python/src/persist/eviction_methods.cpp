// The storage budget doors: thin calls into the engine's eviction sweeper.

#include "persist/eviction_methods.hpp"

#include "fenra/engine/eviction_sweeper.hpp"

namespace fenra::py::persist_engine {

std::uint64_t sweep_evictions_once(engine::EngineHandle& h) {
  return engine::sweep_evictions_once(h).rows_evicted;
}

std::uint64_t cache_usage_bytes(engine::EngineHandle& h) { return engine::cache_usage_bytes(h); }

void set_storage_budget_bytes(engine::EngineHandle& h, std::uint64_t budget) {
  engine::set_storage_budget_bytes(h, budget);
}

std::optional<std::string> get_installed_storage_budget_json(engine::EngineHandle& h,
                                                             const std::string& node_id) {
  return engine::get_installed_storage_budget_json(h, node_id);
}

}  // namespace fenra::py::persist_engine
