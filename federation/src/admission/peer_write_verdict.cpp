/*
 * Gives a yes or no for a pair of keys: yes when both belong to one same active family or, failing
 * that, to one same active community.
 */
#include "fenra/federation/admission/peer_write_verdict.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace fenra::federation::admission {
namespace {

// Both lists are taken by value so that `mine` can be sorted for the binary search; an empty list
// on either side shares nothing.
bool share_one(std::vector<std::string> mine, std::vector<std::string> theirs) {
  std::sort(mine.begin(), mine.end());
  return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& group) {
    return std::binary_search(mine.begin(), mine.end(), group);
  });
}

}  // namespace

bool peer_write_verdict(const FederationDirectory& directory, std::string_view self_key_id,
                        std::string_view peer_key_id) {
  if (self_key_id.empty()) return false;
  if (share_one(directory.active_family_key_ids_for(self_key_id),
                directory.active_family_key_ids_for(peer_key_id)))
    return true;
  return share_one(directory.active_community_key_ids_for(self_key_id),
                   directory.active_community_key_ids_for(peer_key_id));
}

}  // namespace fenra::federation::admission
