/*
 * Finds the session claim that stands for a user in one community and session. It goes through the
 * nodes the user stewards, gathers the live matching claims each node made about itself, and lets
 * earliest_session_claim choose among them. Claims from all nodes compete in one list, so the
 * order in which nodes are listed does not pick a winner by itself.
 */
#include "fenra/federation/operational/session_claims.hpp"

#include <string>
#include <vector>

#include "fenra/codecs/session_claim.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::operational {

namespace {

// The node must be both attester and subject, so a row written about the node by another key does
// not count. The dimension must be present and a string before it is compared.
bool is_claim_row(const records::Attestation& row, std::string_view node) {
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object() || row.attesting_key_id != node || row.attested_key_id != node) {
    return false;
  }
  const base::json::Value* dimension = envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         dimension->as_string() == records::kSessionClaimDimension;
}

}  // namespace

std::optional<records::SessionClaim> resolve_session_claim(const FederationDirectory& directory,
                                                           std::string_view user_key_id,
                                                           std::string_view community_id,
                                                           std::string_view session_id,
                                                           const base::Instant& now,
                                                           std::chrono::nanoseconds ttl) {
  std::vector<records::SessionClaim> live;
  for (const std::string& node : admission::nodes_stewarded_by(directory, user_key_id)) {
    for (const records::Attestation& row : directory.list_attestations_for(node)) {
      if (!is_claim_row(row, node)) continue;
      const std::optional<codecs::ParsedSessionClaim> claim =
          codecs::parse_session_claim(row.attestation_envelope, node);
      // The empty test comes first because the later ones dereference the claim. An unparsable row
      // is skipped and does not fail the lookup.
      if (!claim || claim->community_id != community_id || claim->session_id != session_id ||
          !codecs::session_claim_is_live(row.attestation_envelope, *claim, now, ttl)) {
        continue;
      }
      live.push_back(claim->claim);
    }
  }
  return records::earliest_session_claim(live);
}

}  // namespace fenra::federation::operational
