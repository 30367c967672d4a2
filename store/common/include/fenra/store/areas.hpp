#pragma once

// The area stores a relational backend offers, declared for the headers that only hand them
// out: tickets and certificates (tickets.hpp, certificates.hpp), the lens-derived tables
// (lens.hpp), the eviction sweep's reads (eviction.hpp), the secrets (secrets.hpp) and the
// encrypted key-value records (kv.hpp).

namespace fenra::store {
class LensStore;
}  // namespace fenra::store
namespace fenra::store::lens {
class TicketStore;
class WaCertStore;
}  // namespace fenra::store::lens
namespace fenra::store::eviction {
class EvictionStore;
}  // namespace fenra::store::eviction
namespace fenra::store::secrets {
class SecretsStore;
}  // namespace fenra::store::secrets
namespace fenra::store::kv {
class KvTable;
}  // namespace fenra::store::kv
namespace fenra::store::maintenance {
class MaintenanceService;
}  // namespace fenra::store::maintenance
