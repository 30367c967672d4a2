// PostgresDirectory: the membership planes of families and communities (widenings,
// revocations and community listings). Their whole-history reads for one group, the roster
// signer reads that tell the roster folds who signed each change, and the signed feeds that
// serve the rows carrying an authority page by page. The tables are append-only: one member may
// have several rows in one group, told apart by effective_at.
//
// Every operation takes one pooled client, runs its statements on it outside any transaction and
// decodes every row or fails as a whole at the first row that does not decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/feed_paging.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

// ---- Statements --------------------------------------------------------------------------------
// Text ids order, and cursors compare, in byte order (COLLATE "C") whatever the database's
// collation, as the SQLite and memory stores order them.

constexpr std::string_view kFamilyRevocationsFor =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, "
    "witness_set, persist_row_hash FROM fenralens.federation_family_membership_revocations WHERE "
    "family_key_id = $1 ORDER BY removed_identity_key_id COLLATE \"C\" ASC";
// Its output has the family statement's shape except for the group column, because one template
// decodes the revocations of both planes. Columns are looked up by name, so a column the decoder
// reads must stay in this select list, while its position there is free.
constexpr std::string_view kCommunityRevocationsFor =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, "
    "witness_set, persist_row_hash FROM fenralens.federation_community_membership_revocations "
    "WHERE community_key_id = $1 ORDER BY removed_identity_key_id COLLATE \"C\" ASC";
// The second sort key puts the several widenings of one member side by side, earliest effective
// first. If member a was widened at 10:00 and again at 12:00 and member b once at 09:00, the rows
// come as a 10:00, a 12:00, b 09:00. In byte order an upper-case Z sorts before a lower-case a.
constexpr std::string_view kFamilyWideningsFor =
    "SELECT family_key_id, member_key_id, joined_at, effective_at, role, persist_row_hash FROM "
    "fenralens.federation_family_membership_widenings WHERE family_key_id = $1 ORDER BY "
    "member_key_id COLLATE \"C\" ASC, effective_at ASC";
// Keep this in step with the family statement: both results go through decode_widening, which
// allows for a difference only in the group column. A community without widenings gives no rows,
// which the read turns into an empty list.
constexpr std::string_view kCommunityWideningsFor =
    "SELECT community_key_id, member_key_id, joined_at, effective_at, role, persist_row_hash "
    "FROM fenralens.federation_community_membership_widenings WHERE community_key_id = $1 ORDER "
    "BY member_key_id COLLATE \"C\" ASC, effective_at ASC";
// A community's listings by member key id in byte order (whatever the database's collation),
// then effective_at.
constexpr std::string_view kCommunityListingsFor =
    "SELECT community_key_id, member_key_id, effective_at, listed, persist_row_hash FROM "
    "fenralens.federation_community_membership_listings WHERE community_key_id = $1 ORDER BY "
    "member_key_id COLLATE \"C\" ASC, effective_at ASC";

// The three statements of one roster signer read.
struct RosterSignerStatements {
  std::string_view operation;  // also the statement failure's prefix
  // Used only to word the refusal for an unknown group. The statements spell the column out
  // themselves, so a change here does not change what is queried.
  std::string_view group_column;
  // Runs first and doubles as the existence test: no row means the group is unknown, while a row
  // with a NULL authority is a known group that has none recorded.
  std::string_view authority;
  // Has to yield member_key_id, effective_at, authority_key_id and cosignatures under these names,
  // since the signer decoder finds them by name. With no ORDER BY, the order of the signers is not
  // defined; match them by member and effective_at, not by position.
  std::string_view widenings;
  // Has to yield the same column names as the widenings, although its table calls the member
  // removed_identity_key_id.
  std::string_view revocations;
};

