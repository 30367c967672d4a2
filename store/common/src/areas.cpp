// The area stores a store without them refuses (store::Backend's defaults).

#include "fenra/store/backend.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

// Each default here throws a backend StoreError instead of returning a null pointer, so a caller
// learns that the area is absent at the call that asks for it. A store that has the area overrides
// the method.
std::unique_ptr<lens::TicketStore> Backend::tickets() const {
  throw StoreError::backend("this store keeps no tickets");
}
std::unique_ptr<lens::WaCertStore> Backend::certificates() const {
  throw StoreError::backend("this store keeps no certificates");
}
std::unique_ptr<agent_records::CeremonyStore> Backend::ceremonies() const {
  throw StoreError::backend("this store keeps no creation ceremonies");
}
std::unique_ptr<agent_records::DeferralStore> Backend::deferrals() const {
  throw StoreError::backend("this store keeps no deferral reports");
}
// From here on the return type is a shared pointer to const, so an overriding store can keep a
// hold on the object it hands out, unlike the unique pointers above, which pass ownership to the
// caller.
std::shared_ptr<const LensStore> Backend::lens() const {
  throw StoreError::backend("this store keeps no lens-derived tables");
}
std::shared_ptr<const eviction::EvictionStore> Backend::eviction() const {
  throw StoreError::backend("this store keeps no blobs to evict");
}
std::shared_ptr<const secrets::SecretsStore> Backend::secrets() const {
  throw StoreError::backend("this store keeps no secrets");
}
std::shared_ptr<const maintenance::MaintenanceService> Backend::maintenance() const {
  throw StoreError::backend("this store keeps no retention policies");
}
std::shared_ptr<const kv::KvTable> Backend::kv() const {
  throw StoreError::backend("this store keeps no encrypted key-value records");
}

}  // namespace fenra::store
