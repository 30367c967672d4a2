#pragma once

// The work a newly built engine starts on its runtime and does not wait for: the post-quantum
// fill-in sweep (only with a LocalSigner that has an ML-DSA-65 half) and the self-check of every
// tenant's audit chain. Each runs once, detached, on the blocking pool; its outcome is a log
// event and nothing else, so a broken chain or a failed row never stops the engine. The
// runtime's shutdown runs whatever of them is still queued and waits for it.

#include <memory>

#include "fenra/engine/audit/audit_chains_summary.hpp"
#include "fenra/engine/pqc_sweep.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::store {
class AuditRows;
}

namespace fenra::engine {

class Runtime;

// pqc_sweep_on_init_task: one pass, batches of kPqcSweepOnInitBatch, then its INFO line.
void spawn_pqc_sweep_on_init(Runtime& runtime,
                             std::shared_ptr<const federation::FederationDirectory> directory,
                             std::shared_ptr<const records::LocalSigner> signer);

// boot_audit_self_check: verify_all_audit_chains, logged by outcome.
void spawn_boot_audit_self_check(Runtime& runtime, std::shared_ptr<store::AuditRows> rows);

// The two tasks' bodies, run in place; never throw.
void run_pqc_sweep_on_init(const federation::FederationDirectory& directory,
                           const records::LocalSigner& signer) noexcept;
void run_boot_audit_self_check(const std::shared_ptr<store::AuditRows>& rows) noexcept;

}  // namespace fenra::engine