// The alias AS member_key_id in the revocations text is what lets one row decoder serve both
// lists; without it the result has no column of that name. Neither list filters on the authority,
// so rows without one are returned here, unlike in the signed feeds.
constexpr RosterSignerStatements kFamilyRosterSigners = {
    "family_roster_signers",
    "family_key_id",
    "SELECT authority_key_id FROM fenralens.federation_families WHERE family_key_id = $1",
    "SELECT member_key_id, effective_at, authority_key_id, cosignatures FROM "
    "fenralens.federation_family_membership_widenings WHERE family_key_id = $1",
    "SELECT removed_identity_key_id AS member_key_id, effective_at, authority_key_id, "
    "cosignatures FROM fenralens.federation_family_membership_revocations WHERE family_key_id = "
    "$1",
};
// The initialisers bind by position and share one type, so swapping two of them still compiles.
// Exchanging the last two, for example, would report the signers of widenings as signers of
// revocations.
constexpr RosterSignerStatements kCommunityRosterSigners = {
    "community_roster_signers",
    "community_key_id",
    "SELECT authority_key_id FROM fenralens.federation_communities WHERE community_key_id = $1",
    "SELECT member_key_id, effective_at, authority_key_id, cosignatures FROM "
    "fenralens.federation_community_membership_widenings WHERE community_key_id = $1",
    "SELECT removed_identity_key_id AS member_key_id, effective_at, authority_key_id, "
    "cosignatures FROM fenralens.federation_community_membership_revocations WHERE "
    "community_key_id = $1",
};

// The signed membership feeds: position, then three key columns, strictly after the cursor.
constexpr std::string_view kSignedFamilyRevocationsSince =
    "SELECT * FROM fenralens.federation_family_membership_revocations WHERE ($1::timestamptz IS "
    "NULL OR (admitted_at, family_key_id COLLATE \"C\", removed_identity_key_id COLLATE \"C\", "
    "effective_at) > ($1, $2, $3, $4::timestamptz)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY admitted_at ASC, family_key_id COLLATE \"C\" ASC, "
    "removed_identity_key_id COLLATE \"C\" ASC, effective_at ASC LIMIT $5";
// A NULL $1 makes the cursor test true, so the page starts at the oldest position. Otherwise the
// row comparison goes column by column: after the cursor (10:00, f1, m1, 08:00), the row (10:00,
// f1, m2, 07:00) is served because m2 > m1 decides before effective_at is looked at, while the
// cursor's own row is not served again.
constexpr std::string_view kSignedFamilyWideningsSince =
    "SELECT * FROM fenralens.federation_family_membership_widenings WHERE ($1::timestamptz IS NULL "
    "OR (admitted_at, family_key_id COLLATE \"C\", member_key_id COLLATE \"C\", effective_at) > "
    "($1, $2, $3, $4::timestamptz)) AND authority_key_id IS NOT NULL AND authority_key_id <> '' "
    "ORDER BY admitted_at ASC, family_key_id COLLATE \"C\" ASC, member_key_id COLLATE \"C\" ASC, "
    "effective_at ASC LIMIT $5";
// The row comparison and the ORDER BY must name the same columns in the same order and collation.
// If they differed, the last row of a page would no longer mark the point up to which rows were
// served, and the next page could skip or repeat some.
constexpr std::string_view kSignedCommunityRevocationsSince =
    "SELECT * FROM fenralens.federation_community_membership_revocations WHERE ($1::timestamptz IS "
    "NULL OR (admitted_at, community_key_id COLLATE \"C\", removed_identity_key_id COLLATE \"C\", "
    "effective_at) > ($1, $2, $3, $4::timestamptz)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY admitted_at ASC, community_key_id COLLATE \"C\" ASC, "
    "removed_identity_key_id COLLATE \"C\" ASC, effective_at ASC LIMIT $5";
// Closing the key with effective_at separates two widenings of one member in one community that
// share an admitted_at. Without it they would compare equal, and a page that ended on the first
// would make the strict comparison drop the second.
constexpr std::string_view kSignedCommunityWideningsSince =
    "SELECT * FROM fenralens.federation_community_membership_widenings WHERE ($1::timestamptz IS "
    "NULL OR (admitted_at, community_key_id COLLATE \"C\", member_key_id COLLATE \"C\", "
    "effective_at) > ($1, $2, $3, $4::timestamptz)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY admitted_at ASC, community_key_id COLLATE \"C\" ASC, "
    "member_key_id COLLATE \"C\" ASC, effective_at ASC LIMIT $5";
