#pragma once

// The group probe of the replication bridge: before it serves a fetched group row, the bridge
// asks which group the row belongs to, so it can check the requesting peer against that
// group's audience. The row's wire JSON is read whole as the signed wrapper of its replication
// kind. Never reports an error: another kind, a row that does not decode, or one that names no
// group (an empty group key id) gives none, and the bridge refuses to serve it.

#include <optional>
#include <string>
#include <string_view>

namespace fenra::codecs {

struct ReplicatedRowGroup {
  std::string group_key_id;
  // The member a membership row names; none for a family or community row.
  std::optional<std::string> member_key_id;
  std::string_view group_word;  // "family" or "community", a static text

  bool operator==(const ReplicatedRowGroup&) const = default;
};

// `kind` is the replication kind's wire token: family, community, family_membership_revocation,
// community_membership_revocation, community_membership_widening, family_membership_widening or
// community_membership_listing; any other gives none.
std::optional<ReplicatedRowGroup> group_of_replicated_row(std::string_view kind,
                                                          std::string_view row);

}  // namespace fenra::codecs
