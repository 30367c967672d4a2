/*
 * Runs two pieces of start-up work whose outcome is reported only through log events. Each spawn
 * function moves its shared pointers into a closure, hands that to the runtime's blocking pool and
 * does not report the outcome to its caller; the closure calls the matching run function, which
 * can also be called directly to do the work in place.
 */
#include "startup_tasks.hpp"

#include <exception>
#include <string>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

}  // namespace

void run_pqc_sweep_on_init(const federation::FederationDirectory& directory,
                           const records::LocalSigner& signer) noexcept {
  // Failures come back as a count in the report and are logged at INFO with the rest, so a partly
  // failed sweep still ends in this one line.
  const PqcSweepReport report = pqc_sweep_pass(directory, signer, kPqcSweepOnInitBatch);
  base::log::info(kLogTarget, "fenra-persist v0.3.2: cold-path PQC sweep on init complete",
                  {{"scanned", report.scanned},
                   {"signed", report.signed_},
                   {"failed", report.failed},
                   {"keys_signed", report.keys.signed_},
                   {"attestations_signed", report.attestations.signed_},
                   {"revocations_signed", report.revocations.signed_}});
}

void run_boot_audit_self_check(const std::shared_ptr<store::AuditRows>& rows) noexcept {
  try {
    const audit::AuditChainsSummary summary = audit::verify_all_audit_chains(rows);
    if (summary.all_ok) {
      base::log::info(
          kLogTarget, "fenra-persist: boot audit self-check passed",
          {{"tenants", summary.tenants_checked}, {"entries_walked", summary.total_entries_walked}});
      return;
    }
    // One line gives the totals, then each break gets its own, so three breaks produce four
    // warnings.
    base::log::warn(kLogTarget, "fenra-persist: boot audit self-check found chain breaks",
                    {{"tenants", summary.tenants_checked},
                     {"breaks", static_cast<std::uint64_t>(summary.breaks.size())}});
    for (const audit::AuditChainBreakEntry& entry : summary.breaks) {
      base::log::warn(kLogTarget, "fenra-persist: audit chain break",
                      {{"tenant_id", entry.tenant_id},
                       {"at_sequence", entry.at_sequence},
                       {"reason", entry.reason}});
    }
  } catch (const std::exception& error) {
    // Reached when the work above threw, as opposed to finding a break. Handling it here keeps the
    // exception from leaving a noexcept function, which would end the process.
    base::log::warn(kLogTarget, "fenra-persist: boot audit self-check failed",
                    {{"error", std::string_view(error.what())}});
  }
}

void spawn_pqc_sweep_on_init(Runtime& runtime,
                             std::shared_ptr<const federation::FederationDirectory> directory,
                             std::shared_ptr<const records::LocalSigner> signer) {
  // The closure owns both pointers, so the directory and signer outlive the caller's own
  // references until the task has run.
  runtime.spawn_blocking([directory = std::move(directory), signer = std::move(signer)] {
    run_pqc_sweep_on_init(*directory, *signer);
  });
}

void spawn_boot_audit_self_check(Runtime& runtime, std::shared_ptr<store::AuditRows> rows) {
  runtime.spawn_blocking([rows = std::move(rows)] { run_boot_audit_self_check(rows); });
}

}  // namespace fenra::engine
