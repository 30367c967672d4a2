#pragma once

// Which devices of an owner receive rows of a replication audience: the device's role from its
// class, the allow list the owner's live "consent:replication:v1" grants give the device, and
// the decision that combines them. Every key cascade that wraps to member devices (self,
// family and community keys) and every hold decision asks through these, on every backend.
//
// Written once over FederationDirectory; nothing is cached or written. Directory failures
// (records::FederationError) propagate unchanged; malformed grants are simply no grants. Any
// thread; the reads of one call are not one snapshot.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/records/identity_occurrence.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::audience {

// The audience a caller asks about: a cohort scope word with the key id of its group, or no
// scope for the owner's own self rows (the target is then ignored). Compared byte for byte.
struct ReplicationAudience {
  std::optional<std::string> scope;
  std::string target;
};

enum class DeviceRole { Personal, Infrastructure };

// (scope, target) pairs a device may hold, ordered by bytes, without duplicates.
using CohortAllowList = std::set<std::pair<std::string, std::string>>;

// The node key a grant envelope is for: its own string member `for_key_id`, else the string
// member `for_key_id` of its `payload` object; none otherwise.
std::optional<std::string> grant_for_key_id(const base::json::Value& envelope);

// "phone" and "laptop" are personal; "agent", "server", "service" and "embedded" are
// infrastructure; any other text (case matters) has no role.
std::optional<DeviceRole> device_role(std::string_view device_class);

// The intersection of the `cohorts` of the owner's live grants for `node_key_id`, or none when
// no live grant carries `cohorts`. A grant is live when the owner attested it, its dimension is
// exactly "consent:replication:v1", it is for the node, no "recants"/"withdraws"/"supersedes"
// among the owner's attestations references it, its `expires_at` and its policy's
// `valid_until` (when present) lie strictly after now, and its payload parses.
std::optional<CohortAllowList> live_replication_grants(const FederationDirectory& directory,
                                                       std::string_view owner_key_id,
                                                       std::string_view node_key_id);

// Self rows: personal devices only. No allow list: everything but "family" rows for an
// infrastructure device. An allow list: exactly its pairs, for either role.
bool audience_admits_device(DeviceRole role, const std::optional<CohortAllowList>& allow_list,
                            const ReplicationAudience& audience);

// Whether the device of `occurrence` (a row of `owner_key_id`) receives `audience`. The owner's
// own key always does; a class without a role never does; otherwise the owner's grants for the
// device are read (for every audience, so a failing read fails a self decision too).
bool occurrence_may_receive(const ReplicationAudience& audience, std::string_view owner_key_id,
                            const FederationDirectory& directory,
                            const records::IdentityOccurrence& occurrence);

// Whether the device receives the rows of a group under "community", else under
// "affiliations" (the second is asked only when the first says no).
bool occurrence_may_receive_group(const FederationDirectory& directory,
                                  std::string_view owner_key_id,
                                  const records::IdentityOccurrence& occurrence,
                                  std::string_view group_key_id);

// Whether `node_key_id`, as a live device of `owner_key_id`, receives `audience`: never for the
// owner's own key; otherwise the node must be a live occurrence of the owner
// (principals_of) and have an active occurrence row of the owner, and the latest such row
// (by `asserted_at`, the later-listed on a tie) decides through occurrence_may_receive.
bool node_may_receive(const FederationDirectory& directory, std::string_view owner_key_id,
                      std::string_view node_key_id, const ReplicationAudience& audience);

}  // namespace fenra::federation::audience