// The authority test is applied before LIMIT, so unsigned rows take no places in a page: with a
// limit of 2 and an unsigned row between two signed ones, both signed rows are returned. SELECT *
// also brings in admitted_at and the signature columns, which the plain listing statement leaves
// out.
constexpr std::string_view kSignedCommunityListingsSince =
    "SELECT * FROM fenralens.federation_community_membership_listings WHERE ($1::timestamptz IS "
    "NULL OR (admitted_at, community_key_id COLLATE \"C\", member_key_id COLLATE \"C\", "
    "effective_at) > ($1, $2, $3, $4::timestamptz)) AND authority_key_id IS NOT NULL AND "
    "authority_key_id <> '' ORDER BY admitted_at ASC, community_key_id COLLATE \"C\" ASC, "
    "member_key_id COLLATE \"C\" ASC, effective_at ASC LIMIT $5";

// ---- Row decoders ------------------------------------------------------------------------------

// The widening records of both planes share their shape but for the group key's member;
// `group_key` points at it.
template <typename Widening>
Widening decode_widening(const PgResult& r, int row, std::string_view group_column,
                         std::string Widening::*group_key) {
  // Reads only the columns of the record itself, so it works on the narrow listing statements and
  // on the SELECT * of the feeds alike. A column added here must be added to both whole-history
  // widening statements too.
  Widening widening;
  // The pointer to member sends the text to family_key_id or community_key_id; the caller has to
  // pass the column name and the pointer of the same plane, as the two wrappers below do.
  widening.*group_key = read_column(r, row, group_column, &PgResult::text);
  widening.member_key_id = read_column(r, row, "member_key_id", &PgResult::text);
  widening.joined_at = read_column(r, row, "joined_at", &PgResult::instant);
  widening.effective_at = read_column(r, row, "effective_at", &PgResult::instant);
  // The role is optional: a widening without one still decodes.
  widening.role = read_column(r, row, "role", &PgResult::opt_text);
  widening.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return widening;
}

// Serves the whole-history listing and the signed feed, so a widening reads the same through both.
records::FamilyMembershipWidening decode_family_widening(const PgResult& r, int row) {
  return decode_widening(r, row, "family_key_id",
                         &records::FamilyMembershipWidening::family_key_id);
}
// Shared in the same way by the community listing and the community feed.
records::CommunityMembershipWidening decode_community_widening(const PgResult& r, int row) {
  return decode_widening(r, row, "community_key_id",
                         &records::CommunityMembershipWidening::community_key_id);
}

// Turns a widening or a revocation row into the same signer record; the alias in the revocation
// statements makes the two look alike. The member and effective_at together tell which change the
// signer belongs to.
records::RosterSigner decode_roster_signer_row(const PgResult& r, int row) {
  records::RosterSigner signer;
  signer.member_key_id = read_column(r, row, "member_key_id", &PgResult::text);
  signer.effective_at = read_column(r, row, "effective_at", &PgResult::instant);
  // Optional because the roster statements do not exclude unsigned rows; the feed decoders read
  // the same column as required text.
  signer.authority_key_id = read_column(r, row, "authority_key_id", &PgResult::opt_text);
  // Only the key ids of the cosigners are kept, in the column's order and with any repeats; the
  // rest of a cosignature is dropped. A reader of this result learns who cosigned but cannot check
  // the signatures from it.
  for (const records::RosterCosignature& cosignature : cosignatures_column(r, row)) {
    signer.cosigner_key_ids.push_back(cosignature.authority_key_id);
  }
  return signer;
}

// The signature columns every signed membership row carries; the feed selects only rows whose
// authority is present, so it and the classical signature are required.
template <typename Signed>
void decode_signature_columns(const PgResult& r, int row, Signed& signed_row) {
  // Works on any signed record that has these three members, so the families of revocations,
  // widenings and listings need no base type in common. Cosignatures are left to the callers,
  // because the served listing does not read any.
  signed_row.authority_key_id = read_column(r, row, "authority_key_id", &PgResult::text);
  signed_row.scrub_signature_classical =
      read_column(r, row, "scrub_signature_classical", &PgResult::text);
  // The second signature may be missing on a row that is otherwise signed, so its absence must not
  // fail the page.
  signed_row.scrub_signature_pqc = read_column(r, row, "scrub_signature_pqc", &PgResult::opt_text);
}

