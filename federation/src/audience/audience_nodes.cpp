// The node keys an audience reaches (see audience_nodes.hpp).

#include "fenra/federation/audience/audience_nodes.hpp"

#include "admission/steward_binding.hpp"
#include "fenra/federation/accord/ownership_reclaim.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation::audience {

namespace {

using records::FederationError;

// Adds each member whose own key is a node, plus the nodes among its occurrences that may receive
// for this audience. The member's own key goes in on its identity type alone, without
// node_may_receive. `out` is a set, so a node N reached through members A and B is held once.
template <typename Member>
void add_member_nodes(const FederationDirectory& directory, const std::vector<Member>& members,
                      const ReplicationAudience& audience, std::set<std::string>& out) {
  for (const Member& member : members) {
    if (key_is_node(directory, member.key_id)) out.insert(member.key_id);
    for (std::string& node : owner_nodes_for_audience(directory, member.key_id, audience)) {
      out.insert(std::move(node));
    }
  }
}

// The group's live members; an unknown group (invalid argument) has none.
template <typename Read>
auto members_or_none(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const FederationError& failure) {
    // Any other kind is rethrown, so a directory failure is not read as a group without members,
    // which would quietly shrink the audience.
    if (failure.kind() == FederationError::Kind::InvalidArgument) return {};
    throw;
  }
}

}  // namespace

// An unknown key is answered with false, the same as a record whose identity type declares no
// node.
bool key_is_node(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  return record && roster::declares_node(record->identity_type);
}

// Collects the owner's active occurrences into a set, which drops duplicates before
// node_may_receive is asked and leaves the result sorted by key. The owner's own key is left out;
// a caller that wants it must test it separately, as add_member_nodes does with key_is_node.
std::vector<std::string> owner_nodes_for_audience(const FederationDirectory& directory,
                                                  std::string_view owner_key_id,
                                                  const ReplicationAudience& audience) {
  std::set<std::string> candidates;
  for (const records::IdentityOccurrence& row :
       admission::list_identity_occurrences_active(directory, owner_key_id)) {
    if (row.occurrence_key_id != owner_key_id) candidates.insert(row.occurrence_key_id);
  }
  std::vector<std::string> kept;
  for (const std::string& node : candidates) {
    if (node_may_receive(directory, owner_key_id, node, audience)) kept.push_back(node);
  }
  return kept;
}

// The first route that opens the group decides: the built-in community, the configured reclaim
// body, a community record that is substrate infrastructure or rooted, then a charter attestation.
// The first two are settled without reading the directory.
bool group_reaches_everyone(const FederationDirectory& directory, std::string_view group_key_id) {
  if (group_key_id == kBuiltInCommunityKeyId) return true;
  // The Wise-Authority body of ownership reclaim, when the deployment publishes one.
  if (const std::optional<accord::OwnershipReclaimConfig> reclaim =
          accord::ownership_reclaim_config();
      reclaim && reclaim->wa_body_key_id == group_key_id) {
    return true;
  }

  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(group_key_id);
  } catch (const FederationError& failure) {
    // Unsupported counts as having no community record, so the group can still open through the
    // charter rows below. Other failures propagate instead of being answered as a closed group.
    if (failure.kind() != FederationError::Kind::Unsupported) throw;
  }
  if (community) {
    if (at_rest::is_substrate_infrastructure_community(directory, *community)) return true;
    // Only a rooted trust root (evaluated, no reason against it) opens the group.
    if (std::holds_alternative<records::community_standing::Rooted>(
            standing::check_community_liveness_now(directory, group_key_id))) {
      return true;
    }
  }

  const std::vector<records::Attestation> rows = directory.list_attestations_for(group_key_id);
  // Worked out over the whole list before the loop, so the position of a withdrawal among the rows
  // does not matter.
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || row.attested_key_id != group_key_id) continue;
    if (withdrawn.contains(row.attestation_id)) continue;
    const base::json::Value& envelope = row.attestation_envelope;
    const base::json::Value* dimension =
        envelope.is_object() ? envelope.find("dimension") : nullptr;
    // The whole string has to match: "trust:charter:v2" would not open the group. An envelope that
    // is not an object, or a dimension that is missing or not a string, just skips the row.
    if (dimension != nullptr && dimension->is_string() &&
        dimension->as_string() == "trust:charter:v1") {
      return true;
    }
  }
  return false;
}

// Answers Everyone or a set of node keys. Incomplete input narrows the audience: an unknown scope,
// or a scope outside the commons with no target, gives an empty set. The federation scope without
// a target is Everyone, while family without a target reaches no nodes.
AudienceNodes resolve_audience_nodes(const FederationDirectory& directory,
                                     std::string_view cohort_scope,
                                     const std::optional<std::string>& target_key_id) {
  using write_scope::CohortScope;
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  if (!scope) return audience_nodes::Nodes{};
  const bool commons = *scope == CohortScope::species || *scope == CohortScope::biosphere ||
                       *scope == CohortScope::federation;
  if (commons) return audience_nodes::Everyone{};
  if (!target_key_id || target_key_id->empty()) return audience_nodes::Nodes{};
  const std::string& target = *target_key_id;

  audience_nodes::Nodes nodes;
  // Returns before the group checks, since the target here is an owner's key and not a group's.
  if (*scope == CohortScope::self) {
    for (std::string& node :
         owner_nodes_for_audience(directory, target, ReplicationAudience{std::nullopt, {}})) {
      nodes.keys.insert(std::move(node));
    }
    return nodes;
  }

  // Asked before the members are listed, so an open group is Everyone even when it has no live
  // members.
  if (group_reaches_everyone(directory, target)) return audience_nodes::Everyone{};
  const ReplicationAudience audience{std::string(cohort_scope), target};
  if (*scope == CohortScope::family) {
    add_member_nodes(directory,
                     members_or_none([&] { return directory.active_family_members(target); }),
                     audience, nodes.keys);
  } else {
    // Each scope not handled above lands here and has its target looked up as a community.
    add_member_nodes(directory,
                     members_or_none([&] { return directory.active_community_members(target); }),
                     audience, nodes.keys);
  }
  return nodes;
}

}  // namespace fenra::federation::audience
