/*
 * Walks the audit chain of each tenant the store lists and renders the combined result as compact
 * JSON. verify_all_audit_chains has an AuditService check each chain from sequence 1 to its tail,
 * gathering counts and at most one break per tenant; write_audit_chains_summary turns that into
 * text. A tenant whose walk throws becomes a break entry and does not end the run, while a failure
 * to list the tenants does.
 */
#include "fenra/engine/audit/audit_chains_summary.hpp"

#include <exception>
#include <string>
#include <utility>

#include "fenra/base/json/writer.hpp"

namespace fenra::engine::audit {

std::string_view break_kind_name(ChainBreakReason reason) noexcept {
  switch (reason) {
    case ChainBreakReason::EntryHashMismatch:
      return "EntryHashMismatch";
    case ChainBreakReason::PrevHashMismatch:
      return "PrevHashMismatch";
    case ChainBreakReason::SequenceGap:
      return "SequenceGap";
    case ChainBreakReason::SignatureFailure:
      return "SignatureFailure";
    case ChainBreakReason::GenesisPrevHashNotZero:
      return "GenesisPrevHashNotZero";
  }
  // Reached only for a value outside the enumerators; a new reason needs its own case here and in
  // wire_word, which spells the same reasons in snake case.
  return "EntryHashMismatch";
}

AuditChainsSummary verify_all_audit_chains(const std::shared_ptr<store::AuditRows>& rows) {
  std::vector<std::string> tenants;
  try {
    tenants = rows->chain_tenants();
  } catch (const std::exception& error) {
    throw AuditError::backend(std::string("list tenants: ") + error.what());
  }
  const AuditService service(rows);
  AuditChainsSummary summary;
  summary.tenants_checked = tenants.size();
  for (const std::string& tenant : tenants) {
    ChainVerification report;
    try {
      report = service.verify_chain(tenant, 1, std::nullopt);
    } catch (const std::exception& error) {
      // Sequence 0 marks a walk that failed rather than a broken row, since walks start at 1;
      // entries seen before the failure are not added to the total.
      summary.breaks.push_back({tenant, 0, std::string("verify_chain error: ") + error.what()});
      continue;
    }
    summary.total_entries_walked += report.entries_walked;
    if (report.broken) {
      summary.breaks.push_back(
          {tenant, report.broken->at_sequence,
           std::string(break_kind_name(report.broken->reason)) + ": " + report.broken->detail});
    }
  }
  // With no tenants there are no breaks, so all_ok is true beside a tenants_checked of 0.
  summary.all_ok = summary.breaks.empty();
  return summary;
}

std::string write_audit_chains_summary(const AuditChainsSummary& summary) {
  base::json::Array breaks;
  for (const AuditChainBreakEntry& entry : summary.breaks) {
    base::json::Object object;
    object.push_back("at_sequence", entry.at_sequence);
    object.push_back("reason", entry.reason);
    object.push_back("tenant_id", entry.tenant_id);
    breaks.push_back(base::json::Value(std::move(object)));
  }
  base::json::Object object;
  object.push_back("all_ok", summary.all_ok);
  object.push_back("breaks", base::json::Value(std::move(breaks)));
  object.push_back("tenants_checked", summary.tenants_checked);
  object.push_back("total_entries_walked", summary.total_entries_walked);
  return base::json::write_compact(base::json::Value(std::move(object)));
}

}  // namespace fenra::engine::audit
