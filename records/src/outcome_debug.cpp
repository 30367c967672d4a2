#include "fenra/records/outcome_debug.hpp"

#include <variant>

#include "fenra/base/overloaded.hpp"
#include "fenra/base/text.hpp"

namespace fenra::records {

namespace {

using base::Overloaded;

std::string refused(std::string_view reason) {
  return "Refused { reason: " + std::string(reason) + " }";
}

}  // namespace

std::string_view debug_name(AttestationApplyRefusal reason) noexcept {
  switch (reason) {
    case AttestationApplyRefusal::conflicting_attestation:
      return "ConflictingAttestation";
    case AttestationApplyRefusal::already_present_identical:
      return "AlreadyPresentIdentical";
    case AttestationApplyRefusal::store_conflict:
      break;
  }
  return "StoreConflict";
}

std::string debug_text(const TransportDestinationApplyOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Inserted&) -> std::string { return "Inserted"; },
          [](const Superseded&) -> std::string { return "Superseded"; },
          [](const Unchanged&) -> std::string { return "Unchanged"; },
          [](const Refused<std::string>& r) {
            return refused(base::quoted_debug(r.reason, base::DebugEscapes::kUnicodeControls));
          },
      },
      outcome);
}

std::string debug_text(const ReplicatedAttestationOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Inserted&) -> std::string { return "Inserted"; },
          [](const Unchanged&) -> std::string { return "Unchanged"; },
          [](const Deduplicated&) -> std::string { return "Deduplicated"; },
          [](const Refused<AttestationApplyRefusal>& r) { return refused(debug_name(r.reason)); },
      },
      outcome);
}

}  // namespace fenra::records
