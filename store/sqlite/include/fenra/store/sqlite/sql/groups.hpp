#pragma once

// The SQLite statements of the group plane: families and communities (their current rows), the
// membership widenings, listings and revocations recorded against them, and the two group
// writes that start a row (the trusted-local family insert and the community insert of the
// settle procedure). The helpers the statement areas share (stored instant text, next serve
// position, parameter-count check) live in common.hpp, included here for the areas that still
// reach them through this header.
//
// Every function takes the connection it runs on and binds every value as a parameter; none
// keeps the connection or opens a transaction of its own. Reads run on a reader or on the
// writer; the writes must run on the writer under its mutex. Failures are thrown as the SQLite
// layer's errors (SqliteError, RowError); the directory operation prefixes them with its name.
// A listing decodes every row or fails as a whole at the first row that does not decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

// ---- Row decoders (columns read by name) ----

// family_key_id, family_name, members (JSON array), founded_at (read as now when it does not
// parse), consensus_protocol, consensus_protocol_entrenched, dissolved_at (must parse when set),
// prev_head_digest, charter_digest, persist_row_hash.
records::Family decode_family_row(const Statement& row);
// community_key_id, community_name, members, founded_at (now when it does not parse),
// consensus_protocol, policy_blob (JSON or NULL), prev_head_digest, charter_digest,
// persist_row_hash.
records::Community decode_community_row(const Statement& row);
// A whole federation_communities row: the community, authority_key_id and
// scrub_signature_classical (required text), scrub_signature_pqc, supersede_proof (NULL: none),
// cosignatures and lineage (JSON arrays).
records::SignedCommunity decode_signed_community_row(const Statement& row);

// ---- Family and community reads ----

std::optional<records::Family> select_family(Connection& connection,
                                             std::string_view family_key_id);
std::optional<records::Community> select_community(Connection& connection,
                                                   std::string_view community_key_id);
// Only a row whose authority_key_id is neither NULL nor empty.
std::optional<records::SignedCommunity> select_signed_community(Connection& connection,
                                                                std::string_view community_key_id);
// Groups that name the member in their stored roster or in one of their widening rows, each
// once, by ascending key. Revocations and dissolution are not consulted.
std::vector<records::Family> select_families_for_member(Connection& connection,
                                                        std::string_view member_key_id);
std::vector<records::Community> select_communities_for_member(Connection& connection,
                                                              std::string_view member_key_id);
// Every community whose policy names cohort_subkind "geographic", by ascending key.
std::vector<records::Community> select_geographic_communities(Connection& connection);

// ---- Membership reads ----

std::vector<records::FamilyMembershipWidening> select_family_membership_widenings(
    Connection& connection, std::string_view family_key_id);
std::vector<records::CommunityMembershipWidening> select_community_membership_widenings(
    Connection& connection, std::string_view community_key_id);
std::vector<records::CommunityMembershipListing> select_community_membership_listings(
    Connection& connection, std::string_view community_key_id);
// A witness_set that is not a JSON array of key id texts fails the read.
std::vector<records::FamilyMembershipRevocation> select_family_membership_revocations(
    Connection& connection, std::string_view family_key_id);
std::vector<records::CommunityMembershipRevocation> select_community_membership_revocations(
    Connection& connection, std::string_view community_key_id);

// The cursor of the signed listing feed: the stored texts of the last row of the previous page.
struct ListingFeedCursor {
  std::string admitted_at;
  std::string community_key_id;
  std::string member_key_id;
  std::string effective_at;
};

// A signed listing and its serve position (admitted_at).
struct ServedListingRow {
  records::SignedCommunityMembershipListing listing;
  base::Instant admitted_at;
};

// One page of listings that carry an authority, after `cursor` (none: from the start) in
// (admitted_at, community_key_id, member_key_id, effective_at) order of the stored texts, at
// most `limit` rows.
std::vector<ServedListingRow> select_signed_community_membership_listings_since(
    Connection& connection, const std::optional<ListingFeedCursor>& cursor, std::uint32_t limit);

// ---- Versions and roster signers ----

// The version history of a group: every superseded version stored for (cohort word, key), then
// the live row as the current entry, all stably sorted by version (a stored version equal to the
// live one stays ahead of it). `cohort` must not be `self`; the family cohort reads the family
// row, every other cohort the community row. A snapshot that is not JSON reads as null, an
// authorization that is not JSON as absent, an unreadable superseded_at as the time of the read;
// a version outside 0 to 4294967295 fails the read. The three statements run one after another
// on the same connection, not inside one transaction.
std::vector<records::GroupVersion> select_group_versions(Connection& connection,
                                                         records::Cohort cohort,
                                                         std::string_view group_key_id);

enum class GroupKind { kFamily, kCommunity };

// The group row's authority and, for each widening and revocation row of the group, its member,
// effective instant, signer and co-signer key ids (in the order of its cosignatures); none when
// the group has no row. Entries come in the order SQLite returns them. A cosignatures text that
// is not an array of co-signatures fails the read.
std::optional<records::RosterSigners> select_roster_signers(Connection& connection, GroupKind kind,
                                                            std::string_view group_key_id);

// ---- Group writes (on the writer) ----

// The column values of a trusted-local family row; `members_json` and `persist_row_hash` are
// computed by the caller.
struct FamilyInsert {
  const records::Family* family = nullptr;  // borrowed for the call
  std::string members_json;
  std::string persist_row_hash;
};

// Takes the serve position of federation_families and inserts the row. No conflict clause: an
// existing family_key_id fails the insert (and leaves the stored row as it was). The row's
// authority and signature columns stay NULL and its version at the table default.
void insert_family(Connection& writer, const FamilyInsert& row);

// The column values of a community row as the settle procedure writes it (JSON texts computed
// by the caller).
struct CommunityInsert {
  const records::SignedCommunity* signed_community = nullptr;  // borrowed for the call
  std::string members_json;
  std::optional<std::string> policy_blob_json;
  std::string persist_row_hash;
  std::optional<std::string> supersede_proof_json;
  std::string cosignatures_json;
  std::string lineage_json;
};

// Takes the serve position of federation_communities and runs the INSERT OR IGNORE; true when a
// row was inserted, false when a row with that key was already held (and is left unchanged).
bool insert_community_or_ignore(Connection& writer, const CommunityInsert& row);

// The stored persist_row_hash of a community; none when no row has that key.
std::optional<std::string> select_community_row_hash(Connection& connection,
                                                     std::string_view community_key_id);

// The compact JSON array a group roster is stored as: one {"key_id","joined_at","role"} object
// per member in roster order ("role" left out when absent), joined_at a stored instant text.
std::string write_members_json(const std::vector<records::FamilyMember>& members);
std::string write_members_json(const std::vector<records::CommunityMember>& members);

}  // namespace fenra::store::sqlite
