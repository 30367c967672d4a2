#pragma once

// The audit store of the engine's backend for one call: its rows (SQLite writer or PostgreSQL
// pool) and the service over them, with the engine's signer installed as the Merkle hook when
// it holds the post-quantum half the tree heads are signed with. Nothing is kept between calls.

#include <memory>
#include <optional>
#include <string>

#include "fenra/engine/audit/audit_service.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::py::persist_engine {

std::shared_ptr<store::AuditRows> audit_rows_of(const engine::EngineHandle& h);

// The service over audit_rows_of(h), its Merkle hook installed when the signer allows it.
std::unique_ptr<engine::audit::AuditService> audit_service_of(
    const engine::EngineHandle& h, std::shared_ptr<store::AuditRows> rows);

// The tenant's stored head with the largest tree size, or none. An empty tenant is refused
// (invalid argument "tenant_id must be non-empty"); a store failure is the merkle error
// "latest_sth: {cause}".
std::optional<engine::audit::SignedTreeHead> latest_sth(const engine::audit::AuditService& service,
                                                        const std::string& tenant_id);

}  // namespace fenra::py::persist_engine
