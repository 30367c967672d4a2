#pragma once

// The two signed listing feeds that take the shared feed cursor but are not among the feeds of
// feeds.hpp: revocations, keyed by revocation_id, and community membership listings, keyed by
// (community_key_id, member_key_id, effective_at) over the listing page of groups.hpp.
//
// The rules of feeds.hpp hold: serve order (position, keys) compared as stored text, strictly
// after the cursor, at most `limit` rows, one statement in autocommit on the connection given,
// the first row that does not decode failing the whole page (SqliteError, RowError), and a
// position that does not read as RFC 3339 carried as the current time.
//
// Every revocation is listed: a revocation cannot be admitted without its classical signature.
// Listings are listed only when they carry an authority.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "sql/feeds.hpp"

namespace fenra::store::sqlite {

std::vector<records::ServedRevocation> select_signed_revocations_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit);

std::vector<records::ServedCommunityMembershipListing>
select_signed_community_membership_listings_page(Connection& connection, const FeedCursor& since,
                                                 std::uint32_t limit);

// The resume id split into `count` segments at its line feeds: the last segment keeps any further
// line feeds, and a segment the id does not supply is empty.
std::vector<std::string> feed_cursor_segments(std::string_view id, int count);

}  // namespace fenra::store::sqlite
