// The interface's own bodies of the quorum-gated community and affiliations supersedes. Each
// checks that the change envelope describes exactly the new version, establishes authority (the
// group's own quorum, or for a community that still resolves as a trust root the founders' link
// that stands in for it), records the envelope and its signatures as the new version's proof and
// as the authorization of the version it replaces, and hands the version to the one community
// supersede procedure, which re-checks the trust root and writes it. Written once over
// FederationDirectory; every backend and the capsule proxy run them.
//
// No lock spans the reads: the stored row may change between them, and the procedure's write
// (supersede_group_row) refuses a proof that no longer names the live row.

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation {

namespace {

namespace json = base::json;

// Whether the stored community is of trust-root grade and still resolves as a trust root now, so
// that its founders' link may stand in for the member quorum.
bool founders_link_stands_in(const FederationDirectory& directory, std::string_view key_id) {
  const auto prior = directory.lookup_community(key_id);
  if (!prior || !founders::is_infrastructure_community(*prior)) return false;
  const records::CommunityStanding standing =
      community::trust_root_standing(directory, key_id, base::Instant::now());
  return std::holds_alternative<records::community_standing::Rooted>(standing) ||
         std::holds_alternative<records::community_standing::Unrooted>(standing);
}

std::uint32_t supersede_with_quorum(const FederationDirectory& directory, records::Cohort cohort,
                                    records::SignedCommunity next, const json::Value& envelope,
                                    const std::vector<records::ThresholdSignature>& signatures) {
  const std::string key_id = next.community.community_key_id;
  std::set<std::string> member_ids;
  for (const records::CommunityMember& m : next.community.members) member_ids.insert(m.key_id);
  membership::check_supersede_change_envelope(key_id, member_ids,
                                              next.community.consensus_protocol, envelope);

  const bool via_founders_link = cohort == records::Cohort::community &&
                                 founders_link_stands_in(directory, key_id);
  if (!via_founders_link) {
    directory.verify_membership_quorum(cohort, key_id, envelope, signatures);
  }
  json::Value authorization =
      json::Object{{"change_envelope", envelope},
                   {"quorum_signatures", membership::threshold_signatures_value(signatures)}};

  const auto held = directory.lookup_community(key_id);
  next.supersede_proof = records::GroupSupersedeProof{held ? held->persist_row_hash : std::string(),
                                                      envelope, signatures};
  return community::supersede_signed_community(directory, cohort, std::move(next),
                                               std::move(authorization), via_founders_link);
}

}  // namespace

std::uint32_t FederationDirectory::supersede_community_with_quorum(
    const records::SignedCommunity& new_community, const base::json::Value& change_envelope,
    const std::vector<records::ThresholdSignature>& quorum_signatures) const {
  return supersede_with_quorum(*this, records::Cohort::community, new_community, change_envelope,
                               quorum_signatures);
}

std::uint32_t FederationDirectory::supersede_affiliations_with_quorum(
    const records::SignedCommunity& new_affiliations, const base::json::Value& change_envelope,
    const std::vector<records::ThresholdSignature>& quorum_signatures) const {
  return supersede_with_quorum(*this, records::Cohort::affiliations, new_affiliations,
                               change_envelope, quorum_signatures);
}

}  // namespace fenra::federation
