// SqliteDirectory: the signed sync feeds by which peers replicate this node's directory. Each
// operation is one read on a borrowed reader (the writer when the store has none) running the
// feed's page statement; the cursor and the limit reach the statement unchanged, so a feed
// applies no default and no bound of its own. Positions come back as instants; the resume id a
// consumer passes back is the element's key columns joined by line feeds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "sql/feeds.hpp"
#include "sql/revocation_listing_feeds.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

// Runs one page on a reader; SQLite and row-decoding failures become the backend error
// "<operation>: <cause>", anything else passes unchanged.
template <typename Page>
auto read_page(SqliteBackend& backend, std::string_view operation, Page&& page) {
  return backend.read_operation(std::string(operation) + ": ", std::forward<Page>(page));
}

// A feed whose statement function takes (connection, cursor, limit).
template <typename Element>
using FeedStatement = std::vector<Element> (*)(Connection&, const FeedCursor&, std::uint32_t);

template <typename Element>
std::vector<Element> feed(SqliteBackend& backend, std::string_view operation,
                          FeedStatement<Element> statement,
                          const std::optional<records::FeedPosition>& since, std::uint32_t limit) {
  return read_page(backend, operation,
                   [&](Connection& connection) { return statement(connection, since, limit); });
}

}  // namespace

std::vector<records::ServedFamily> SqliteDirectory::list_signed_families_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_families_since", &select_signed_families_since, since, limit);
}

std::vector<records::ServedCommunity> SqliteDirectory::list_signed_communities_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_communities_since", &select_signed_communities_since, since,
              limit);
}

std::vector<records::ServedLocationProof> SqliteDirectory::list_signed_location_proofs_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_location_proofs_since", &select_signed_location_proofs_since,
              since, limit);
}

std::vector<records::ServedFamilyMembershipRevocation>
SqliteDirectory::list_signed_family_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_family_membership_revocations_since",
              &select_signed_family_membership_revocations_since, since, limit);
}

std::vector<records::ServedFamilyMembershipWidening>
SqliteDirectory::list_signed_family_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_family_membership_widenings_since",
              &select_signed_family_membership_widenings_since, since, limit);
}

std::vector<records::ServedCommunityMembershipRevocation>
SqliteDirectory::list_signed_community_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_community_membership_revocations_since",
              &select_signed_community_membership_revocations_since, since, limit);
}

std::vector<records::ServedCommunityMembershipWidening>
SqliteDirectory::list_signed_community_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_community_membership_widenings_since",
              &select_signed_community_membership_widenings_since, since, limit);
}

std::vector<records::ServedCommunityMembershipListing>
SqliteDirectory::list_signed_community_membership_listings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_community_membership_listings_since",
              &select_signed_community_membership_listings_page, since, limit);
}

std::vector<records::ServedKeyRecord> SqliteDirectory::list_signed_key_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<KeyRecordFeedElement> rows = feed(*backend_, "list_signed_key_records_since",
                                                &select_signed_key_records_since, since, limit);
  // The statement hands back the position text as computed; it is read here, after the reader
  // is back, by the feeds' one rule: text that is not RFC 3339 reads as the current time.
  std::vector<records::ServedKeyRecord> page;
  page.reserve(rows.size());
  for (KeyRecordFeedElement& row : rows) {
    base::Instant position;
    try {
      position = base::parse_rfc3339_strict(row.position);
    } catch (const base::InstantParseError&) {
      position = base::Instant::now();
    }
    page.push_back({std::move(row.record), position});
  }
  return page;
}

std::vector<records::ServedIdentityOccurrence>
SqliteDirectory::list_signed_identity_occurrences_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_identity_occurrences_since",
              &select_signed_identity_occurrences_since, since, limit);
}

std::vector<records::ServedTransportDestination>
SqliteDirectory::list_signed_transport_destinations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_transport_destinations_since",
              &select_signed_transport_destinations_since, since, limit);
}

std::vector<records::ServedIdentityOccurrenceRevocation>
SqliteDirectory::list_signed_identity_occurrence_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_identity_occurrence_revocations_since",
              &select_signed_identity_occurrence_revocations_since, since, limit);
}

std::vector<records::ServedRevocation> SqliteDirectory::list_signed_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return feed(*backend_, "list_signed_revocations_since", &select_signed_revocations_since, since,
              limit);
}

}  // namespace fenra::store::sqlite
