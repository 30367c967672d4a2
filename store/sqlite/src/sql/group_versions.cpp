/*
 * Carries out the supersession of a group as SQL on three tables: one with the current families,
 * one with the current communities, and a history table that both kinds share. A head read yields
 * the version together with the decoded row; the caller then has the old content stored as a
 * history row and the head overwritten in place. SQL texts and bind calls are tied by parameter
 * number, so a change to one needs the same change in the other. Version numbers come from the
 * caller, and nothing here counts them up.
 */
#include "sql/group_versions.hpp"

#include <cstdint>

#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The columns after version are the ones decode_family_row asks for by name, so a field added to
// that decoder must be added here as well as to the lookups in groups.cpp.
constexpr std::string_view kFamilyHead =
    "SELECT version, family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dissolved_at, prev_head_digest, charter_digest, "
    "persist_row_hash FROM federation_families WHERE family_key_id = ?1";
constexpr std::string_view kCommunityHead =
    "SELECT version, community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM federation_communities "
    "WHERE community_key_id = ?1";

constexpr std::string_view kInsertFamilyVersion =
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, "
    "change_authorization, superseded_at, persist_row_hash) VALUES ('family', ?1, ?2, ?3, ?4, "
    "?5, ?6)";
// The cohort takes ?7 although it comes first in the column list. This leaves ?1 to ?6 with the
// same meaning as in the family insert, so insert_version can bind both.
constexpr std::string_view kInsertCommunityVersion =
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, "
    "change_authorization, superseded_at, persist_row_hash) VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kUpdateFamily =
    "UPDATE federation_families SET family_name = ?2, members = ?3, founded_at = ?4, "
    "consensus_protocol = ?5, consensus_protocol_entrenched = ?6, persist_row_hash = ?7, version "
    "= ?8, authority_key_id = ?9, scrub_signature_classical = ?10, scrub_signature_pqc = ?11, "
    "admitted_at = ?12, supersede_proof = ?13, cosignatures = ?14, dissolved_at = ?15, "
    "prev_head_digest = ?16, charter_digest = ?17 WHERE family_key_id = ?1";
constexpr std::string_view kUpdateCommunity =
    "UPDATE federation_communities SET community_name = ?2, members = ?3, founded_at = ?4, "
    "consensus_protocol = ?5, policy_blob = ?6, persist_row_hash = ?7, version = ?8, "
    "authority_key_id = ?9, scrub_signature_classical = ?10, scrub_signature_pqc = ?11, "
    "admitted_at = ?12, supersede_proof = ?13, cosignatures = ?14, lineage = ?15, "
    "prev_head_digest = ?16, charter_digest = ?17 WHERE community_key_id = ?1";

// A row with no admitted_at counts by its founded_at, so it still takes part in the maximum.
constexpr std::string_view kGroupPosition = "COALESCE(admitted_at, founded_at)";

// The head's version column, read by name: an integer in 0 to 4294967295.
std::uint32_t head_version(const Statement& row) {
  const RowReader reader(row);
  const std::int64_t value = reader.int64("version");
  // The check has to come before the cast: 4294967296 would otherwise wrap to 0 and pass for a
  // valid version.
  if (value < 0 || value > 4294967295) {
    throw RowError::integral_value_out_of_range(reader.index_of("version"), value);
  }
  return static_cast<std::uint32_t>(value);
}

void insert_version(Statement& statement, const GroupVersionInsert& row) {
  statement.bind(1, row.group_key_id)
      .bind(2, static_cast<std::int64_t>(row.version))
      .bind(3, row.snapshot_json)
      .bind(4, row.authorization)
      .bind(5, row.superseded_at)
      .bind(6, row.persist_row_hash);
}

}  // namespace

