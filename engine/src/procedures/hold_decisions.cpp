// The hold decision and the community-trust consent fold (see hold_decisions.hpp).

#include "fenra/engine/hold_decisions.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::engine {

namespace {

// Null covers three cases alike: an envelope that is no object, an absent member, and a member
// that is not text. The pointer refers into the row's own envelope, so it must not outlive the
// row.
const std::string* envelope_text(const records::Attestation& row, std::string_view member) {
  if (!row.attestation_envelope.is_object()) return nullptr;
  const base::json::Value* value = row.attestation_envelope.find(member);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// Only a row this node wrote about itself counts: the node is both subject and attester.
bool is_grant(const records::Attestation& row, std::string_view node_key_id) {
  if (row.attested_key_id != node_key_id || row.attesting_key_id != node_key_id ||
      row.attestation_type != "scores") {
    return false;
  }
  const std::string* dimension = envelope_text(row, "dimension");
  if (!dimension || !dimension->starts_with(kCommunityTrustDimension)) return false;
  // The prefix must end the dimension or be followed by a colon, so a longer word that merely
  // starts the same is refused. With a prefix "p", both "p" and "p:x" pass, while "px" does not.
  const std::string_view rest = std::string_view(*dimension).substr(kCommunityTrustDimension.size());
  return rest.empty() || rest.front() == ':';
}

// Whether `revocation`'s signer may take back `grant`.
bool entitled(const records::Attestation& revocation, const records::Attestation& grant) {
  // A recorded admission rule settles entitlement by itself, whoever signed. Without one, the
  // signer must be the grant's attester or one of its subjects.
  if (revocation.withdraws_admission_rule.has_value()) return true;
  if (revocation.attesting_key_id == grant.attesting_key_id) return true;
  return std::find(grant.subject_key_ids.begin(), grant.subject_key_ids.end(),
                   revocation.attesting_key_id) != grant.subject_key_ids.end();
}

}  // namespace

void engine_would_hold(const AdoptEngine& engine,
                       const federation::audience::HoldProvenance& provenance) {
  const federation::audience::HoldContext hold = adopt_hold_context(engine);
  federation::audience::would_hold(engine.audience(), hold, provenance);
}

// The answer does not depend on the order of the rows, because equal instants are settled by id.
// It is empty when there is no grant or when a revocation covers them all.
std::optional<records::Attestation> fold_community_trust_consent(
    const std::vector<records::Attestation>& rows, std::string_view node_key_id) {
  // Rows still at the local tier take no part.
  const auto federation_tier = [](const records::Attestation& row) {
    return row.tier == "federation";
  };
  std::vector<const records::Attestation*> grants;
  for (const records::Attestation& row : rows) {
    if (federation_tier(row) && is_grant(row, node_key_id)) grants.push_back(&row);
  }
  if (grants.empty()) return std::nullopt;

  // One boundary serves all grants: the latest entitled revocation cancels every grant asserted up
  // to it, not just the one it names. With grants at 1, 5 and 8 and a revocation of the first at
  // 5, only the grant at 8 survives.
  std::optional<base::Instant> boundary;
  for (const records::Attestation& row : rows) {
    if (!federation_tier(row) ||
        (row.attestation_type != "recants" && row.attestation_type != "withdraws")) {
      continue;
    }
    const std::string* target = envelope_text(row, "references_attestation_id");
    if (!target) continue;
    const auto named = std::find_if(grants.begin(), grants.end(), [&](const auto* grant) {
      return grant->attestation_id == *target;
    });
    if (named == grants.end() || !entitled(row, **named)) continue;
    if (!boundary || row.asserted_at > *boundary) boundary = row.asserted_at;
  }

  const records::Attestation* winner = nullptr;
  for (const records::Attestation* grant : grants) {
    // A grant made at the very instant of the boundary loses to the revocation.
    if (boundary && grant->asserted_at <= *boundary) continue;
    if (!winner || grant->asserted_at > winner->asserted_at ||
        (grant->asserted_at == winner->asserted_at &&
         grant->attestation_id < winner->attestation_id)) {
      winner = grant;
    }
  }
  if (!winner) return std::nullopt;
  return *winner;
}

std::optional<records::Attestation> community_trust_consent_for(
    const federation::FederationDirectory& directory, std::string_view node_key_id) {
  return fold_community_trust_consent(directory.list_attestations_for(node_key_id), node_key_id);
}

}  // namespace fenra::engine
