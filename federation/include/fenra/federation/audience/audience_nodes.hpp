#pragma once

// Which node keys an audience reaches: before a node sends, offers, advertises or counts holders
// of content scoped to a cohort, it resolves the audience into everyone or an exact, ordered
// set of node keys: a group's live members that are nodes themselves and every member's own
// devices that the replication-grant rule admits.
//
// Callers rely on three properties: a failed directory read is an error, never an empty or
// universal answer (the gates withhold on it); an audience the directory cannot place (an
// unknown scope word, a group scope without a target) reaches no nodes rather than everyone;
// and the node set is exact and ordered.
//
// Written once over FederationDirectory; nothing cached, nothing written, no lock held; reads
// are awaited one at a time and are not one snapshot. Any thread.

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/federation/audience/replication_grants.hpp"

namespace fenra::federation::audience {

// The built-in community, whose rows serve the whole mesh.
inline constexpr std::string_view kBuiltInCommunityKeyId = "duduzavo-dizivo";

namespace audience_nodes {
struct Everyone {
  bool operator==(const Everyone&) const = default;
};
struct Nodes {
  std::set<std::string> keys;  // ascending by bytes
  bool operator==(const Nodes&) const = default;
};
}  // namespace audience_nodes

using AudienceNodes = std::variant<audience_nodes::Everyone, audience_nodes::Nodes>;

// Commons scopes reach everyone; "self" reaches the owner's admitted devices (never the owner
// key itself); "family", "community" and "affiliations" reach everyone when the group's rows go
// to everyone, else its live members that are nodes and each member's admitted devices. An
// unknown scope word, or a group or self scope without a (non-empty) target, reaches no node. An
// invalid-argument failure of the member listing (a group the directory does not know) counts
// as no members; every other failure propagates.
AudienceNodes resolve_audience_nodes(const FederationDirectory& directory,
                                     std::string_view cohort_scope,
                                     const std::optional<std::string>& target_key_id);

// The owner's active occurrence keys other than the owner key that node_may_receive admits for
// `audience`, ascending.
std::vector<std::string> owner_nodes_for_audience(const FederationDirectory& directory,
                                                  std::string_view owner_key_id,
                                                  const ReplicationAudience& audience);

// Whether a group's rows go to everyone: the built-in community; the adjudicating family of
// ownership reclaim (FENRA_PERSIST_WA_ADJUDICATION_FAMILY_KEY_ID, read on each call); a substrate
// infrastructure community; a community whose liveness check finds it a rooted trust root; or a
// group that a standing "delegates_to" attestation of dimension "trust:charter:v1" names. A
// directory that cannot answer the community lookup counts as holding no community row.
bool group_reaches_everyone(const FederationDirectory& directory, std::string_view group_key_id);

// Whether the key's record exists and lists "node" among its identity types.
bool key_is_node(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::audience
