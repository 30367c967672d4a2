// The classes of attestation rows a purge must leave in place; see the header.

#include "fenra/federation/rules/attestation_projection_class.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::rules {

namespace {

// Matching is by case-sensitive prefix including the colon, so "moderation:x" is protected while
// "moderation" alone is not. No entry is a prefix of another, so their order does not affect the
// result.
constexpr std::array<std::pair<std::string_view, ProjectionClass>, 6> kProtectedFamilies = {{
    {"revocation:", ProjectionClass::Revocation},
    {"quarantine:", ProjectionClass::Quarantine},
    {"moderation:", ProjectionClass::Moderation},
    {"reconsideration:", ProjectionClass::Reconsideration},
    {"slashing:", ProjectionClass::Slashing},
    {"objection:", ProjectionClass::Objection},
}};

}  // namespace

// Returns the reason class for a protected row and nullopt for one that may be purged. The type is
// tested before the envelope is read, so a "withdraws" row with a broken envelope is still
// reported as a structural composer.
std::optional<ProjectionClass> attestation_projection_class(const records::Attestation& row) {
  const std::string_view type = row.attestation_type;
  if (type == "recants" || type == "withdraws" || type == "supersedes") {
    return ProjectionClass::StructuralComposer;
  }
  if (type == "delegates_to") return ProjectionClass::DelegationPlane;
  const base::json::Value& envelope = row.attestation_envelope;
  const base::json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
  // Fails closed: a non-object envelope, a missing dimension or a non-string one protects the row,
  // because nullopt would allow its deletion.
  if (dimension == nullptr || !dimension->is_string()) return ProjectionClass::UnreadableDimension;
  const std::string_view text = dimension->as_string();
  for (const auto& [prefix, projection_class] : kProtectedFamilies) {
    if (text.starts_with(prefix)) return projection_class;
  }
  return std::nullopt;
}

// The views point to string literals, so they stay valid for the life of the program. A class
// added to the enum needs its own case here.
std::string_view projection_class_reason(ProjectionClass projection_class) {
  switch (projection_class) {
    case ProjectionClass::StructuralComposer:
      return "a structural composer is a TOMBSTONE: purging it resurrects everything it "
             "retracted";
    case ProjectionClass::DelegationPlane:
      return "the delegation plane AUTHORIZES quarantine / moderation / slashing acts and "
             "carries the owner claim; without it those acts are inadmissible on refill";
    case ProjectionClass::UnreadableDimension:
      return "the row's `dimension` is absent or not a string, so this predicate cannot tell "
             "what it is. It asks whether the row is too dangerous to delete, and an unreadable "
             "input answers YES — an unproven `No` is not a proven one";
    case ProjectionClass::Revocation:
      return "a revocation row — peer de-admission is AV-77's entire defence against a "
             "sanctioned peer, and the manifest declares other leaves of this family "
             "NON-ROLLBACKABLE";
    case ProjectionClass::Quarantine:
      return "a quarantine marker withholds a key's rows from serving";
    case ProjectionClass::Moderation:
      return "a §11.10 moderation report";
    case ProjectionClass::Reconsideration:
      return "a §11.10 reconsideration / review report";
    case ProjectionClass::Slashing:
      return "a slashing outcome";
    case ProjectionClass::Objection:
      return "a reverse-quorum objection, dismissal or ballot";
  }
  // Reached just for a value outside the cases above; a purge refusal would then carry no reason
  // text.
  return {};
}

}  // namespace fenra::federation::rules