// Builds the served record from the feed's SELECT * row: the serve position, the signature
// columns, and then the plain revocation.
records::ServedFamilyMembershipRevocation decode_served_family_revocation(const PgResult& r,
                                                                          int row) {
  records::ServedFamilyMembershipRevocation served;
  // Forms the leading part of the feed's sort key, so a reader needs it to continue after this
  // row.
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  decode_signature_columns(r, row, served.revocation);
  served.revocation.cosignatures = cosignatures_column(r, row);
  // The same decoder as in the whole-history listing, so the signed copy cannot differ from the
  // listed one in how a column is read.
  served.revocation.family_membership_revocation =
      decode_pg_family_membership_revocation_row(r, row);
  return served;
}
// Mirrors the family decoder. Since a failure on one row fails the whole page, a reader gets
// either the full page or an error, not a page with a gap.
records::ServedCommunityMembershipRevocation decode_served_community_revocation(const PgResult& r,
                                                                                int row) {
  records::ServedCommunityMembershipRevocation served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  decode_signature_columns(r, row, served.revocation);
  served.revocation.cosignatures = cosignatures_column(r, row);
  served.revocation.community_membership_revocation =
      decode_pg_community_membership_revocation_row(r, row);
  return served;
}
// Uses decode_family_widening for the inner record, so a change to the widening's columns reaches
// the feed without an edit here.
records::ServedFamilyMembershipWidening decode_served_family_widening(const PgResult& r, int row) {
  records::ServedFamilyMembershipWidening served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  decode_signature_columns(r, row, served.widening);
  served.widening.cosignatures = cosignatures_column(r, row);
  served.widening.family_membership_widening = decode_family_widening(r, row);
  return served;
}
// The community counterpart: only the inner decoder and the record types differ from the family
// one.
records::ServedCommunityMembershipWidening decode_served_community_widening(const PgResult& r,
                                                                            int row) {
  records::ServedCommunityMembershipWidening served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  decode_signature_columns(r, row, served.widening);
  served.widening.cosignatures = cosignatures_column(r, row);
  served.widening.community_membership_widening = decode_community_widening(r, row);
  return served;
}
// Unlike the other served decoders it reads no cosignatures; a listing is served with its
// authority's signatures alone.
records::ServedCommunityMembershipListing decode_served_community_listing(const PgResult& r,
                                                                          int row) {
  records::ServedCommunityMembershipListing served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  decode_signature_columns(r, row, served.listing);
  served.listing.community_membership_listing = decode_pg_community_membership_listing_row(r, row);
  return served;
}

// ---- Shared steps ------------------------------------------------------------------------------

template <typename Decode>
auto group_listing(const PostgresBackend& backend, std::string_view label, std::string_view sql,
                   std::string_view group_key_id, Decode decode) {
  // The client is a local, so it is held until the rows have been decoded and is given up on
  // return as well as when a statement or a row throws.
  PgPool::Client client = take_client(backend);
  // The label is the public operation's name and tells a failed statement apart from the others.
  // The group key travels as the bound $1 and is not pasted into the text.
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, {group_key_id}); });
  // Collects in statement order; no sorting or removal of repeats happens here, so the ORDER BY of
  // the statement is the order the caller sees.
  return collect_rows(result, decode);
}

