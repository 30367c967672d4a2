#pragma once

// The area stores of the PostgreSQL store, each over the backend it is given:
// tickets, certificates, the lens-derived tables, the eviction sweep's reads, the secrets and the
// encrypted key-value records.

#include <memory>

namespace fenra::store {
class LensStore;
}  // namespace fenra::store
namespace fenra::store::kv {
class KvTable;
}  // namespace fenra::store::kv
namespace fenra::store::secrets {
class SecretsStore;
}  // namespace fenra::store::secrets
namespace fenra::store::eviction {
class EvictionStore;
}  // namespace fenra::store::eviction
namespace fenra::store::lens {
class TicketStore;
class WaCertStore;
}  // namespace fenra::store::lens

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<lens::TicketStore> make_ticket_store(std::shared_ptr<PostgresBackend> backend);
std::unique_ptr<lens::WaCertStore> make_wa_cert_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const LensStore> make_lens_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const eviction::EvictionStore> make_eviction_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const secrets::SecretsStore> make_secrets_store(std::shared_ptr<PostgresBackend> backend);
std::shared_ptr<const kv::KvTable> make_kv_table(std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
