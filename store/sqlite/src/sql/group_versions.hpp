#pragma once

// The SQLite statements of group supersession: the read of a family's or community's head (its
// version and row), the history insert that keeps a replaced head in federation_group_versions,
// and the rewrite of the head to its next version.
//
// Every function takes the connection it runs on and binds every value as a parameter; none
// opens a transaction of its own. The supersession runs all three on the writer, under its
// mutex, inside one transaction, so the head it read is the head it replaces. Failures are thrown
// as the SQLite layer's errors (SqliteError, RowError); the directory operation words them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// A head as its table holds it: the version counter and the decoded row.
struct FamilyHead {
  std::uint32_t version = 0;
  records::Family family;
};
struct CommunityHead {
  std::uint32_t version = 0;
  records::Community community;
};

// The head of a family or community; none when no row has that key. A version outside 0 to
// 4294967295 fails the read.
std::optional<FamilyHead> select_family_head(Connection& connection,
                                             std::string_view family_key_id);
std::optional<CommunityHead> select_community_head(Connection& connection,
                                                   std::string_view community_key_id);

// One history row: the replaced head's number, content and hash.
struct GroupVersionInsert {
  std::string_view group_key_id;
  std::uint32_t version = 0;                      // the number the head had
  std::string_view snapshot_json;                 // compact JSON of the replaced row
  std::optional<std::string_view> authorization;  // compact JSON or none
  std::string_view superseded_at;                 // stored instant text
  std::string_view persist_row_hash;              // the replaced head's hash
};

// The family statement writes the cohort word "family"; the community statement binds
// `cohort_word` (the table admits "family" and "community" only, so any other word fails the
// insert with the table's check). A (cohort, key, version) already kept fails with the key's
// uniqueness error.
void insert_family_version(Connection& writer, const GroupVersionInsert& row);
void insert_community_version(Connection& writer, const GroupVersionInsert& row,
                              std::string_view cohort_word);

// The column values of a head's next version; the JSON texts are computed by the caller, the
// instants bound in the stored form. The key column is not rewritten.
struct FamilyHeadUpdate {
  const records::SignedFamily* signed_family = nullptr;  // borrowed for the call
  std::string_view members_json;
  std::string_view persist_row_hash;  // the store's own hash of the new row
  std::uint32_t version = 0;
  base::Instant admitted_at;
  std::optional<std::string_view> supersede_proof_json;  // NULL when none
  std::string_view cosignatures_json;
};
struct CommunityHeadUpdate {
  const records::SignedCommunity* signed_community = nullptr;  // borrowed for the call
  std::string_view members_json;
  std::optional<std::string_view> policy_blob_json;  // NULL when none
  std::string_view persist_row_hash;
  std::uint32_t version = 0;
  base::Instant admitted_at;
  std::optional<std::string_view> supersede_proof_json;  // NULL when none
  std::string_view cosignatures_json;
  std::string_view lineage_json;
};

void update_family_head(Connection& writer, const FamilyHeadUpdate& row);
void update_community_head(Connection& writer, const CommunityHeadUpdate& row);

// The next admission instant of a group table ("COALESCE(admitted_at, founded_at)"), on the
// writer: the current instant, or the table's greatest plus one microsecond when that is not
// before now.
base::Instant next_family_admission(Connection& writer);
base::Instant next_community_admission(Connection& writer);

}  // namespace fenra::store::sqlite
