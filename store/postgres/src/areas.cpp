// The area stores of the PostgreSQL store, each a new handle over this backend.

#include "fenra/store/agent_records.hpp"
#include "fenra/store/certificates.hpp"
#include "fenra/store/eviction.hpp"
#include "fenra/store/kv.hpp"
#include "fenra/store/lens.hpp"
#include "fenra/store/secrets.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::store::postgres {

namespace {

// Yields a mutable pointer that shares ownership with the existing owners of the backend. The
// backend must already be held by a shared_ptr: on a stack object, or inside its constructor or
// destructor, shared_from_this throws std::bad_weak_ptr, and so does every accessor below.
std::shared_ptr<PostgresBackend> self(const PostgresBackend& backend) {
  return std::const_pointer_cast<PostgresBackend>(backend.shared_from_this());
}

}  // namespace

// The unique_ptr accessors hand the store to the caller alone; a second call builds another one.
std::unique_ptr<lens::TicketStore> PostgresBackend::tickets() const { return make_ticket_store(self(*this)); }
std::unique_ptr<lens::WaCertStore> PostgresBackend::certificates() const {
  return make_wa_cert_store(self(*this));
}
std::unique_ptr<agent_records::CeremonyStore> PostgresBackend::ceremonies() const {
  return make_ceremony_store(self(*this));
}
std::unique_ptr<agent_records::DeferralStore> PostgresBackend::deferrals() const {
  return make_deferral_store(self(*this));
}
std::shared_ptr<const LensStore> PostgresBackend::lens() const { return make_lens_store(self(*this)); }
std::shared_ptr<const eviction::EvictionStore> PostgresBackend::eviction() const {
  return make_eviction_store(self(*this));
}
// The const pointee does not make the store read-only: update_filter_config and
// claim_sealed_secret are const members, so they stay callable through this pointer.
std::shared_ptr<const secrets::SecretsStore> PostgresBackend::secrets() const {
  return make_secrets_store(self(*this));
}
std::shared_ptr<const maintenance::MaintenanceService> PostgresBackend::maintenance() const {
  return make_maintenance_service(self(*this));
}
std::shared_ptr<const kv::KvTable> PostgresBackend::kv() const { return make_kv_table(self(*this)); }

}  // namespace fenra::store::postgres
