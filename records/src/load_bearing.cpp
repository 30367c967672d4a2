/*
 * Maps object classes and load-bearing reasons to fixed text tokens, returned as views of string
 * literals that stay valid for the whole run.
 */
#include "fenra/records/load_bearing.hpp"

namespace fenra::records {

std::string_view object_class_token(ObjectClass object_class) noexcept {
  switch (object_class) {
    case ObjectClass::attestation:
      return "attestation";
    case ObjectClass::key_record:
      return "key_record";
    case ObjectClass::transport_destination:
      return "transport_destination";
    case ObjectClass::fountain_content:
      return "fountain_content";
    case ObjectClass::hard_case_event:
      return "hard_case_event";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer; it then
  // reads as an attestation.
  return "attestation";
}

std::string_view load_bearing_reason_token(LoadBearingReasonKind kind) noexcept {
  switch (kind) {
    case LoadBearingReasonKind::retained_attestation:
      return "retained_attestation";
    case LoadBearingReasonKind::naming_row:
      return "naming_row";
    case LoadBearingReasonKind::declared_always:
      return "declared_always";
    case LoadBearingReasonKind::reachability_route:
      return "reachability_route";
    case LoadBearingReasonKind::gossip_tombstone:
      return "gossip_tombstone";
  }
  // The same fallback for reasons: an unlisted value reads as a naming row.
  return "naming_row";
}

}  // namespace fenra::records
