/*
 * Turns a shared PostgresBackend handle into store interfaces: the first four factories give the
 * caller sole ownership, the rest a shared handle to a const store.
 */
#pragma once

// The area stores of the PostgreSQL store (fenra/store/areas.hpp), each over the backend it is given.

#include <memory>

#include "fenra/store/areas.hpp"

namespace fenra::store::lens {
// Declaring these two is enough to name them in a return type, but code that destroys the returned
// unique_ptr needs the complete class, because the default deleter does.
class RevokedServiceTokenStore;
class MaintenanceLockStore;
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<lens::TicketStore> make_ticket_store(std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<lens::WaCertStore> make_wa_cert_store(std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<lens::RevokedServiceTokenStore> make_revocation_store(
    std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<lens::MaintenanceLockStore> make_lock_store(
    std::shared_ptr<PostgresBackend> backend);
// From here on the pointee is const, so holders can share one handle but call only const members
// through it.
std::shared_ptr<const LensStore> make_lens_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const eviction::EvictionStore> make_eviction_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const secrets::SecretsStore> make_secrets_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const kv::KvTable> make_kv_table(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const maintenance::MaintenanceService> make_maintenance_service(
    std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
