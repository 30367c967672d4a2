/*
 * Pages through the directory tables in a fixed order, each read resuming strictly after a cursor.
 * Each feed has a constant SQL template; a public read picks one template and one row decoder and
 * hands both to the shared page(). That function fills in the position expression, reshapes the
 * filter when there is a cursor, binds cursor and limit, and decodes row by row. served_page()
 * puts the position beside each record as an instant, while the key record read keeps it as text.
 * Nothing here remembers progress between calls: it lives in the caller's cursor alone.
 */
#include "sql/feeds.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/feed_rows.hpp"
#include "sql/occurrences.hpp"

namespace fenra::store::sqlite {

namespace {

// One feed: its statement template, in which every "{pos}" stands for the position expression,
// and the number of key columns after the position.
struct Feed {
  // Parameters are numbered to match `keys`: ?1 is the position, ?2 onward the keys, and the last
  // one the limit. With two keys that gives ?1, ?2 and ?3, ?4. The filter must open with "(?1 IS
  // NULL OR {pos} > ?1 OR ", because seekable_from_cursor() looks for exactly that wording and
  // otherwise returns the text unchanged.
  std::string_view template_text;
  // Used for the filter, the sort and the _pos column alike. All three must agree, or a cursor
  // taken from a returned row would not mark that row's place in the order.
  std::string_view position;
  // page() computes the index of the limit parameter from this, so adding a key to a template
  // means raising it too.
  int keys;
};

// Rows stored without admitted_at fall back to the record's own instant, so they still have a
// place in the order instead of a NULL that no cursor comparison could match.
constexpr std::string_view kAttestedPosition = "COALESCE(admitted_at, asserted_at)";
constexpr std::string_view kFoundedPosition = "COALESCE(admitted_at, founded_at)";

// Local-tier attestations never travel.
constexpr Feed kAttestations{
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at, additional_scrubs, {pos} AS _pos FROM federation_attestations WHERE (?1 "
    "IS NULL OR {pos} > ?1 OR ({pos} = ?1 AND attestation_id > ?2)) AND tier = 'federation' "
    "ORDER BY {pos} ASC, attestation_id ASC LIMIT ?3",
    "COALESCE(admitted_at, promoted_at, asserted_at)", 1};
// With a cursor at position P and id "b", a row at P with id "a" or "b" is left out, one at P with
// "c" is listed, and so is any row at a position after P. The ORDER BY must name the same columns
// in the same direction as the filter.
constexpr Feed kOrganizations{
    "SELECT *, {pos} AS _pos FROM federation_organizations WHERE (?1 IS NULL OR {pos} > ?1 OR "
    "({pos} = ?1 AND attestation_id > ?2)) ORDER BY {pos} ASC, attestation_id ASC LIMIT ?3",
    kAttestedPosition, 1};
constexpr Feed kOrgMemberships{
    "SELECT *, {pos} AS _pos FROM federation_org_memberships WHERE (?1 IS NULL OR {pos} > ?1 OR "
    "({pos} = ?1 AND attestation_id > ?2)) ORDER BY {pos} ASC, attestation_id ASC LIMIT ?3",
    kAttestedPosition, 1};
// Serves both the plain and the signed partner record reads. SELECT * brings the signature columns
// along, and the plain decoder does not return them.
constexpr Feed kPartnerRecords{
    "SELECT *, {pos} AS _pos FROM federation_partner_records WHERE (?1 IS NULL OR {pos} > ?1 OR "
    "({pos} = ?1 AND attestation_id > ?2)) ORDER BY {pos} ASC, attestation_id ASC LIMIT ?3",
    kAttestedPosition, 1};
// The authority test keeps unsigned families out before decoding. The signed decoder requires
// authority_key_id, and one row that fails to decode would end the whole page.
constexpr Feed kFamilies{
    "SELECT *, {pos} AS _pos FROM federation_families WHERE (?1 IS NULL OR {pos} > ?1 OR ({pos} "
    "= ?1 AND family_key_id > ?2)) AND authority_key_id IS NOT NULL AND authority_key_id <> '' "
    "ORDER BY {pos} ASC, family_key_id ASC LIMIT ?3",
    kFoundedPosition, 1};
constexpr Feed kCommunities{
    "SELECT *, {pos} AS _pos FROM federation_communities WHERE (?1 IS NULL OR {pos} > ?1 OR "
    "({pos} = ?1 AND community_key_id > ?2)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY {pos} ASC, community_key_id ASC LIMIT ?3",
    kFoundedPosition, 1};
// The two-argument MAX in SQLite is NULL as soon as one argument is NULL, hence the inner
// COALESCE: a key never rewritten repeats its admission instant. Admitted at 10:00 and rewritten
// at 12:00 gives 12:00, so a consumer already past 10:00 is served the key again; with no rewrite
// the position stays 10:00.
constexpr Feed kKeyRecords{
    "SELECT *, {pos} AS _pos FROM federation_keys WHERE (?1 IS NULL OR {pos} > ?1 OR ({pos} = ?1 "
    "AND key_id > ?2)) ORDER BY {pos} ASC, key_id ASC LIMIT ?3",
    "MAX(COALESCE(admitted_at, scrub_timestamp), COALESCE(mutated_at, COALESCE(admitted_at, "
    "scrub_timestamp)))",
    1};
// One subject can have several proofs at the same position, so the row hash is the second key. It
// is compared only when position and subject both equal the cursor's.
constexpr Feed kLocationProofs{
    "SELECT *, {pos} AS _pos FROM federation_location_proofs WHERE (?1 IS NULL OR {pos} > ?1 OR "
    "({pos} = ?1 AND (subject_key_id > ?2 OR (subject_key_id = ?2 AND persist_row_hash > ?3)))) "
    "AND authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY {pos} ASC, "
    "subject_key_id ASC, persist_row_hash ASC LIMIT ?4",
    kAttestedPosition, 2};
// The three NOT NULL tests drop occurrences stored without their signed form. Unlike the authority
// test of the families, they let an empty text through.
constexpr Feed kIdentityOccurrences{
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding, attesting_key_id, signed_envelope, signature, {pos} AS _pos FROM "
    "federation_identity_occurrences WHERE (?1 IS NULL OR {pos} > ?1 OR ({pos} = ?1 AND "
    "(identity_key_id > ?2 OR (identity_key_id = ?2 AND occurrence_key_id > ?3)))) AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY {pos} ASC, identity_key_id ASC, occurrence_key_id ASC LIMIT ?4",
    kAttestedPosition, 2};
// The column order is binding: the destination decoder reads columns 0 to 12 by position.
constexpr Feed kTransportDestinations{
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance, epoch, "
    "retired_at, attesting_key_id, signed_envelope, signature, {pos} AS _pos FROM "
    "transport_destinations WHERE (?1 IS NULL OR {pos} > ?1 OR ({pos} = ?1 AND "
    "(occurrence_key_id > ?2 OR (occurrence_key_id = ?2 AND transport_kind > ?3)))) AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY {pos} ASC, occurrence_key_id ASC, transport_kind ASC LIMIT ?4",
    kAttestedPosition, 2};
// The fallback is revoked_at, not effective_at, so a revocation that takes effect later is still
// placed by when it was made.
constexpr Feed kOccurrenceRevocations{
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash, attesting_key_id, signed_envelope, signature, {pos} AS _pos FROM "
    "federation_identity_occurrence_revocations WHERE (?1 IS NULL OR {pos} > ?1 OR ({pos} = ?1 "
    "AND (identity_key_id > ?2 OR (identity_key_id = ?2 AND occurrence_key_id > ?3)))) AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY {pos} ASC, identity_key_id ASC, occurrence_key_id ASC LIMIT ?4",
    "COALESCE(admitted_at, revoked_at)", 2};
// The nested comparison is "greater than" over (family, member, effective_at): a later column
// counts only when all earlier ones are equal. Two widenings of one member in one family at the
// same position are told apart by effective_at.
constexpr Feed kFamilyWidenings{
    "SELECT *, {pos} AS _pos FROM federation_family_membership_widenings WHERE (?1 IS NULL OR "
    "{pos} > ?1 OR ({pos} = ?1 AND (family_key_id > ?2 OR (family_key_id = ?2 AND "
    "(member_key_id > ?3 OR (member_key_id = ?3 AND effective_at > ?4)))))) AND "
    "authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY {pos} ASC, family_key_id "
    "ASC, member_key_id ASC, effective_at ASC LIMIT ?5",
    "COALESCE(admitted_at, joined_at)", 3};
constexpr Feed kFamilyRevocations{
    "SELECT *, {pos} AS _pos FROM federation_family_membership_revocations WHERE (?1 IS NULL OR "
    "{pos} > ?1 OR ({pos} = ?1 AND (family_key_id > ?2 OR (family_key_id = ?2 AND "
    "(removed_identity_key_id > ?3 OR (removed_identity_key_id = ?3 AND effective_at > ?4)))))) "
    "AND authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY {pos} ASC, "
    "family_key_id ASC, removed_identity_key_id ASC, effective_at ASC LIMIT ?5",
    "COALESCE(admitted_at, removed_at)", 3};
constexpr Feed kCommunityWidenings{
    "SELECT *, {pos} AS _pos FROM federation_community_membership_widenings WHERE (?1 IS NULL OR "
    "{pos} > ?1 OR ({pos} = ?1 AND (community_key_id > ?2 OR (community_key_id = ?2 AND "
    "(member_key_id > ?3 OR (member_key_id = ?3 AND effective_at > ?4)))))) AND "
    "authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY {pos} ASC, "
    "community_key_id ASC, member_key_id ASC, effective_at ASC LIMIT ?5",
    "COALESCE(admitted_at, joined_at)", 3};
// The removed identity takes the member's place among the keys, and removed_at that of joined_at
// in the position; otherwise the layout is that of the community widenings.
constexpr Feed kCommunityRevocations{
    "SELECT *, {pos} AS _pos FROM federation_community_membership_revocations WHERE (?1 IS NULL "
    "OR {pos} > ?1 OR ({pos} = ?1 AND (community_key_id > ?2 OR (community_key_id = ?2 AND "
    "(removed_identity_key_id > ?3 OR (removed_identity_key_id = ?3 AND effective_at > ?4)))))) "
    "AND authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY {pos} ASC, "
    "community_key_id ASC, removed_identity_key_id ASC, effective_at ASC LIMIT ?5",
    "COALESCE(admitted_at, removed_at)", 3};

// The statement text: the template with the position expression (a constant of this file, never
// outside input) in every "{pos}".
std::string feed_sql(const Feed& feed) {
  constexpr std::string_view kSlot = "{pos}";
  std::string sql;
  std::string_view rest = feed.template_text;
  // Only the unread rest of the template is searched, so inserted text is never scanned again.
  // From "{pos} > ?1 OR ({pos} = ?1" the first pass emits the expression and leaves " > ?1 OR
  // ({pos} = ?1".
  for (std::size_t at = rest.find(kSlot); at != std::string_view::npos; at = rest.find(kSlot)) {
    sql += rest.substr(0, at);
    sql += feed.position;
    rest.remove_prefix(at + kSlot.size());
  }
  // Keeps the tail after the last slot, which holds the key ordering and the LIMIT.
  sql += rest;
  return sql;
}

// The same rows from a cursor, in a form the planner can seek with. "?1 IS NULL OR {pos} > ?1
// OR ({pos} = ?1 AND key > ?2)" hides the position's index behind a disjunction, so every page
// scanned the feed from its first row (a whole feed cost pages x rows); with ?1 bound, "{pos} >=
// ?1 AND ({pos} > ?1 OR ...)" admits exactly the same rows and starts at the cursor's position.
std::string seekable_from_cursor(std::string sql) {
  constexpr std::string_view kOpen = "(?1 IS NULL OR ";
  const std::size_t at = sql.find(kOpen);
  // Text without the expected opening still pages correctly in its original form, only without the
  // seek.
  if (at == std::string::npos) return sql;
  const std::size_t pos_at = at + kOpen.size();
  const std::size_t pos_end = sql.find(" > ?1 OR ", pos_at);
  if (pos_end == std::string::npos) return sql;
  const std::string position = sql.substr(pos_at, pos_end - pos_at);
  // The opening parenthesis removed with kOpen is put back after AND, so the closing ones still
  // balance. For a position P, "(?1 IS NULL OR P > ?1 OR (P = ?1 AND k > ?2))" becomes "P >= ?1
  // AND (P > ?1 OR (P = ?1 AND k > ?2))".
  return sql.substr(0, at) + position + " >= ?1 AND (" + sql.substr(pos_at);
}

// The cursor's id split into `count` key values at line feeds; the last value keeps any further
// line feeds and missing values are empty.
std::vector<std::string> cursor_keys(std::string_view id, int count) {
  std::vector<std::string> keys;
  for (int k = 0; k < count; ++k) {
    // With count 2, "a\nb\nc" gives "a" and "b\nc"; with count 1 an id is taken whole.
    if (k == count - 1) {
      keys.emplace_back(id);
      break;
    }
    const std::size_t feed = id.find('\n');
    keys.emplace_back(id.substr(0, feed));
    // When no line feed is left the rest becomes empty, so "fam" with count 3 gives "fam", "", "".
    // Empty text sorts before any other text, so missing parts exclude no row that has a value
    // there.
    id = feed == std::string_view::npos ? std::string_view() : id.substr(feed + 1);
  }
  return keys;
}

// Catches the parse error only; anything else thrown here ends the page.
base::Instant position_instant(std::string_view text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

// Caps the room reserved up front, not the page: a limit of 50 reserves 50, while a limit of a
// million reserves 10,000 and the vector grows from there if the rows exist.
constexpr std::uint32_t kMostReserved = 10'000;

// One page: binds the cursor (all NULL without one) and the limit, then decodes every row with
// decode(row, position text) in row order; the position is a view into the row, good until the
// next step. The first row that fails ends the page with its error.
template <typename Element, typename Decode>
std::vector<Element> page(Connection& connection, const Feed& feed, const FeedCursor& since,
                          std::uint32_t limit, Decode&& decode) {
  // The rewritten form is used only with a cursor. With ?1 NULL, "position >= ?1" would be NULL
  // for each row and the first page would come back empty. Both forms keep the same parameter
  // numbers, so the binding below fits either.
  Statement statement = prepare_with_parameters(
      connection, since ? seekable_from_cursor(feed_sql(feed)) : feed_sql(feed), feed.keys + 2);
  if (since) {
    // The comparison is between texts, so the instant must be written in the stored form to sort
    // correctly against the column.
    statement.bind(1, stored_instant_text(since->first));
    const std::vector<std::string> keys = cursor_keys(since->second, feed.keys);
    // Keys are bound exactly as the cursor spells them. An effective_at among them gets no
    // conversion, so it must already be in its stored form.
    for (int k = 0; k < feed.keys; ++k) statement.bind(k + 2, keys[k]);
  } else {
    // A NULL ?1 makes the filter's first alternative true, so the NULL keys have no influence and
    // the page starts at the first row.
    for (int index = 1; index <= feed.keys + 1; ++index) statement.bind(index, std::nullopt);
  }
  // Widened to 64 bits so that even the largest limit stays positive; SQLite reads a negative
  // LIMIT as no limit. Zero yields an empty page.
  statement.bind(feed.keys + 2, static_cast<std::int64_t>(limit));

  // A full page is the common case of a paging pass: room for it up front spares the moves of
  // every element at each growth. Capacity not filled stays untouched address space.
  std::vector<Element> elements;
  elements.reserve(std::min<std::uint32_t>(limit, kMostReserved));
  int position_column = -1;  // found on the first row; the same for every row of the run
  while (statement.step()) {
    const RowReader reader(statement);
    // Looked up by name because its index differs between feeds: under SELECT * it follows however
    // many columns the table has.
    if (position_column < 0) position_column = reader.index_of("_pos");
    elements.push_back(decode(statement, reader.text_view_at(position_column)));
  }
  return elements;
}

// A feed whose element is a served record {record, admitted_at}.
template <typename Served, typename Record>
std::vector<Served> served_page(Connection& connection, const Feed& feed, const FeedCursor& since,
                                std::uint32_t limit, Record (*decode)(const Statement&)) {
  // The caller names only Served; Record is deduced from the decoder's return type. Served must
  // list the record first and the instant second, as the braces fill it in that order.
  return page<Served>(connection, feed, since, limit,
                      [decode](const Statement& row, std::string_view position) {
                        return Served{decode(row), position_instant(position)};
                      });
}

}  // namespace

// The position tries promoted_at before asserted_at. An attestation asserted at 09:00 and promoted
// at 11:00 without an admission instant is placed at 11:00, so a consumer whose cursor stands at
// 10:00 still receives it.
std::vector<records::ServedAttestation> select_attestations_since(Connection& connection,
                                                                  const FeedCursor& since,
                                                                  std::uint32_t limit) {
  return served_page<records::ServedAttestation>(connection, kAttestations, since, limit,
                                                 decode_attestation_row);
}

std::vector<records::ServedOrganization> select_organizations_since(Connection& connection,
                                                                    const FeedCursor& since,
                                                                    std::uint32_t limit) {
  return served_page<records::ServedOrganization>(connection, kOrganizations, since, limit,
                                                  decode_organization_row);
}

std::vector<records::ServedOrgMembership> select_org_memberships_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit) {
  return served_page<records::ServedOrgMembership>(connection, kOrgMemberships, since, limit,
                                                   decode_org_membership_row);
}

std::vector<records::ServedPartnerRecord> select_partner_records_since(Connection& connection,
                                                                       const FeedCursor& since,
                                                                       std::uint32_t limit) {
  return served_page<records::ServedPartnerRecord>(connection, kPartnerRecords, since, limit,
                                                   decode_partner_record_row);
}

// Walks the same rows in the same order as the plain read, so a cursor from one is valid for the
// other. It can fail on a row the plain read accepts, since it also decodes the signatures and the
// threshold.
std::vector<records::ServedSignedPartnerRecord> select_signed_partner_records_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit) {
  return served_page<records::ServedSignedPartnerRecord>(connection, kPartnerRecords, since, limit,
                                                         decode_signed_partner_record_row);
}

std::vector<records::ServedFamily> select_signed_families_since(Connection& connection,
                                                                const FeedCursor& since,
                                                                std::uint32_t limit) {
  return served_page<records::ServedFamily>(connection, kFamilies, since, limit,
                                            decode_signed_family_row);
}

std::vector<records::ServedCommunity> select_signed_communities_since(Connection& connection,
                                                                      const FeedCursor& since,
                                                                      std::uint32_t limit) {
  return served_page<records::ServedCommunity>(connection, kCommunities, since, limit,
                                               decode_signed_community_row);
}

// Calls page() directly because served_page() would turn the position into an instant. The text is
// copied into the element, as the view it comes from ends with the next step.
std::vector<KeyRecordFeedElement> select_signed_key_records_since(Connection& connection,
                                                                  const FeedCursor& since,
                                                                  std::uint32_t limit) {
  return page<KeyRecordFeedElement>(
      connection, kKeyRecords, since, limit, [](const Statement& row, std::string_view position) {
        return KeyRecordFeedElement{decode_key_record_row(row), std::string(position)};
      });
}

std::vector<records::ServedLocationProof> select_signed_location_proofs_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit) {
  return served_page<records::ServedLocationProof>(connection, kLocationProofs, since, limit,
                                                   decode_signed_location_proof_row);
}

