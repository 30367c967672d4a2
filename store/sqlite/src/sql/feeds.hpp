#pragma once

// The signed listing feeds: one read per signed directory table that pages through the table in
// this node's serve order, strictly after a cursor, at most `limit` rows.
//
// Serve order is (position, keys): the position is the instant at which this node admitted the
// row (for a key record, the later of that and its last local rewrite), falling back to the
// record's own instant for a row stored without one; the table's key columns break ties, so a
// page boundary inside a run of equal positions neither repeats nor skips a row. Positions and
// the cursor are compared as stored texts, which is sound because every writer stores them in
// the one RFC 3339 form (UTC, "+00:00", 0/3/6/9 fraction digits) in which the cursor is bound.
//
// The cursor is the last element a consumer holds: its position and its keys joined by line
// feeds ("identity\noccurrence"). For a feed with fewer keys than the id has parts the last key
// keeps the remaining line feeds; missing parts are empty. No cursor starts at the first row.
//
// Only rows that may travel are listed: federation-tier attestations; families, communities,
// location proofs and membership changes that carry an authority; occurrences, transport
// destinations (retired ones included) and occurrence revocations that carry their envelope and
// signature.
//
// Each page is one statement in autocommit mode on the connection given (a reader, or the
// writer under its mutex), every value bound. A row that does not decode fails the whole page
// (RowError; SQLite failures are SqliteError); nothing is written, so the consumer retries with
// the same cursor. A position text that does not read as RFC 3339 is not an error: the element
// carries the current time instead (the key-record feed returns the position text unparsed).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A feed cursor: the position instant and the element's keys joined by line feeds.
using FeedCursor = std::optional<records::FeedPosition>;

// A key record and its position exactly as the statement computed it from the stored texts.
struct KeyRecordFeedElement {
  records::KeyRecord record;
  std::string position;

  bool operator==(const KeyRecordFeedElement&) const = default;
};

// Keyed by attestation_id; the attestation feed lists federation-tier rows only.
std::vector<records::ServedAttestation> select_attestations_since(Connection& connection,
                                                                  const FeedCursor& since,
                                                                  std::uint32_t limit);
std::vector<records::ServedOrganization> select_organizations_since(Connection& connection,
                                                                    const FeedCursor& since,
                                                                    std::uint32_t limit);
std::vector<records::ServedOrgMembership> select_org_memberships_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit);
std::vector<records::ServedPartnerRecord> select_partner_records_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit);
std::vector<records::ServedSignedPartnerRecord> select_signed_partner_records_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit);

// Keyed by the group key; only rows whose authority_key_id is neither NULL nor empty.
std::vector<records::ServedFamily> select_signed_families_since(Connection& connection,
                                                                const FeedCursor& since,
                                                                std::uint32_t limit);
std::vector<records::ServedCommunity> select_signed_communities_since(Connection& connection,
                                                                      const FeedCursor& since,
                                                                      std::uint32_t limit);

// Keyed by key_id, positioned at the later of admission and the last local rewrite.
std::vector<KeyRecordFeedElement> select_signed_key_records_since(Connection& connection,
                                                                  const FeedCursor& since,
                                                                  std::uint32_t limit);

// Keyed by (subject_key_id, persist_row_hash); authority-signed rows only.
std::vector<records::ServedLocationProof> select_signed_location_proofs_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit);

// Keyed by (identity_key_id, occurrence_key_id), (occurrence_key_id, transport_kind) and
// (identity_key_id, occurrence_key_id); rows with attesting key, envelope and signature only.
std::vector<records::ServedIdentityOccurrence> select_signed_identity_occurrences_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit);
std::vector<records::ServedTransportDestination> select_signed_transport_destinations_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit);
std::vector<records::ServedIdentityOccurrenceRevocation>
select_signed_identity_occurrence_revocations_since(Connection& connection, const FeedCursor& since,
                                                    std::uint32_t limit);

// Keyed by (group key, member or removed identity, effective_at); authority-signed rows only.
std::vector<records::ServedFamilyMembershipWidening>
select_signed_family_membership_widenings_since(Connection& connection, const FeedCursor& since,
                                                std::uint32_t limit);
std::vector<records::ServedFamilyMembershipRevocation>
select_signed_family_membership_revocations_since(Connection& connection, const FeedCursor& since,
                                                  std::uint32_t limit);
std::vector<records::ServedCommunityMembershipWidening>
select_signed_community_membership_widenings_since(Connection& connection, const FeedCursor& since,
                                                   std::uint32_t limit);
std::vector<records::ServedCommunityMembershipRevocation>
select_signed_community_membership_revocations_since(Connection& connection,
                                                     const FeedCursor& since, std::uint32_t limit);

}  // namespace fenra::store::sqlite
