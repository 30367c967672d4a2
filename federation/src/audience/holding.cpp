// in_self_collective, would_hold and the audience walk (see holding.hpp).

#include "fenra/federation/audience/holding.hpp"

#include <algorithm>

#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::audience {

// Two different keys match when their principal sets share at least one member. Equal keys match
// at once, even if neither resolves to a principal.
bool in_self_collective(const AudienceResolver& resolver, std::string_view first,
                        std::string_view other) {
  if (first == other) return true;
  const std::vector<std::string> others = resolver.resolve_self_collective(other);
  // An empty set can't share a member with anything, so the second lookup is spared.
  if (others.empty()) return false;
  const std::vector<std::string> firsts = resolver.resolve_self_collective(first);
  return std::any_of(firsts.begin(), firsts.end(), [&others](const std::string& key) {
    return std::find(others.begin(), others.end(), key) != others.end();
  });
}

// Returning normally means the content may be held; a refusal is thrown as a BlobError. Own
// authorship is checked first, then the audience, then disk pressure, so a node outside the
// audience gets not_party_to even when the disk is full.
void would_hold(const AudienceResolver& resolver, const HoldContext& context,
                const HoldProvenance& provenance) {
  // Content written under one of the node's own keys skips both the walk and the disk check.
  // own_key_test is optional and consulted only when set.
  if (provenance.author_key_id == context.self_key_id ||
      (context.own_key_test && context.own_key_test(provenance.author_key_id))) {
    return;
  }
  bool party = false;
  try {
    // self_side is passed as false, so the walk has to establish the node's place in a self or
    // family audience from the directory.
    party = resolver.audience_walk(provenance.author_key_id, provenance.cohort_scope,
                                   provenance.community_key_id, context.node_key_id, false);
  } catch (const records::FederationError& failure) {
    // A directory failure becomes a backend error rather than a "not party" answer, so callers can
    // tell an undecided check from a refusal.
    throw BlobError::backend("would_hold: audience walk: " + std::string(failure.what()) + " (" +
                             std::string(failure.kind_token()) + ")");
  }
  if (!party) {
    throw BlobError::not_party_to(provenance.cohort_scope, provenance.community_key_id);
  }
  const std::string& scope = provenance.cohort_scope;
  // Self and family are left out of this list, so their content is accepted even while proxy
  // writes are refused.
  const bool proxied = scope == "community" || scope == "affiliations" || scope == "species" ||
                       scope == "biosphere" || scope == "federation";
  if (proxied && context.disk_pressure.refuses_proxy_writes) {
    throw BlobError::disk_pressure_proxy_refused(context.disk_pressure.tier, "accept");
  }
}

// Gives the verdict from facts gathered beforehand and does no directory lookup. An unknown scope
// name has no audience and is refused.
bool party_to_scope(std::string_view cohort_scope, const std::optional<std::string>& target_key_id,
                    bool self_side, const std::set<std::string, std::less<>>& communities) {
  using write_scope::CohortScope;
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  if (!scope) return false;
  switch (*scope) {
    case CohortScope::species:
    case CohortScope::biosphere:
    case CohortScope::federation:
      return true;
    case CohortScope::self:
    case CohortScope::family:
      return self_side;
    case CohortScope::community:
    case CohortScope::affiliations:
      // Without a target there is no community to belong to, so the answer is false.
      return target_key_id && communities.contains(*target_key_id);
  }
  return false;
}

// Gathers just the facts the scope needs, self_side for self and family and the community set for
// community and affiliations, then leaves the verdict to party_to_scope. Passing self_side as true
// skips the device and family lookups.
bool audience_walk(const FederationDirectory& directory, std::string_view author_key_id,
                   std::string_view cohort_scope, const std::optional<std::string>& target_key_id,
                   std::string_view node_key_id, bool self_side) {
  using write_scope::CohortScope;
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  const bool self_scope = scope == CohortScope::self;
  // A family scope without a target sets neither flag, so self_side stays as the caller passed it.
  const bool family_scope = scope == CohortScope::family && target_key_id.has_value();

  if (!self_side && (self_scope || family_scope)) {
    // The self audience carries no scope, which audience_admits_device opens to personal devices
    // only.
    const ReplicationAudience audience =
        self_scope ? ReplicationAudience{std::nullopt, {}}
                   : ReplicationAudience{std::string("family"), *target_key_id};
    for (const std::string& principal : resolve_self_collective(directory, author_key_id)) {
      if (node_may_receive(directory, principal, node_key_id, audience)) {
        self_side = true;
        break;
      }
    }
  }

  // Second route for family: the node wasn't admitted as a device of the author, but it may still
  // be a member itself or a device of another member.
  if (!self_side && family_scope) {
    std::set<std::string, std::less<>> members;
    for (const records::FamilyMember& member : directory.active_family_members(*target_key_id)) {
      members.insert(member.key_id);
    }
    if (members.contains(node_key_id)) {
      self_side = true;
    } else {
      const ReplicationAudience audience{std::string("family"), *target_key_id};
      for (const std::string& identity : directory.principals_of(node_key_id)) {
        // Being a principal of the node isn't enough: the identity must also be an active member,
        // and its grants must admit this device.
        if (!members.contains(identity)) continue;
        if (node_may_receive(directory, identity, node_key_id, audience)) {
          self_side = true;
          break;
        }
      }
    }
  }

  std::set<std::string, std::less<>> communities;
  if (scope == CohortScope::community || scope == CohortScope::affiliations) {
    const std::vector<std::string> identities = directory.principals_of(node_key_id);
    // Memberships of the node key and of each of its principals are pooled, so a node counts as
    // part of its owner's communities.
    for (const records::Community& community :
         directory.list_communities_for_member_active(node_key_id)) {
      communities.insert(community.community_key_id);
    }
    for (const std::string& identity : identities) {
      for (const records::Community& community :
           directory.list_communities_for_member_active(identity)) {
        communities.insert(community.community_key_id);
      }
    }
  }
  return party_to_scope(cohort_scope, target_key_id, self_side, communities);
}

}  // namespace fenra::federation::audience