std::optional<FamilyHead> select_family_head(Connection& connection,
                                             std::string_view family_key_id) {
  Statement statement = prepare_with_parameters(connection, kFamilyHead, 1);
  statement.bind(1, family_key_id);
  if (!statement.step()) return std::nullopt;
  // Both fields are read from the one row the step landed on, so version and content belong
  // together.
  return FamilyHead{head_version(statement), decode_family_row(statement)};
}

std::optional<CommunityHead> select_community_head(Connection& connection,
                                                   std::string_view community_key_id) {
  Statement statement = prepare_with_parameters(connection, kCommunityHead, 1);
  statement.bind(1, community_key_id);
  if (!statement.step()) return std::nullopt;
  return CommunityHead{head_version(statement), decode_community_row(statement)};
}

void insert_family_version(Connection& writer, const GroupVersionInsert& row) {
  Statement statement = prepare_with_parameters(writer, kInsertFamilyVersion, 6);
  insert_version(statement, row);
  statement.run();
}

void insert_community_version(Connection& writer, const GroupVersionInsert& row,
                              std::string_view cohort_word) {
  Statement statement = prepare_with_parameters(writer, kInsertCommunityVersion, 7);
  insert_version(statement, row);
  statement.bind(7, cohort_word);
  statement.run();
}

// The seventeen arguments follow the numbers ?1 to ?17 of kUpdateFamily, with the key first and
// used in the WHERE clause alone. The caller must know that the row exists, since an UPDATE that
// matches no key is not an error in SQLite and nothing is returned to tell.
void update_family_head(Connection& writer, const FamilyHeadUpdate& row) {
  const records::SignedFamily& signed_family = *row.signed_family;
  const records::Family& family = signed_family.family;
  std::optional<std::string> dissolved_at;
  if (family.dissolved_at) dissolved_at = stored_instant_text(*family.dissolved_at);
  Statement statement = prepare_with_parameters(writer, kUpdateFamily, 17);
  statement.bind_all(family.family_key_id, family.family_name, row.members_json,
                     stored_instant_text(family.founded_at), family.consensus_protocol,
                     family.consensus_protocol_entrenched ? 1 : 0, row.persist_row_hash,
                     static_cast<std::int64_t>(row.version), signed_family.authority_key_id,
                     signed_family.scrub_signature_classical, signed_family.scrub_signature_pqc,
                     stored_instant_text(row.admitted_at), row.supersede_proof_json,
                     row.cosignatures_json, dissolved_at, family.prev_head_digest,
                     family.charter_digest);
  statement.run();
}

void update_community_head(Connection& writer, const CommunityHeadUpdate& row) {
  const records::SignedCommunity& signed_community = *row.signed_community;
  const records::Community& community = signed_community.community;
  Statement statement = prepare_with_parameters(writer, kUpdateCommunity, 17);
  // policy_blob at ?6 and lineage at ?15 stand where the family statement has the entrenched flag
  // and dissolved_at, so the two argument lists are not interchangeable.
  statement.bind_all(community.community_key_id, community.community_name, row.members_json,
                     stored_instant_text(community.founded_at), community.consensus_protocol,
                     row.policy_blob_json, row.persist_row_hash,
                     static_cast<std::int64_t>(row.version), signed_community.authority_key_id,
                     signed_community.scrub_signature_classical,
                     signed_community.scrub_signature_pqc, stored_instant_text(row.admitted_at),
                     row.supersede_proof_json, row.cosignatures_json, row.lineage_json,
                     community.prev_head_digest, community.charter_digest);
  statement.run();
}

// The head being replaced is still in the table, so its own position counts towards the maximum.
// With a greatest position of 10:00:00.000005 and a clock at 10:00:00.000003 the result is
// 10:00:00.000006. It has to be called before the head update, which takes the value as
// admitted_at.
base::Instant next_family_admission(Connection& writer) {
  return select_max_timestamp(writer, "federation_families", kGroupPosition);
}

base::Instant next_community_admission(Connection& writer) {
  return select_max_timestamp(writer, "federation_communities", kGroupPosition);
}

}  // namespace fenra::store::sqlite