// Reads the group's own authority first and then the signers of its widenings and revocations. An
// unknown group is refused, whereas the whole-history reads answer with an empty list.
records::RosterSigners roster_signers(const PostgresBackend& backend,
                                      const RosterSignerStatements& statements,
                                      std::string_view group_key_id) {
  PgPool::Client client = take_client(backend);
  // The three statements share one label, so a failure names the operation but not which of them
  // failed.
  auto run = [&](std::string_view sql) {
    return run_labelled(statements.operation, [&] { return client->exec(sql, {group_key_id}); });
  };
  const PgResult group = run(statements.authority);
  // Without this test a mistyped key would look like a real group that has no signers.
  if (group.rows() == 0) {
    throw federation::rules::names_unknown_group(statements.operation, statements.group_column,
                                                 group_key_id);
  }
  records::RosterSigners signers;
  // Row 0 is there after the check above. The value may still be empty, for a group row stored
  // without an authority.
  signers.record_authority_key_id = read_column(group, 0, "authority_key_id", &PgResult::opt_text);
  // The temporary result of run lives until the end of the full expression, so collect_rows can
  // read it without a named copy.
  signers.widening_signers = collect_rows(run(statements.widenings), decode_roster_signer_row);
  signers.revocation_signers = collect_rows(run(statements.revocations), decode_roster_signer_row);
  return signers;
}

}  // namespace

// The revocations of both planes share their shape but for the group key's member; the witness
// list is read before any other column.
template <typename Revocation>
Revocation decode_pg_membership_revocation(const PgResult& r, int row,
                                           std::string_view group_column,
                                           std::string Revocation::*group_key) {
  // Stays outside the unnamed namespace along with the wrappers below, and the served decoders
  // above already call those wrappers. Their declarations therefore have to come from an included
  // header, and their signatures must be kept in step with it.
  Revocation revocation;
  // The order of reads decides which error is reported: if both the witness list and removed_at
  // are unreadable, the failure is the witness list's.
  revocation.witness_set = witness_set_column(r, row);
  revocation.*group_key = read_column(r, row, group_column, &PgResult::text);
  revocation.removed_identity_key_id =
      read_column(r, row, "removed_identity_key_id", &PgResult::text);
  // Both instants are required and are kept apart; the feeds sort on effective_at, not on
  // removed_at.
  revocation.removed_at = read_column(r, row, "removed_at", &PgResult::instant);
  revocation.effective_at = read_column(r, row, "effective_at", &PgResult::instant);
  // A revocation may come without a reason.
  revocation.reason = read_column(r, row, "reason", &PgResult::opt_text);
  revocation.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return revocation;
}

// Binds the template to the family plane; both the listing and the served decoder come through
// here.
records::FamilyMembershipRevocation decode_pg_family_membership_revocation_row(const PgResult& r,
                                                                               int row) {
  return decode_pg_membership_revocation(r, row, "family_key_id",
                                         &records::FamilyMembershipRevocation::family_key_id);
}

// The column name and the member pointer must be changed together, since the compiler cannot see
// that they belong to the same plane.
records::CommunityMembershipRevocation decode_pg_community_membership_revocation_row(
    const PgResult& r, int row) {
  return decode_pg_membership_revocation(
      r, row, "community_key_id", &records::CommunityMembershipRevocation::community_key_id);
}

// Not built on the revocation template, because a listing has neither a witness list nor a removal
// date.
records::CommunityMembershipListing decode_pg_community_membership_listing_row(const PgResult& r,
                                                                               int row) {
  records::CommunityMembershipListing listing;
  listing.community_key_id = read_column(r, row, "community_key_id", &PgResult::text);
  listing.member_key_id = read_column(r, row, "member_key_id", &PgResult::text);
  listing.effective_at = read_column(r, row, "effective_at", &PgResult::instant);
  // Handed on as optional text, without being interpreted or checked here.
  listing.listed = read_column(r, row, "listed", &PgResult::opt_text);
  listing.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return listing;
}


// ---- Whole-history reads -----------------------------------------------------------------------

std::vector<records::FamilyMembershipRevocation>
PostgresDirectory::list_family_membership_revocations_for(std::string_view family_key_id) const {
  // Returns the full history without paging. An unknown family and a family without revocations
  // both give an empty vector.
  return group_listing(*backend_, "list_family_membership_revocations_for", kFamilyRevocationsFor,
                       family_key_id, decode_pg_family_membership_revocation_row);
}

std::vector<records::FamilyMembershipWidening>
PostgresDirectory::list_family_membership_widenings_for(std::string_view family_key_id) const {
  // Returns superseded widenings next to the latest one; picking the row that counts at a given
  // time is left to the caller.
  return group_listing(*backend_, "list_family_membership_widenings_for", kFamilyWideningsFor,
                       family_key_id, decode_family_widening);
}

