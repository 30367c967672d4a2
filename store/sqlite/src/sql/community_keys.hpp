#pragma once

// The SQLite reads of the community key state: the epoch pointer of each (community, minter)
// (federation_community_dek_epoch), this node's own minted keys (federation_community_dek), the
// member wraps of every epoch (federation_community_dek_member_grants) and the binding of each
// sealed blob to the key that sealed it (federation_community_blob_epoch).
//
// An epoch belongs to its minter: every read that names an epoch also names the minter, except
// community_dek_minters_granting and community_dek_member_grant_epochs, which ask which minters'
// epochs reach a member. A blob's key is found through its binding row, which carries the minter.
//
// Every function is one read on the connection it is given (a borrowed reader, or the writer
// when the store has none); none opens a transaction, and every value is bound as a parameter.
// Epochs are bound and handed back as signed 64-bit integers, key ids, states, algorithms, wraps
// and instants as the stored text: the operations convert and judge them ("community_dek_key_
// state" refuses unknown state words, "community_dek_minted_at" and "community_dek_blob_binding"
// parse the instants).
//
// Errors: SqliteError for prepare, bind and step failures, RowError for a column of the wrong
// storage class (a NULL where text or an integer is required, text that is not UTF-8). A list
// that fails part-way hands back nothing. The operation wraps either as "<operation>: <what()>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "sql/key_grants.hpp"

