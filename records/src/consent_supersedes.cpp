/*
 * Decides whether a consent row that is not a grant points at another row, and whether that
 * pointer resolves. The pointer is first classed as none, names or malformed, and the second
 * function then looks the named id up among the known grants.
 */
#include "fenra/records/consent_supersedes.hpp"

namespace fenra::records {

ConsentSupersedes consent_supersedes_target(const Attestation& row) {
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return {};
  const base::json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return {};
  const std::string& text = dimension->as_string();
  // A prefix test, so "consent:state:granted:v1" counts as a grant and stops here, while
  // "consent:state:revoked" goes on.
  if (!text.starts_with("consent:state:") || text.starts_with("consent:state:granted")) return {};
  const base::json::Value* pointer = envelope.find("consent_supersedes");
  if (pointer == nullptr || pointer->is_null()) return {};
  // A row naming its own id is malformed, since it cannot supersede itself. Null was already
  // treated as absent above.
  if (!pointer->is_string() || pointer->as_string().empty() ||
      pointer->as_string() == row.attestation_id) {
    return {ConsentSupersedes::Kind::malformed, {}};
  }
  return {ConsentSupersedes::Kind::names, pointer->as_string()};
}

bool consent_pointer_dangles(const Attestation& row,
                             const std::set<std::string, std::less<>>& known_grant_ids) {
  const ConsentSupersedes pointer = consent_supersedes_target(row);
  switch (pointer.kind) {
    case ConsentSupersedes::Kind::none:
      return false;
    case ConsentSupersedes::Kind::names:
      return !known_grant_ids.contains(pointer.attestation_id);
    case ConsentSupersedes::Kind::malformed:
      break;
  }
  return true;
}

}  // namespace fenra::records
