#pragma once

// Whether one device of an owner receives content of an audience: the device's role (from its
// device_class), and the allow list that the owner's live "consent:replication:v1" grants give
// that device. Written once over directory reads; the cascades that wrap keys to devices and
// the replication gates use the same rule.
//
// Nothing is cached and nothing is written; every call reads the directory afresh. Directory
// failures are returned unchanged (records::FederationError). Any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::audience {

// What a caller asks about: the owner's self rows (no scope word), or rows of (scope, target).
// The scope stays text and is compared byte for byte.
struct ReplicationAudience {
  std::optional<std::string> scope;
  std::string target;
  bool operator==(const ReplicationAudience&) const = default;
};

enum class DeviceRole { Personal, Infrastructure };

// phone, laptop: personal; agent, server, service, embedded: infrastructure; any other text
// (Laptop, desktop) has no role. Exact and case-sensitive.
std::optional<DeviceRole> device_role(std::string_view device_class) noexcept;

// The envelope's `for_key_id` when it is a string, else its payload's `for_key_id` when that is
// a string; none for anything else.
std::optional<std::string> grant_for_key_id(const base::json::Value& envelope);

// (scope, target) pairs, ordered by bytes, without duplicates.
using CohortAllowList = std::set<std::pair<std::string, std::string>>;

// The allow list the owner's live replication grants give `node_key_id`: the intersection of
// the cohorts of every live grant that carries cohorts (an empty list counts), or none when no
// live grant carries any. A grant is live when the owner signed it, its dimension is
// "consent:replication:v1", it is for the node, no "recants"/"withdraws"/"supersedes" statement
// of the owner references it, it has not expired (an expiry at the current instant ends it),
// its payload parses and its valid_until, if any, is still ahead. Reads list_attestations_by
// once.
std::optional<CohortAllowList> live_replication_grants(const FederationDirectory& directory,
                                                       std::string_view owner_key_id,
                                                       std::string_view node_key_id);

// Self rows: personal devices only. Without an allow list: every scoped audience, except
// "family" for infrastructure devices. With one: exactly the pairs it lists, for either role.
bool audience_admits_device(DeviceRole role, const std::optional<CohortAllowList>& allow_list,
                            const ReplicationAudience& audience);

// Whether the device of `occurrence` (a row of the owner's) receives `audience`. The owner's own
// key receives everything; a device without a role nothing; otherwise the owner's live grants
// for the device are read (for the self audience too) and audience_admits_device decides.
bool occurrence_may_receive(const ReplicationAudience& audience, std::string_view owner_key_id,
                            const FederationDirectory& directory,
                            const records::IdentityOccurrence& occurrence);

// occurrence_may_receive for ("community", group), then for ("affiliations", group).
bool occurrence_may_receive_group(const FederationDirectory& directory,
                                  std::string_view owner_key_id,
                                  const records::IdentityOccurrence& occurrence,
                                  std::string_view group_key_id);

}  // namespace fenra::federation::audience
