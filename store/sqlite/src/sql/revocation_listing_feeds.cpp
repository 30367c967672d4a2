/*
 * Reads one page of two signed feeds, resuming strictly after a cursor made of an instant and an
 * id. Revocations are selected here, with revocation_id breaking ties between equal positions.
 * Membership listings have a three-part key, so their cursor id is first cut at its line feeds and
 * the query is left to the listing select. Both paths end the same way, with each record paired
 * with the position it is served at.
 */
#include "sql/revocation_listing_feeds.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The position expression stands written out at each of its four places, as the serve-position
// index of federation_revocations spells it.
constexpr std::string_view kRevocationsSince =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, revoked_after, "
    "persist_row_hash, revoked_key_sha256_ed25519_raw, COALESCE(admitted_at, scrub_timestamp) AS "
    "admitted_at FROM federation_revocations WHERE (?1 IS NULL OR COALESCE(admitted_at, "
    "scrub_timestamp) > ?1 OR (COALESCE(admitted_at, scrub_timestamp) = ?1 AND revocation_id > "
    "?2)) ORDER BY COALESCE(admitted_at, scrub_timestamp) ASC, revocation_id ASC LIMIT ?3";

// The query has already filtered and ordered on the text, so the substitute changes the instant
// carried with the row, not the row's place in the page.
base::Instant position_instant(const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

}  // namespace

std::vector<std::string> feed_cursor_segments(std::string_view id, int count) {
  std::vector<std::string> segments;
  for (int k = 0; k < count; ++k) {
    // The last segment takes the rest unsplit: with a count of 3, "a\nb\nc\nd" gives "a", "b" and
    // "c\nd", while "a" gives "a" and two empty segments.
    if (k == count - 1) {
      segments.emplace_back(id);
      break;
    }
    const std::size_t feed = id.find('\n');
    segments.emplace_back(id.substr(0, feed));
    // Without the npos case, npos + 1 would wrap to 0 and the whole id would be repeated in the
    // next segment.
    id = feed == std::string_view::npos ? std::string_view() : id.substr(feed + 1);
  }
  return segments;
}

std::vector<records::ServedRevocation> select_signed_revocations_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit) {
  Statement statement = prepare_with_parameters(connection, kRevocationsSince, 3);
  // With a cursor (T, "r5"), a row at T with id "r6" is listed, "r5" itself is not, and a row at a
  // later position is listed whatever its id. Without a cursor, the NULL in ?1 makes the filter
  // true for each row, so the page starts at the lowest position.
  if (since) {
    statement.bind(1, stored_instant_text(since->first));
    statement.bind(2, since->second);
  } else {
    statement.bind(1, std::nullopt).bind(2, std::nullopt);
  }
  statement.bind(3, static_cast<std::int64_t>(limit));
  std::vector<records::ServedRevocation> page;
  while (statement.step()) {
    // The position is selected as admitted_at; the stored column itself is not selected.
    std::string position = RowReader(statement).text("admitted_at");
    records::Revocation revocation = decode_revocation_row(statement);
    page.push_back({std::move(revocation), position_instant(position)});
  }
  return page;
}

std::vector<records::ServedCommunityMembershipListing>
select_signed_community_membership_listings_page(Connection& connection, const FeedCursor& since,
                                                 std::uint32_t limit) {
  std::optional<ListingFeedCursor> cursor;
  if (since) {
    // The split returns exactly three segments even for a short id, so the indexing below stays in
    // range.
    std::vector<std::string> segments = feed_cursor_segments(since->second, 3);
    cursor = ListingFeedCursor{stored_instant_text(since->first), std::move(segments[0]),
                               std::move(segments[1]), std::move(segments[2])};
  }
  std::vector<ServedListingRow> rows =
      select_signed_community_membership_listings_since(connection, cursor, limit);
  std::vector<records::ServedCommunityMembershipListing> page;
  page.reserve(rows.size());
  for (ServedListingRow& row : rows) page.push_back({std::move(row.listing), row.admitted_at});
  return page;
}

}  // namespace fenra::store::sqlite
