/*
 * Gives one-line debug text for the results of applying replicated keys, transport destinations
 * and attestations. Alternatives without data print their name, and refusals go through one helper
 * that fixes their layout. The reason inside a refusal is either the name of an enumerator,
 * supplied by the debug_name functions, or free text that is escaped first.
 */
#include "fenra/records/outcome_debug.hpp"

#include <variant>

#include "fenra/base/overloaded.hpp"
#include "fenra/base/text.hpp"

namespace fenra::records {

namespace {

using base::Overloaded;

// Inserts the reason as it stands, giving for example "Refused { reason: Downgrade }". Free text
// must therefore be quoted by the caller beforehand.
std::string refused(std::string_view reason) {
  return "Refused { reason: " + std::string(reason) + " }";
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The last enumerator breaks out to the final return, which gives the function a result
// on all paths. A value outside the enum therefore also reads as "StoreConflict".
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

// Built like the overload above, with "NodeIdentityChanged" as the result after the switch. A new
// reason without a case of its own would be reported under that name.
std::string_view debug_name(KeyApplyRefusal reason) noexcept {
  switch (reason) {
    case KeyApplyRefusal::pubkey_swap:
      return "PubkeySwap";
    case KeyApplyRefusal::downgrade:
      return "Downgrade";
    case KeyApplyRefusal::conflicting_version:
      return "ConflictingVersion";
    case KeyApplyRefusal::re_scrub:
      return "ReScrub";
    case KeyApplyRefusal::already_anchored_identical:
      return "AlreadyAnchoredIdentical";
    case KeyApplyRefusal::unverifiable_signature:
      return "UnverifiableSignature";
    case KeyApplyRefusal::rebind_changes_record:
      return "RebindChangesRecord";
    case KeyApplyRefusal::record_absent:
      return "RecordAbsent";
    case KeyApplyRefusal::not_self_signed:
      return "NotSelfSigned";
    case KeyApplyRefusal::owner_absent:
      return "OwnerAbsent";
    case KeyApplyRefusal::owner_ambiguous:
      return "OwnerAmbiguous";
    case KeyApplyRefusal::store_conflict:
      return "StoreConflict";
    case KeyApplyRefusal::node_identity_fused:
      return "NodeIdentityFused";
    case KeyApplyRefusal::node_identity_changed:
      break;
  }
  return "NodeIdentityChanged";
}

// std::visit needs the same result type from all branches. The branches that return a literal
// therefore state std::string, since they would otherwise yield const char* and not match the
// refusal branch.
std::string debug_text(const ReplicatedKeyOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Inserted&) -> std::string { return "Inserted"; },
          [](const Upgraded&) -> std::string { return "Upgraded"; },
          [](const Rebound&) -> std::string { return "Rebound"; },
          [](const Unchanged&) -> std::string { return "Unchanged"; },
          [](const Refused<KeyApplyRefusal>& r) { return refused(debug_name(r.reason)); },
          [](const Superseded&) -> std::string { return "Superseded"; },
      },
      outcome);
}

std::string debug_text(const TransportDestinationApplyOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Inserted&) -> std::string { return "Inserted"; },
          [](const Superseded&) -> std::string { return "Superseded"; },
          [](const Unchanged&) -> std::string { return "Unchanged"; },
          [](const Refused<std::string>& r) {
            // The reason is free text here, not an enumerator, so it is escaped to keep quotes or
            // control characters in it from blurring where the reason ends.
            return refused(base::quoted_debug(r.reason, base::DebugEscapes::kUnicodeControls));
          },
      },
      outcome);
}

// Deduplicated and Unchanged are separate alternatives and keep separate names. With no generic
// branch, an alternative added to the variant fails to compile until it gets a text here.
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