std::vector<records::CommunityMembershipRevocation>
PostgresDirectory::list_community_membership_revocations_for(
    std::string_view community_key_id) const {
  // The decoder has to match the statement's table: the community one asks for community_key_id,
  // which the family rows do not have.
  return group_listing(*backend_, "list_community_membership_revocations_for",
                       kCommunityRevocationsFor, community_key_id, decode_pg_community_membership_revocation_row);
}

std::vector<records::CommunityMembershipWidening>
PostgresDirectory::list_community_membership_widenings_for(
    std::string_view community_key_id) const {
  // Reads widenings only. A member revoked later still appears, so the current roster needs the
  // revocations as well.
  return group_listing(*backend_, "list_community_membership_widenings_for", kCommunityWideningsFor,
                       community_key_id, decode_community_widening);
}

std::vector<records::CommunityMembershipListing>
PostgresDirectory::list_community_membership_listings_for(std::string_view community_key_id) const {
  // A member can appear several times, ordered by effective_at, so the last entry of a member's
  // run is the one with the latest effective_at.
  return group_listing(*backend_, "list_community_membership_listings_for", kCommunityListingsFor,
                       community_key_id, decode_pg_community_membership_listing_row);
}

// ---- Roster signers ----------------------------------------------------------------------------

// The three statements run one after another on one client without a transaction: a row
// admitted between them can show in one list and not in the other.
records::RosterSigners PostgresDirectory::family_roster_signers(
    std::string_view family_key_id) const {
  // Signers refer to the same rows as the two family listings above, but those are separate reads
  // and may see a different state of the tables.
  return roster_signers(*backend_, kFamilyRosterSigners, family_key_id);
}

records::RosterSigners PostgresDirectory::community_roster_signers(
    std::string_view community_key_id) const {
  // Throws for an unknown community, so an empty signer list means that the community exists and
  // has no such changes.
  return roster_signers(*backend_, kCommunityRosterSigners, community_key_id);
}

// ---- Signed membership feeds -------------------------------------------------------------------

std::vector<records::ServedFamilyMembershipRevocation>
PostgresDirectory::list_signed_family_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The statement's $1 to $4 take the cursor and $5 the limit, so a statement given to this helper
  // needs the same five parameters in the same order.
  return three_part_feed(*backend_, "list_signed_family_membership_revocations_since",
                         kSignedFamilyRevocationsSince, since, limit,
                         decode_served_family_revocation);
}

std::vector<records::ServedFamilyMembershipWidening>
PostgresDirectory::list_signed_family_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // To go on, a reader passes the position of the last row it received; passing an earlier one
  // only serves rows again.
  return three_part_feed(*backend_, "list_signed_family_membership_widenings_since",
                         kSignedFamilyWideningsSince, since, limit, decode_served_family_widening);
}

std::vector<records::ServedCommunityMembershipRevocation>
PostgresDirectory::list_signed_community_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The second text key of this cursor is the removed identity, not a member column as in the
  // widenings feed, so positions of the two feeds are not interchangeable.
  return three_part_feed(*backend_, "list_signed_community_membership_revocations_since",
                         kSignedCommunityRevocationsSince, since, limit,
                         decode_served_community_revocation);
}

std::vector<records::ServedCommunityMembershipWidening>
PostgresDirectory::list_signed_community_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // Pages by admitted_at, not by effective_at, so a widening admitted late with an old effective
  // date still comes after the rows admitted before it.
  return three_part_feed(*backend_, "list_signed_community_membership_widenings_since",
                         kSignedCommunityWideningsSince, since, limit,
                         decode_served_community_widening);
}

std::vector<records::ServedCommunityMembershipListing>
PostgresDirectory::list_signed_community_membership_listings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // Leaves out unsigned listings, which list_community_membership_listings_for does return; the
  // two can differ in length for one community.
  return three_part_feed(*backend_, "list_signed_community_membership_listings_since",
                         kSignedCommunityListingsSince, since, limit,
                         decode_served_community_listing);
}

}  // namespace fenra::store::postgres
