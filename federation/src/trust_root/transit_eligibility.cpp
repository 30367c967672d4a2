/*
 * Decides whether a user's node may use a peer for transport, by finding a trust root that is
 * valid for both of them. The peer must be a node claiming the transport role; then the roots the
 * user has accepted are tried in listing order, and the first that holds on both sides gives the
 * answer and its time limit. Refusals and failed directory reads both come back as a default
 * verdict.
 */
#include "fenra/federation/trust_root/transit_eligibility.hpp"

#include <optional>
#include <vector>

#include "fenra/codecs/verdicts.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::trust_root {

using records::TransitEligibility;

namespace {

std::optional<base::Instant> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::parse_rfc3339(*text);
}

// None stands for no limit, so an absent `other` leaves the bound alone, and any real time
// replaces an absent bound.
void earliest(std::optional<base::Instant>& bound, const std::optional<base::Instant>& other) {
  if (other && (!bound || *other < *bound)) bound = other;
}

TransitEligibility judge(const FederationDirectory& directory, std::string_view user_key_id,
                         std::string_view peer_key_id, const Clock& clock) {
  const std::optional<records::KeyRecord> peer = directory.lookup_public_key(peer_key_id);
  if (!peer) return {};
  if (!records::identity_type_set_has(peer->identity_type, "node")) return {};
  if (!records::key_claims_role(*peer, "infra:transport")) return {};
  const base::Instant now = clock();
  // Both verdicts below get this frozen clock, so the two sides are judged at the same instant and
  // a row cannot expire between them.
  const Clock fixed = [now] { return now; };
  const std::vector<records::Attestation> issued = directory.list_attestations_by(user_key_id);
  for (const std::string& root : standing_trust_edges(issued, user_key_id, now)) {
    const records::TrustRootVerdict node_side =
        trust_root_valid(directory, user_key_id, root, fixed);
    if (!node_side.valid) continue;
    const records::TrustRootVerdict peer_side =
        trust_root_valid(directory, peer_key_id, root, fixed);
    if (!peer_side.valid) continue;
    // The limit is the earliest of three. With a peer key valid until 12:00, a user side bounded
    // at 10:00 and a peer side without a bound, the result is 10:00.
    std::optional<base::Instant> bound = peer->valid_until;
    earliest(bound, parsed(node_side.bounded_until));
    earliest(bound, parsed(peer_side.bounded_until));
    // A passed limit denies at once instead of trying the next root; the peer key's own
    // valid_until would cap each of them alike.
    if (bound && !(now < *bound)) return {};
    return {true, bound, root};
  }
  return {};
}

}  // namespace

TransitEligibility resolve_transit_eligibility(const FederationDirectory& directory,
                                               std::string_view user_key_id,
                                               std::string_view peer_key_id, const Clock& clock) {
  // A key is not its own transport peer; this is settled before the directory is read.
  if (user_key_id == peer_key_id) return {};
  try {
    return judge(directory, user_key_id, peer_key_id, clock);
  } catch (const records::FederationError& error) {
    const std::string text = error.what();
    base::log::warn(kTrustRootLogTarget,
                    "resolve_transit_eligibility: read failed \u2014 DENYING (a transport gate "
                    "never fails open)",
                    {{"user_key_id", user_key_id}, {"peer_key_id", peer_key_id}, {"error", text}});
    return {};
  }
}

std::string transit_eligibility_json(const TransitEligibility& verdict) {
  std::string out;
  codecs::write_verdict(verdict, out);
  return out;
}

}  // namespace fenra::federation::trust_root
