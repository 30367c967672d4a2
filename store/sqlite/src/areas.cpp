// The area stores of the SQLite store, each a new handle over this backend.

#include "fenra/store/agent_records.hpp"
#include "fenra/store/certificates.hpp"
#include "fenra/store/eviction.hpp"
#include "fenra/store/kv.hpp"
#include "fenra/store/lens.hpp"
#include "fenra/store/secrets.hpp"
#include "fenra/store/sqlite/agent_record_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::store::sqlite {

namespace {

// The accessors below are const, so shared_from_this() yields a pointer to const, while the
// factories take a mutable backend. The cast bridges that. The backend must already be owned by a
// shared_ptr: on a stack object shared_from_this() throws std::bad_weak_ptr.
std::shared_ptr<SqliteBackend> self(const SqliteBackend& backend) {
  return std::const_pointer_cast<SqliteBackend>(backend.shared_from_this());
}

}  // namespace

// The unique_ptr makes the caller sole owner of this handle. The factory receives shared ownership
// of the backend, not a bare reference.
std::unique_ptr<lens::TicketStore> SqliteBackend::tickets() const { return make_ticket_store(self(*this)); }
std::unique_ptr<lens::WaCertStore> SqliteBackend::certificates() const {
  return make_wa_cert_store(self(*this));
}
std::unique_ptr<agent_records::CeremonyStore> SqliteBackend::ceremonies() const {
  return make_ceremony_store(self(*this));
}
std::unique_ptr<agent_records::DeferralStore> SqliteBackend::deferrals() const {
  return make_deferral_store(self(*this));
}
// Two calls build two separate objects, as nothing is cached here. The pointer to const limits
// callers to the const part of the interface.
std::shared_ptr<const LensStore> SqliteBackend::lens() const { return make_lens_store(self(*this)); }
std::shared_ptr<const eviction::EvictionStore> SqliteBackend::eviction() const {
  return make_eviction_store(self(*this));
}
std::shared_ptr<const secrets::SecretsStore> SqliteBackend::secrets() const {
  return make_secrets_store(self(*this));
}
std::shared_ptr<const maintenance::MaintenanceService> SqliteBackend::maintenance() const {
  return make_maintenance_service(self(*this));
}
std::shared_ptr<const kv::KvTable> SqliteBackend::kv() const { return make_kv_table(self(*this)); }

}  // namespace fenra::store::sqlite
