// The interface's own bodies of the group key ids a member is active in, as writer admission
// fills a caller's family and community key-id sets. Unlike the whole-record reads, each listed
// group is looked up again by its key id through the member read, which judges it at its own
// instant and leaves out a dissolved family; a group gone since the listing fails the call with
// that read's invalid-argument error. Reads one at a time, no lock; the first failing read ends
// the call with its error unchanged and nothing partial is returned.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation {

namespace {

template <typename Member>
bool names(const std::vector<Member>& members, std::string_view key_id) {
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& m) { return m.key_id == key_id; });
}

}  // namespace

std::vector<std::string> FederationDirectory::active_family_key_ids_for(
    std::string_view member_key_id) const {
  std::vector<std::string> key_ids;
  for (records::Family& family : list_families_for_member(member_key_id)) {
    if (names(active_family_members(family.family_key_id), member_key_id)) {
      key_ids.push_back(std::move(family.family_key_id));
    }
  }
  return key_ids;
}

std::vector<std::string> FederationDirectory::active_community_key_ids_for(
    std::string_view member_key_id) const {
  std::vector<std::string> key_ids;
  for (records::Community& community : list_communities_for_member(member_key_id)) {
    if (names(active_community_members(community.community_key_id), member_key_id)) {
      key_ids.push_back(std::move(community.community_key_id));
    }
  }
  return key_ids;
}

}  // namespace fenra::federation
