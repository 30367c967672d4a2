// MemoryDirectory: community membership listings, their write, their per-community read and
// their signed feed.
//
// The write runs the shared settle and admission (store/common/membership_listing) through this
// directory's own reads before the backend lock is taken; one hold then tests the room and the
// member key, keeps a held key's row unchanged, and otherwise stamps and appends the new row, so
// concurrent offers under one key store it once. The feed reads the arrival stamps the write
// records (kind "CommunityMembershipListing", key "<room>\n<member>\n<effective_at>"); a row
// without one counts with its effective_at.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/membership_listing.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using federation::replication_policy::EnvelopeKind;
using federation::replication_policy::held_already;

using records::FederationError;

// The three key texts of a listing: room, member, effective_at in the stored instant form.
struct ListingKey {
  std::string community_key_id;
  std::string member_key_id;
  std::string effective_at;

  auto operator<=>(const ListingKey&) const = default;
};

ListingKey key_of(const records::CommunityMembershipListing& listing) {
  return {listing.community_key_id, listing.member_key_id,
          stored_instant_text(listing.effective_at)};
}

std::string stamp_key(const ListingKey& key) {
  return key.community_key_id + '\n' + key.member_key_id + '\n' + key.effective_at;
}

base::Instant stamp_of(const MemoryState& state, const records::CommunityMembershipListing& l) {
  return memory_row_stamp(state, kMembershipListingKind, stamp_key(key_of(l)), l.effective_at);
}

// A cursor's id split at its first two line feeds; the last part keeps any further ones and a
// missing part is empty.
ListingKey cursor_key(std::string_view id) {
  ListingKey key;
  std::string* parts[] = {&key.community_key_id, &key.member_key_id};
  for (std::string* part : parts) {
    const std::size_t feed = id.find('\n');
    *part = std::string(id.substr(0, feed));
    id = feed == std::string_view::npos ? std::string_view() : id.substr(feed + 1);
  }
  key.effective_at = std::string(id);
  return key;
}

}  // namespace

void MemoryDirectory::put_community_membership_listing(
    const records::SignedCommunityMembershipListing& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipListing, offered)) return;
  records::SignedCommunityMembershipListing row =
      store::admit_community_membership_listing(*this, offered, backend_->now());
  const records::CommunityMembershipListing body = row.community_membership_listing;
  const ListingKey key = key_of(body);
  const bool stored = backend_->with_state([&](MemoryState& state) {
    if (!state.communities.contains(body.community_key_id)) {
      throw FederationError::invalid_argument(body.community_key_id +
                                              " does not exist in federation_communities");
    }
    if (!state.key_records.contains(body.member_key_id)) {
      throw FederationError::invalid_argument(body.member_key_id +
                                              " does not exist in federation_keys");
    }
    std::vector<std::string> held_keys;
    held_keys.reserve(state.community_membership_listings.size());
    for (const auto& held : state.community_membership_listings) {
      const ListingKey held_key = key_of(held.community_membership_listing);
      if (held_key == key) return false;
      held_keys.push_back(stamp_key(held_key));
    }
    std::vector<RowTimestamp> seeds;
    seeds.reserve(held_keys.size());
    for (std::size_t i = 0; i < held_keys.size(); ++i) {
      seeds.push_back(
          {held_keys[i], state.community_membership_listings[i].community_membership_listing
                             .effective_at});
    }
    const base::Instant stamp =
        latest_row_instant(state, kMembershipListingKind, seeds, backend_->now());
    state.community_membership_listings.push_back(std::move(row));
    memory_table_upsert(state, kMembershipListingKind, stamp_key(key), stamp);
    return true;
  });
  if (stored) {
    backend_->upsert_signed_wire_index(kMembershipListingKind,
                                       store::membership_listing_record_key(body),
                                       store::wire_content_hash_source(*this));
  }
}

std::vector<records::CommunityMembershipListing>
MemoryDirectory::list_community_membership_listings_for(std::string_view community_key_id) const {
  std::vector<records::CommunityMembershipListing> out =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::CommunityMembershipListing> rows;
        for (const auto& held : state.community_membership_listings) {
          if (held.community_membership_listing.community_key_id == community_key_id) {
            rows.push_back(held.community_membership_listing);
          }
        }
        return rows;
      });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.member_key_id != b.member_key_id) return a.member_key_id < b.member_key_id;
    return a.effective_at < b.effective_at;
  });
  return out;
}

std::vector<records::ServedCommunityMembershipListing>
MemoryDirectory::list_signed_community_membership_listings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::optional<ListingKey> after;
  if (since) after = cursor_key(since->second);
  std::vector<records::ServedCommunityMembershipListing> page =
      backend_->with_state([&](const MemoryState& state) {
        std::vector<records::ServedCommunityMembershipListing> rows;
        for (const auto& held : state.community_membership_listings) {
          const records::CommunityMembershipListing& listing = held.community_membership_listing;
          const base::Instant stamp = stamp_of(state, listing);
          // Strictly after the cursor: the stamp first, then the key texts byte by byte.
          if (after) {
            if (stamp < since->first) continue;
            if (stamp == since->first && !(key_of(listing) > *after)) continue;
          }
          if (held.authority_key_id.empty()) continue;
          rows.push_back({held, stamp});
        }
        return rows;
      });
  std::sort(page.begin(), page.end(), [](const auto& a, const auto& b) {
    const auto& x = a.listing.community_membership_listing;
    const auto& y = b.listing.community_membership_listing;
    if (a.admitted_at != b.admitted_at) return a.admitted_at < b.admitted_at;
    if (x.community_key_id != y.community_key_id) return x.community_key_id < y.community_key_id;
    if (x.member_key_id != y.member_key_id) return x.member_key_id < y.member_key_id;
    return x.effective_at < y.effective_at;
  });
  if (page.size() > limit) page.resize(limit);
  return page;
}

}  // namespace fenra::store::memory
