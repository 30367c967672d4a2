/*
 * Finds the signed record of one community, by direct lookup where the directory supports it and
 * otherwise by paging through the signed community list until the key turns up.
 */
#include "fenra/federation/roster/signed_head.hpp"

#include <utility>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::roster {

std::optional<records::SignedCommunity> fetch_signed_community(const FederationDirectory& directory,
                                                               std::string_view community_key_id) {
  try {
    return directory.lookup_signed_community(community_key_id);
  } catch (const records::FederationError& error) {
    // Unsupported alone leads to the paged scan; other failures reach the caller instead of
    // looking like an absent community.
    if (error.kind() != records::FederationError::Kind::Unsupported) throw;
  }
  std::optional<records::FeedPosition> cursor;
  for (;;) {
    std::vector<records::ServedCommunity> page =
        directory.list_signed_communities_since(cursor, kSignedHeadPage);
    for (records::ServedCommunity& row : page) {
      if (row.community.community.community_key_id == community_key_id) {
        return std::move(row.community);
      }
    }
    // A short page marks the end of the list. If the last rows exactly fill a page, one more
    // request is made and its empty page ends the loop.
    if (page.size() < kSignedHeadPage) return std::nullopt;
    const records::ServedCommunity& last = page.back();
    cursor = records::FeedPosition{last.admitted_at, last.community.community.community_key_id};
  }
}

}  // namespace fenra::federation::roster
