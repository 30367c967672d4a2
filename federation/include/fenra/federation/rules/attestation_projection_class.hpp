#pragma once

// Whether an attestation row is too dangerous to delete, and why. Deleting a structural
// composer resurrects what it retracted; deleting a delegation strips the authority later acts
// need; the protected dimension families carry exclusions a peer must not be able to roll back.
// A row whose dimension cannot be read is treated as protected: an unproven "may delete" is not
// a proven one. Pure: reads only the row.

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"

namespace fenra::federation::rules {

enum class ProjectionClass {
  StructuralComposer,
  DelegationPlane,
  UnreadableDimension,
  Revocation,
  Quarantine,
  Moderation,
  Reconsideration,
  Slashing,
  Objection,
};

// None when the row may be deleted.
std::optional<ProjectionClass> attestation_projection_class(const records::Attestation& row);

// The reason a purge of a row of that class is refused.
std::string_view projection_class_reason(ProjectionClass projection_class);

}  // namespace fenra::federation::rules
