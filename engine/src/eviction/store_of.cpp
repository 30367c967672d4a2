#include "eviction/store_of.hpp"

#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"

namespace fenra::engine::eviction {

std::shared_ptr<const EvictionStore> eviction_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_eviction_store(parts.postgres);
  return store::sqlite::make_eviction_store(parts.sqlite);
}

}  // namespace fenra::engine::eviction
