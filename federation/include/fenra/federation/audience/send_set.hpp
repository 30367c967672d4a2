#pragma once

// Which peers may receive a record before it is sent: the peers holding live replication
// consent for the machine a key stands for, and, for rows that stay within `self` or `family`,
// the owned nodes of the key's own collective that the replication audience admits. No consent row
// is needed for a key's own collective.
//
// Written once over FederationDirectory; reads only, nothing cached, no lock held. Directory
// failures (records::FederationError) propagate unchanged; no partial set is returned.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::audience {

// The consent peers of `key_id`: those of its own live grants (list_consent_peers) and, of the
// grants naming it as their for-key (list_consent_peers_for), the peers of those authored by one
// of its principals (admission::steward_bindings_of). Ascending by bytes, no duplicates. Reads
// the principals, the own peers and the named pairs in that order; the first failure ends it.
std::vector<std::string> consent_peers_by_principals(const FederationDirectory& directory,
                                                     std::string_view key_id);

// The send set of `key_id` at `cohort_scope`: its consent peers; at "self" also every node a
// principal of its collective owns (admission::nodes_owned_by) that may receive the owner's self
// rows (node_may_receive); at "family" also every node owned by each active member of each
// active family of a principal that may receive that family's rows. A device with a live
// occurrence but no owner binding is no owned node and joins neither. `key_id` itself is never
// in it. Ascending by bytes, no duplicates.
std::vector<std::string> send_set_for(const FederationDirectory& directory, std::string_view key_id,
                                      std::string_view cohort_scope);

}  // namespace fenra::federation::audience
