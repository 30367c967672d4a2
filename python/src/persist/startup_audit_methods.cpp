// The on-demand walk of every tenant's audit chain, the same walk a new engine's self-check runs.

#include <memory>
#include <string>

#include "fenra/engine/audit/audit_chains_summary.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/postgres/audit/audit_rows.hpp"
#include "fenra/store/sqlite/audit/audit_rows.hpp"
#include "persist/startup_methods.hpp"

namespace fenra::py::persist_engine {

std::string audit_verify_all_chains(engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  const std::shared_ptr<store::AuditRows> rows =
      parts.postgres ? store::postgres::make_audit_rows(parts.postgres)
                     : store::sqlite::make_audit_rows(parts.sqlite);
  return engine::audit::write_audit_chains_summary(engine::audit::verify_all_audit_chains(rows));
}

}  // namespace fenra::py::persist_engine
