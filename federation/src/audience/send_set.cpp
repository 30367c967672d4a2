#include "fenra/federation/audience/send_set.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation::audience {

namespace {

// Adds the nodes `owner` owns (nodes_owned_by) that may receive `audience` as its devices.
void add_owned_nodes(const FederationDirectory& directory, const std::string& owner,
                     const ReplicationAudience& audience, std::set<std::string>& out) {
  for (const std::string& node : admission::nodes_owned_by(directory, owner)) {
    if (node_may_receive(directory, owner, node, audience)) out.insert(node);
  }
}

}  // namespace

std::vector<std::string> consent_peers_by_principals(const FederationDirectory& directory,
                                                     std::string_view key_id) {
  const std::vector<std::string> principals = admission::steward_bindings_of(directory, key_id);
  std::vector<std::string> peers = directory.list_consent_peers(key_id);
  // A grant naming the machine counts only when one of its principals signed it: anyone may
  // write a row that names a machine, and a human's grant for another machine (or for
  // themselves) must not widen this one's audience.
  for (const auto& [author, peer] : directory.list_consent_peers_for(key_id)) {
    if (std::binary_search(principals.begin(), principals.end(), author)) peers.push_back(peer);
  }
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  return peers;
}

std::vector<std::string> send_set_for(const FederationDirectory& directory, std::string_view key_id,
                                      std::string_view cohort_scope) {
  const std::vector<std::string> consent = consent_peers_by_principals(directory, key_id);
  std::set<std::string> out(consent.begin(), consent.end());
  if (cohort_scope == "self") {
    for (const std::string& principal : resolve_self_collective(directory, key_id)) {
      add_owned_nodes(directory, principal, ReplicationAudience{std::nullopt, principal}, out);
    }
  } else if (cohort_scope == "family") {
    for (const std::string& principal : resolve_self_collective(directory, key_id)) {
      for (const records::Family& family : directory.list_families_for_member_active(principal)) {
        const ReplicationAudience audience{std::string("family"), family.family_key_id};
        for (const records::FamilyMember& member :
             directory.active_family_members(family.family_key_id)) {
          add_owned_nodes(directory, member.key_id, audience, out);
        }
      }
    }
  }
  out.erase(std::string(key_id));
  return {out.begin(), out.end()};
}

}  // namespace fenra::federation::audience
