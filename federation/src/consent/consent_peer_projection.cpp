/*
 * Reduces an attestation to what a consent peer index needs: either the id of the row it retracts
 * or the grant it makes. Both the projection and the list filter read envelope members through one
 * tolerant helper and recognise replication rows by the same exact dimension string.
 */
#include "fenra/federation/consent/consent_peer_projection.hpp"

#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/audience/replication_grants.hpp"

namespace fenra::federation::consent {

namespace {

constexpr std::string_view kReplicationDimension = "consent:replication:v1";

// An envelope that is not an object, a missing member and a member of another type all give
// nullopt, so malformed rows are passed over without an error.
std::optional<std::string> string_member(const base::json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* member = envelope.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

}  // namespace

ConsentPeerProjection consent_peer_projection(const records::Attestation& row) {
  ConsentPeerProjection projection;
  const std::string_view type = row.attestation_type;
  if (type == "recants" || type == "withdraws" || type == "supersedes") {
    projection.retracted_source =
        string_member(row.attestation_envelope, "references_attestation_id");
    // A retraction that names its source yields no grant, even if its dimension is the replication
    // one.
    if (projection.retracted_source) return projection;
  }
  // An empty optional compares unequal to the constant, so a row without a dimension stops here as
  // well.
  if (string_member(row.attestation_envelope, "dimension") != kReplicationDimension) {
    return projection;
  }
  projection.grant = ConsentPeerProjection::Grant{
      row.attesting_key_id, audience::grant_for_key_id(row.attestation_envelope),
      row.subject_key_ids};
  return projection;
}

std::vector<records::Attestation> only_replication_grants(std::vector<records::Attestation> rows) {
  std::erase_if(rows, [](const records::Attestation& row) {
    return string_member(row.attestation_envelope, "dimension") != kReplicationDimension;
  });
  return rows;
}

}  // namespace fenra::federation::consent
