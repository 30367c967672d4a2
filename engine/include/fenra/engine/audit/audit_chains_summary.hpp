#pragma once

// The walk of every tenant's audit chain on one backend, folded into one summary: the boot
// self-check of a new engine and the on-demand verification both read it. The tenants are the
// distinct tenant ids the log holds; a tenant whose walk fails or breaks adds one break entry
// and the walk goes on, so the summary always covers every tenant listed. Nothing is written.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/audit/audit_service.hpp"

namespace fenra::engine::audit {

struct AuditChainBreakEntry {
  std::string tenant_id;
  // The first broken entry's sequence number; 0 when the walk itself failed.
  std::int64_t at_sequence = 0;
  // "{kind}: {detail}" with the kind in upper camel case, or "verify_chain error: {error}".
  std::string reason;
  bool operator==(const AuditChainBreakEntry&) const = default;
};

struct AuditChainsSummary {
  std::uint64_t tenants_checked = 0;
  // Over the tenants whose walk returned a report, broken or not.
  std::uint64_t total_entries_walked = 0;
  bool all_ok = true;
  // At most one per tenant, in listing order.
  std::vector<AuditChainBreakEntry> breaks;
};

// "EntryHashMismatch", "PrevHashMismatch", "SequenceGap", "SignatureFailure",
// "GenesisPrevHashNotZero".
std::string_view break_kind_name(ChainBreakReason reason) noexcept;

// Throws AuditError kBackend "list tenants: {}" when the tenants cannot be listed; no tenant is
// walked then.
AuditChainsSummary verify_all_audit_chains(const std::shared_ptr<store::AuditRows>& rows);

// {"all_ok","breaks":[{"at_sequence","reason","tenant_id"}],"tenants_checked",
// "total_entries_walked"}: compact, every object's members in ascending name order.
std::string write_audit_chains_summary(const AuditChainsSummary& summary);

}  // namespace fenra::engine::audit