std::vector<records::ServedIdentityOccurrence> select_signed_identity_occurrences_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit) {
  return served_page<records::ServedIdentityOccurrence>(
      connection, kIdentityOccurrences, since, limit, decode_signed_identity_occurrence_row);
}

// retired_at is returned but not filtered on, so a consumer learns of a retirement from the record
// itself.
std::vector<records::ServedTransportDestination> select_signed_transport_destinations_since(
    Connection& connection, const FeedCursor& since, std::uint32_t limit) {
  return served_page<records::ServedTransportDestination>(
      connection, kTransportDestinations, since, limit, decode_signed_transport_destination_row);
}

std::vector<records::ServedIdentityOccurrenceRevocation>
select_signed_identity_occurrence_revocations_since(Connection& connection, const FeedCursor& since,
                                                    std::uint32_t limit) {
  return served_page<records::ServedIdentityOccurrenceRevocation>(
      connection, kOccurrenceRevocations, since, limit,
      decode_signed_identity_occurrence_revocation_row);
}

std::vector<records::ServedFamilyMembershipWidening>
select_signed_family_membership_widenings_since(Connection& connection, const FeedCursor& since,
                                                std::uint32_t limit) {
  return served_page<records::ServedFamilyMembershipWidening>(
      connection, kFamilyWidenings, since, limit, decode_signed_family_membership_widening_row);
}

// The cursor id holds three parts, "family\nremoved identity\neffective_at", in the order the
// template compares them.
std::vector<records::ServedFamilyMembershipRevocation>
select_signed_family_membership_revocations_since(Connection& connection, const FeedCursor& since,
                                                  std::uint32_t limit) {
  return served_page<records::ServedFamilyMembershipRevocation>(
      connection, kFamilyRevocations, since, limit, decode_signed_family_membership_revocation_row);
}

std::vector<records::ServedCommunityMembershipWidening>
select_signed_community_membership_widenings_since(Connection& connection, const FeedCursor& since,
                                                   std::uint32_t limit) {
  return served_page<records::ServedCommunityMembershipWidening>(
      connection, kCommunityWidenings, since, limit,
      decode_signed_community_membership_widening_row);
}

std::vector<records::ServedCommunityMembershipRevocation>
select_signed_community_membership_revocations_since(Connection& connection,
                                                     const FeedCursor& since, std::uint32_t limit) {
  return served_page<records::ServedCommunityMembershipRevocation>(
      connection, kCommunityRevocations, since, limit,
      decode_signed_community_membership_revocation_row);
}

}  // namespace fenra::store::sqlite