namespace fenra::store::sqlite {

// ---- Epoch pointer ----

std::optional<std::int64_t> community_dek_current_epoch(Connection& connection,
                                                        std::string_view community_key_id,
                                                        std::string_view minter_key_id);

// The retention setting of a pointer row: none keeps past epochs indefinitely.
struct RetainPastEpochsSetting {
  std::optional<std::int64_t> retain_past_epochs;
  bool operator==(const RetainPastEpochsSetting&) const = default;
};
// None when the (community, minter) has no pointer row.
std::optional<RetainPastEpochsSetting> community_dek_retain_past_epochs(
    Connection& connection, std::string_view community_key_id, std::string_view minter_key_id);

// Every community with a key row or a pointer row, each once, ascending.
std::vector<std::string> community_dek_communities(Connection& connection);

// ---- This node's own mints ----

struct CommunityDekEpoch {
  std::int64_t epoch = 0;
  std::string key_state;
  bool operator==(const CommunityDekEpoch&) const = default;
};
// The minter's key rows of the community, ascending by epoch.
std::vector<CommunityDekEpoch> community_dek_epochs(Connection& connection,
                                                    std::string_view community_key_id,
                                                    std::string_view minter_key_id);

std::optional<std::string> community_dek_key_state(Connection& connection,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::int64_t epoch);

// As stored: RFC 3339 or SQLite's own date-time text.
std::optional<std::string> community_dek_minted_at(Connection& connection,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::int64_t epoch);

// The self-retention wrap of a key row: none when the key is destroyed.
struct SelfRetentionWrap {
  std::optional<std::string> wrapped_dek;
  bool operator==(const SelfRetentionWrap&) const = default;
};
// None when this node never minted that epoch.
std::optional<SelfRetentionWrap> community_dek_get_self_retention(Connection& connection,
                                                                  std::string_view community_key_id,
                                                                  std::string_view minter_key_id,
                                                                  std::int64_t epoch);

// Whether the epoch's grant set must be emitted again: it has a member grant and was never
// emitted, or its newest grant's created_at is later (as text) than key_grant_emitted_at. False
// when this node holds no key row for the epoch (a foreign minter's epoch is never dirty here).
bool community_dek_key_grant_dirty(Connection& connection, std::string_view community_key_id,
                                   std::string_view minter_key_id, std::int64_t epoch);

// The newest member grant's created_at, which the emitter records as key_grant_emitted_at once
// it has emitted; none when the epoch has no grant.
std::optional<std::string> community_dek_key_grant_watermark(Connection& connection,
                                                             std::string_view community_key_id,
                                                             std::string_view minter_key_id,
                                                             std::int64_t epoch);

struct CommunityEpochRef {
  std::string community_key_id;
  std::int64_t epoch = 0;
  bool operator==(const CommunityEpochRef&) const = default;
};
// Every dirty epoch (as community_dek_key_grant_dirty) of the minter's key rows, ascending by
// community then epoch.
std::vector<CommunityEpochRef> community_dek_list_key_grant_dirty(Connection& connection,
                                                                  std::string_view minter_key_id);

// ---- Member grants ----

bool community_dek_has_member_grant(Connection& connection, std::string_view community_key_id,
                                    std::string_view minter_key_id, std::int64_t epoch,
                                    std::string_view member_key_id);

std::optional<WrappedKey> community_dek_member_grant_wrap(Connection& connection,
                                                          std::string_view community_key_id,
                                                          std::string_view minter_key_id,
                                                          std::int64_t epoch,
                                                          std::string_view member_key_id);

// The members the epoch's key was wrapped for, ascending.
std::vector<std::string> community_dek_member_grant_recipients(Connection& connection,
                                                               std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::int64_t epoch);

struct MemberGrant {
  std::string member_key_id;
  WrappedKey wrap;
  bool operator==(const MemberGrant&) const = default;
};
// The epoch's member wraps, ascending by member.
std::vector<MemberGrant> community_dek_member_grants_for_epoch(Connection& connection,
                                                               std::string_view community_key_id,
                                                               std::string_view minter_key_id,
                                                               std::int64_t epoch);

// The minters whose epoch of that number granted the member, each once, ascending.
std::vector<std::string> community_dek_minters_granting(Connection& connection,
                                                        std::string_view community_key_id,
                                                        std::int64_t epoch,
                                                        std::string_view member_key_id);

struct MinterEpochRow {
  std::string minter_key_id;
  std::int64_t epoch = 0;
  bool operator==(const MinterEpochRow&) const = default;
};
// The (minter, epoch) pairs of the community that granted any of the members, each pair once,
// ascending by minter then epoch; empty for no members.
std::vector<MinterEpochRow> community_dek_member_grant_epochs(
    Connection& connection, std::string_view community_key_id,
    const std::vector<std::string>& member_key_ids);

// ---- Blob bindings ----

struct CommunityBlobKey {
  std::string community_key_id;
  std::string minter_key_id;
  std::int64_t epoch = 0;
  bool operator==(const CommunityBlobKey&) const = default;
};
std::optional<CommunityBlobKey> community_dek_blob_epoch(Connection& connection,
                                                         const BlobHash& at_rest_sha256);

struct CommunityBlobBindingRow {
  CommunityBlobKey key;
  std::optional<std::string> evicted_at;  // as stored; none while the bytes are held
  bool operator==(const CommunityBlobBindingRow&) const = default;
};
std::optional<CommunityBlobBindingRow> community_dek_blob_binding(Connection& connection,
                                                                  const BlobHash& at_rest_sha256);

// The live (not evicted) blobs sealed under the key.
std::int64_t community_dek_epoch_object_count(Connection& connection,
                                              std::string_view community_key_id,
                                              std::string_view minter_key_id, std::int64_t epoch);

// The live blobs sealed under the key, for the retention sweep to evict: the at-rest hashes as
// stored, in the order SQLite returns them.
std::vector<BlobBytes> community_dek_retain_past_epochs_blobs(Connection& connection,
                                                              std::string_view community_key_id,
                                                              std::string_view minter_key_id,
                                                              std::int64_t epoch);

// Deletes the grants and blob rows of the epoch's live objects and stamps their bindings
// `evicted_at`, in one transaction on the writer; the bindings stamped. A failure rolls all
// three back.
std::int64_t community_dek_evict_epoch_rows(Connection& writer, std::string_view community_key_id,
                                           std::string_view minter_key_id, std::int64_t epoch,
                                           std::string_view evicted_at);

}  // namespace fenra::store::sqlite
