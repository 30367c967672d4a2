// audit_rows_of and audit_service_of (see audit_store.hpp).

#include "persist/audit_store.hpp"

#include <utility>

#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::py::persist_engine {

// Opens the engine's audit rows, wraps them in a service, and reads a tenant's newest signed tree
// head through such a service.
std::shared_ptr<store::AuditRows> audit_rows_of(const engine::EngineHandle& h) {
  return h.parts().backend->audit_rows();
}

std::unique_ptr<engine::audit::AuditService> audit_service_of(
    const engine::EngineHandle& h, std::shared_ptr<store::AuditRows> rows) {
  auto service = std::make_unique<engine::audit::AuditService>(std::move(rows));
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  // Two cases leave the service without a signer, and neither is an error: an engine with no
  // signer at all, and one whose signer has no post-quantum public key.
  if (signer && signer->local_pqc_public_key_b64()) service->install_signer(signer);
  return service;
}

std::optional<engine::audit::SignedTreeHead> latest_sth(const engine::audit::AuditService& service,
                                                        const std::string& tenant_id) {
  if (tenant_id.empty()) throw store::AuditError::invalid_argument("tenant_id must be non-empty");
  try {
    return service.merkle_store(tenant_id).latest_sth();
  } catch (const store::TransparencyError& error) {
    // Only a TransparencyError is rewrapped here; the empty-tenant refusal is thrown before the
    // try and keeps its own kind.
    throw store::AuditError::merkle(std::string("latest_sth: ") + error.what());
  }
}

}  // namespace fenra::py::persist_engine
