// The grants that key grant sets carry, on SQLite: the at-rest grants of self and family blobs,
// the ledger of content-axis sets admitted before their bytes, the reads that assemble a set,
// the emission ledger (key_grant_emitted_at) and the writes of admission. Grant rows are only
// ever added: an (item, recipient) pair that already has a row keeps it exactly as it was.
//
// Ledger instants are UTC text "YYYY-MM-DD HH:MM:SS.fff", the form of the grant tables'
// created_at defaults, so a mark compares as text with the grants it covers.

#include <cstdio>
#include <limits>
#include <utility>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/community_keys.hpp"
#include "sql/key_grants.hpp"

namespace fenra::store::sqlite {

namespace {

// Keeps the grants of blobs, community epochs and streams, and tracks which of them have been
// emitted. Admission inserts grants, parks sets that arrive before their bytes, and moves blob
// bindings to another minter. Emission lists what has grants newer than its mark, reads the
// watermark, and writes a mark once the set is out. The tables are the only shared state: inserts
// skip rows that exist and marks only move forward, so both can be repeated. Batches of grants
// share one transaction, while the other writes are single statements.
constexpr std::string_view kInsertAtRestGrant =
    "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, "
    "wrapped_dek, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (at_rest_sha256, "
    "recipient_key_id) DO NOTHING";
// One blob can wait on several attestations, since the attestation is part of the key. The signer
// is not, so a second put of the same attestation keeps the first signer.
constexpr std::string_view kPutPending =
    "INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, attestation_id, "
    "signer_key_id) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (at_rest_sha256, cohort_scope, "
    "attestation_id) DO NOTHING";
// Must keep the same conflict rule as the single-grant insert in dek_grants.cpp, so that whichever
// path stores a member's wrap first, that wrap stays.
constexpr std::string_view kPutMemberGrant =
    "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, epoch, "
    "member_key_id, wrap_algorithm, wrapped_dek) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT "
    "(community_key_id, minter_key_id, epoch, member_key_id) DO NOTHING";
// A binding is stranded when its minter has neither a DEK row nor a member grant for the epoch
// on this node (an author written where the minter belongs, say).
constexpr std::string_view kRebindStranded =
    "UPDATE federation_community_blob_epoch SET minter_key_id = ?2 WHERE community_key_id = ?1 "
    "AND epoch = ?3 AND minter_key_id != ?2 AND NOT EXISTS (SELECT 1 FROM "
    "federation_community_dek d WHERE d.community_key_id = federation_community_blob_epoch."
    "community_key_id AND d.minter_key_id = federation_community_blob_epoch.minter_key_id AND "
    "d.epoch = federation_community_blob_epoch.epoch) AND NOT EXISTS (SELECT 1 FROM "
    "federation_community_dek_member_grants g WHERE g.community_key_id = "
    "federation_community_blob_epoch.community_key_id AND g.minter_key_id = "
    "federation_community_blob_epoch.minter_key_id AND g.epoch = "
    "federation_community_blob_epoch.epoch)";
// The LEFT JOIN keeps a binding whose blob row is absent; its author is then NULL. Bindings under
// another minter are listed whether stranded or not.
constexpr std::string_view kBindingsOfOtherMinters =
    "SELECT b.at_rest_sha256, b.minter_key_id, f.author_key_id FROM "
    "federation_community_blob_epoch b LEFT JOIN federation_blobs f ON f.sha256 = "
    "b.at_rest_sha256 WHERE b.community_key_id = ?1 AND b.epoch = ?3 AND b.minter_key_id != ?2 "
    "ORDER BY b.at_rest_sha256";
// The old minter in the WHERE makes this a compare-and-set: a binding that was moved since the
// caller read it is left alone.
constexpr std::string_view kRebindOne =
    "UPDATE federation_community_blob_epoch SET minter_key_id = ?3 WHERE at_rest_sha256 = ?1 "
    "AND minter_key_id = ?2";
// The mark never moves back: writing 10:00:00.500 over 10:00:00.700 changes nothing. The NULL test
// is separate because a comparison with NULL is not true, so a first mark would otherwise never be
// written.
constexpr std::string_view kMarkEpoch =
    "UPDATE federation_community_dek SET key_grant_emitted_at = ?4 WHERE community_key_id = ?1 "
    "AND minter_key_id = ?2 AND epoch = ?3 AND (key_grant_emitted_at IS NULL OR "
    "key_grant_emitted_at < ?4)";
constexpr std::string_view kMarkBlob =
    "UPDATE federation_blobs SET key_grant_emitted_at = ?2 WHERE sha256 = ?1 AND "
    "(key_grant_emitted_at IS NULL OR key_grant_emitted_at < ?2)";
constexpr std::string_view kMarkStream =
    "UPDATE federation_stream_deks SET key_grant_emitted_at = ?3 WHERE stream_id = ?1 AND "
    "epoch = ?2 AND (key_grant_emitted_at IS NULL OR key_grant_emitted_at < ?3)";
// Only the wraps the stream row's owner sealed count: wraps admitted from other sealers are
// never owed by this node.
constexpr std::string_view kStreamWatermark =
    "SELECT MAX(g.created_at) FROM federation_stream_dek_grants g JOIN federation_stream_deks d "
    "ON d.stream_id = g.stream_id AND d.epoch = g.epoch AND d.owner_key_id = g.sealer_key_id "
    "WHERE g.stream_id = ?1 AND g.epoch = ?2";
// The comparison is strict: with a mark ending in .250, a newest grant at .250 is covered and one
// at .251 makes the stream dirty. The first EXISTS is needed because a stream without a mark would
// otherwise be listed even when its owner has sealed nothing.
constexpr std::string_view kStreamListDirty =
    "SELECT d.stream_id, d.epoch, d.cohort_scope, d.owner_key_id FROM federation_stream_deks d "
    "WHERE d.owner_key_id = ?1 AND EXISTS (SELECT 1 FROM federation_stream_dek_grants g WHERE "
    "g.stream_id = d.stream_id AND g.epoch = d.epoch AND g.sealer_key_id = d.owner_key_id) AND "
    "(d.key_grant_emitted_at IS NULL OR d.key_grant_emitted_at < (SELECT MAX(g.created_at) FROM "
    "federation_stream_dek_grants g WHERE g.stream_id = d.stream_id AND g.epoch = d.epoch AND "
    "g.sealer_key_id = d.owner_key_id)) ORDER BY d.stream_id, d.epoch";
// All three key columns are matched, so other attestations waiting on the same blob stay in the
// ledger.
constexpr std::string_view kDeletePending =
    "DELETE FROM federation_key_grant_pending WHERE at_rest_sha256 = ?1 AND cohort_scope = ?2 "
    "AND attestation_id = ?3";

// "YYYY-MM-DD HH:MM:SS[.f...]" as stored; none for a text that does not read as one (such a
// watermark is never marked, so its axis is emitted again on every pass).
std::optional<base::Instant> ledger_instant(const std::optional<std::string>& text) {
  // Nineteen characters are the date and time without a fraction. The length is tested before
  // index 10 is read, and a 'T' in that place is refused because the ledger form has a space.
  if (!text || text->size() < 19 || (*text)[10] != ' ') return std::nullopt;
  try {
    // The stored text carries no zone although it is UTC, so the Z is added for the parser:
    // "2024-05-01 12:00:00.250" is read as "2024-05-01 12:00:00.250Z".
    return base::parse_rfc3339_strict(*text + "Z");
  } catch (const base::InstantParseError&) {
    return std::nullopt;
  }
}

// Always exactly three fractional digits, so that the mark compares as text with created_at.
std::string ledger_text(const base::Instant& at) {
  std::string text = base::format_rfc3339(at);  // "YYYY-MM-DDTHH:MM:SS[.f]Z"
  // Keeps "YYYY-MM-DDTHH:MM:SS" and drops the fraction and the Z; the fraction is written again
  // below at a fixed width.
  text = text.substr(0, 19);
  text[10] = ' ';
  char millis[8];
  // The division cuts off and does not round: 250,999,999 ns gives ".250". Zero padding turns 7 ms
  // into ".007"; without a fixed width, ".25" would sort before ".250" though both are the same
  // instant.
  std::snprintf(millis, sizeof millis, ".%03u", static_cast<unsigned>(at.nanos / 1'000'000));
  return text + millis;
}

// Values from 2^63 up turn negative, the largest one into -1. The member grant table refuses
// negative epochs, so such a number finds no grant there.
std::int64_t epoch_bits(std::uint64_t epoch) { return static_cast<std::int64_t>(epoch); }

// A negative stored value reads as 0; a plain cast would turn -1 into the largest unsigned epoch.
std::uint64_t read_epoch(const Statement& row, int column) {
  const std::int64_t value = row.column_int64(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// Stores all grants of one blob or none: an exception before the commit rolls back the rows
// already inserted. The answer counts rows added, so an empty list gives 0, and so does a list
// whose recipients all have grants.
std::uint64_t SqliteBlobStorage::put_at_rest_grants(const BlobHash& at_rest_sha256,
                                                    const std::vector<federation::AtRestGrant>& grants,
                                                    std::string_view cohort_scope) const {
  return write_operation("put_at_rest_grants", [&](Connection& writer) {
    // An immediate transaction takes SQLite's write lock at the start and not at the first insert,
    // so waiting for another writer happens before any work is done.
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    std::uint64_t inserted = 0;
    for (const federation::AtRestGrant& grant : grants) {
      Statement insert = prepare_with_parameters(writer, kInsertAtRestGrant, 5);
      insert.bind_blob(1, at_rest_sha256)
          .bind(2, grant.recipient_key_id)
          .bind(3, grant.wrap_algorithm)
          .bind(4, grant.wrapped_dek)
          .bind(5, cohort_scope);
      insert.run();
      // The count covers only the insert just run, 1 or 0, so it is added up on each pass: three
      // grants of which one was already stored give 2.
      inserted += static_cast<std::uint64_t>(writer.changes());
    }
    transaction.commit();
    return inserted;
  });
}

// One statement is atomic by itself, so no transaction is opened. The caller is not told whether
// the row was new.
void SqliteBlobStorage::put_at_rest_grant(const BlobHash& at_rest_sha256,
                                          std::string_view recipient_key_id,
                                          std::string_view wrap_algorithm,
                                          std::string_view wrapped_dek,
                                          std::string_view cohort_scope) const {
  write_operation("put_at_rest_grant", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kInsertAtRestGrant, 5);
    insert.bind_blob(1, at_rest_sha256)
        .bind(2, recipient_key_id)
        .bind(3, wrap_algorithm)
        .bind(4, wrapped_dek)
        .bind(5, cohort_scope);
    insert.run();
  });
}

// Only reads: the entries stay in the ledger until key_grant_pending_delete removes them one
// attestation at a time.
std::vector<federation::PendingKeyGrant> SqliteBlobStorage::key_grant_pending_list(
    const BlobHash& at_rest_sha256, std::string_view cohort_scope) const {
  std::vector<sqlite::PendingKeyGrantRow> rows =
      read_operation("key_grant_pending_list", [&](Connection& connection) {
        return sqlite::key_grant_pending_list(connection, at_rest_sha256, cohort_scope);
      });
  std::vector<federation::PendingKeyGrant> answer;
  answer.reserve(rows.size());
  for (sqlite::PendingKeyGrantRow& row : rows) {
    // The braces fill the fields by position. Both are key texts, so swapping them here would mix
    // up attestation and signer.
    answer.push_back({std::move(row.attestation_id), std::move(row.signer_key_id)});
  }
  return answer;
}

// Deleting an entry that is not there changes nothing and is no error, so the call can be
// repeated.
void SqliteBlobStorage::key_grant_pending_delete(const BlobHash& at_rest_sha256,
                                                 std::string_view cohort_scope,
                                                 std::string_view attestation_id) const {
  write_operation("key_grant_pending_delete", [&](Connection& writer) {
    Statement remove = prepare_with_parameters(writer, kDeletePending, 3);
    remove.bind_blob(1, at_rest_sha256).bind(2, cohort_scope).bind(3, attestation_id);
    remove.run();
  });
}

// ---- Assembly reads ----

std::vector<federation::AtRestGrant> SqliteBlobStorage::list_at_rest_grants(
    const BlobHash& at_rest_sha256) const {
  std::vector<sqlite::RecipientGrant> rows =
      read_operation("list_at_rest_grants", [&](Connection& connection) {
        return sqlite::list_at_rest_grants(connection, at_rest_sha256);
      });
  std::vector<federation::AtRestGrant> answer;
  answer.reserve(rows.size());
  for (sqlite::RecipientGrant& row : rows) {
    answer.push_back({std::move(row.recipient_key_id), std::move(row.wrap.wrap_algorithm),
                      std::move(row.wrap.wrapped_dek)});
  }
  return answer;
}

// Members are returned as recipients, in the same type as blob grants, so both kinds of set have
// one shape. community_dek_put_member_grants takes that type back and stores the recipient as the
// member.
std::vector<federation::AtRestGrant> SqliteBlobStorage::community_dek_member_grants_for_epoch(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::uint64_t epoch) const {
  std::vector<sqlite::MemberGrant> rows =
      read_operation("community_dek_member_grants_for_epoch", [&](Connection& connection) {
        return sqlite::community_dek_member_grants_for_epoch(connection, community_key_id,
                                                             minter_key_id, epoch_bits(epoch));
      });
  std::vector<federation::AtRestGrant> answer;
  answer.reserve(rows.size());
  for (sqlite::MemberGrant& row : rows) {
    answer.push_back({std::move(row.member_key_id), std::move(row.wrap.wrap_algorithm),
                      std::move(row.wrap.wrapped_dek)});
  }
  return answer;
}

// ---- The emission ledger ----

std::optional<base::Instant> SqliteBlobStorage::community_dek_key_grant_watermark(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::uint64_t epoch) const {
  // None has two sources: the query found no instant, or the stored text could not be read as one.
  return ledger_instant(
      read_operation("community_dek_key_grant_watermark", [&](Connection& connection) {
        return sqlite::community_dek_key_grant_watermark(connection, community_key_id,
                                                         minter_key_id, epoch_bits(epoch));
      }));
}

// The instant must not be later than the newest grant that was really emitted. If a grant is
// stored at .300 during an emission that covered grants up to .250, a mark of .400 would hide it,
// while a mark of .250 leaves the epoch dirty. An epoch without a DEK row here is passed over
// silently.
void SqliteBlobStorage::community_dek_mark_key_grant_emitted(std::string_view community_key_id,
                                                             std::string_view minter_key_id,
                                                             std::uint64_t epoch,
                                                             const base::Instant& at) const {
  const std::string text = ledger_text(at);
  write_operation("community_dek_mark_key_grant_emitted", [&](Connection& writer) {
    Statement mark = prepare_with_parameters(writer, kMarkEpoch, 4);
    mark.bind(1, community_key_id).bind(2, minter_key_id).bind(3, epoch_bits(epoch)).bind(4, text);
    mark.run();
  });
}

// The answer holds only community and epoch, since the minter is the one the caller passed in.
std::vector<federation::CommunityDekEpochRef> SqliteBlobStorage::community_dek_list_key_grant_dirty(
    std::string_view minter_key_id) const {
  std::vector<sqlite::CommunityEpochRef> rows =
      read_operation("community_dek_list_key_grant_dirty", [&](Connection& connection) {
        return sqlite::community_dek_list_key_grant_dirty(connection, minter_key_id);
      });
  std::vector<federation::CommunityDekEpochRef> answer;
  answer.reserve(rows.size());
  for (sqlite::CommunityEpochRef& row : rows) {
    // The same rule as read_epoch, repeated because the value is already out of its statement:
    // negative becomes 0.
    answer.push_back({std::move(row.community_key_id),
                      row.epoch < 0 ? 0 : static_cast<std::uint64_t>(row.epoch)});
  }
  return answer;
}

std::optional<base::Instant> SqliteBlobStorage::blob_key_grant_watermark(
    const BlobHash& at_rest_sha256) const {
  return ledger_instant(read_operation("blob_key_grant_watermark", [&](Connection& connection) {
    return sqlite::blob_key_grant_watermark(connection, at_rest_sha256);
  }));
}

// Follows the same forward-only rule as the epoch mark, with the blob's hash as the whole key; an
// unknown hash updates nothing.
void SqliteBlobStorage::blob_mark_key_grant_emitted(const BlobHash& at_rest_sha256,
                                                    const base::Instant& at) const {
  const std::string text = ledger_text(at);
  write_operation("blob_mark_key_grant_emitted", [&](Connection& writer) {
    Statement mark = prepare_with_parameters(writer, kMarkBlob, 2);
    mark.bind_blob(1, at_rest_sha256).bind(2, text);
    mark.run();
  });
}

std::vector<BlobHash> SqliteBlobStorage::blob_list_key_grant_dirty(
    std::string_view author_key_id) const {
  return read_operation("blob_list_key_grant_dirty", [&](Connection& connection) {
    return sqlite::blob_list_key_grant_dirty(connection, author_key_id);
  });
}

std::optional<base::Instant> SqliteBlobStorage::stream_dek_key_grant_watermark(
    std::string_view stream_id, std::uint64_t epoch) const {
  return ledger_instant(
      read_operation("stream_dek_key_grant_watermark", [&](Connection& connection) {
        Statement select = prepare_with_parameters(connection, kStreamWatermark, 2);
        select.bind(1, stream_id).bind(2, epoch_bits(epoch));
        std::optional<std::string> newest;
        // MAX without GROUP BY yields one row even when no grant matches, and its value is then
        // NULL. That is why the column is read as optional: a returned row alone does not prove
        // that a grant exists.
        if (select.step()) newest = select.column_optional_text(0);
        return newest;
      }));
}

// The row is found by stream and epoch alone; the owner is not checked here, unlike in the dirty
// list, which is limited to one owner.
void SqliteBlobStorage::stream_dek_mark_key_grant_emitted(std::string_view stream_id,
                                                          std::uint64_t epoch,
                                                          const base::Instant& at) const {
  const std::string text = ledger_text(at);
  write_operation("stream_dek_mark_key_grant_emitted", [&](Connection& writer) {
    Statement mark = prepare_with_parameters(writer, kMarkStream, 3);
    mark.bind(1, stream_id).bind(2, epoch_bits(epoch)).bind(3, text);
    mark.run();
  });
}

std::vector<federation::StreamDekEpochRef> SqliteBlobStorage::stream_dek_list_key_grant_dirty(
    std::string_view owner_key_id) const {
  return read_operation("stream_dek_list_key_grant_dirty", [&](Connection& connection) {
    Statement select = prepare_with_parameters(connection, kStreamListDirty, 1);
    select.bind(1, owner_key_id);
    std::vector<federation::StreamDekEpochRef> answer;
    while (select.step()) {
      // The positions follow the select list of kStreamListDirty: stream, epoch, scope, owner.
      // Changing the order there means changing it here.
      answer.push_back({select.column_text(0), read_epoch(select, 1), select.column_text(2),
                        select.column_text(3)});
    }
    return answer;
  });
}

// ---- Admission's writes ----

std::uint64_t SqliteBlobStorage::community_dek_put_member_grants(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch,
    const std::vector<federation::AtRestGrant>& wraps) const {
  // An epoch above 2^63 - 1 binds negative and the table's check refuses the first insert.
  return write_operation("community_dek_put_member_grants", [&](Connection& writer) {
    // Makes the set land whole or not at all: when one insert is refused, the guard rolls back
    // those before it.
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    std::uint64_t inserted = 0;
    for (const federation::AtRestGrant& wrap : wraps) {
      Statement insert = prepare_with_parameters(writer, kPutMemberGrant, 6);
      insert.bind(1, community_key_id)
          .bind(2, minter_key_id)
          .bind(3, epoch_bits(epoch))
          .bind(4, wrap.recipient_key_id)
          .bind(5, wrap.wrap_algorithm)
          .bind(6, wrap.wrapped_dek);
      insert.run();
      // Members who already had a grant add 0, so the sum tells the caller how many wraps were new
      // to this node.
      inserted += static_cast<std::uint64_t>(writer.changes());
    }
    transaction.commit();
    return inserted;
  });
}

// Moves every stranded binding of the epoch to the given minter in one UPDATE. For example, a
// binding of epoch 4 under minter A moves to B if A has neither a DEK row nor a grant for epoch 4,
// and stays if A has either. Whether B itself holds one is not tested, so that is for the caller
// to know.
std::uint64_t SqliteBlobStorage::rebind_stranded_blob_epochs(std::string_view community_key_id,
                                                             std::string_view minter_key_id,
                                                             std::uint64_t epoch) const {
  return write_operation("rebind_stranded_blob_epochs", [&](Connection& writer) {
    Statement update = prepare_with_parameters(writer, kRebindStranded, 3);
    update.bind(1, community_key_id).bind(2, minter_key_id).bind(3, epoch_bits(epoch));
    update.run();
    return static_cast<std::uint64_t>(writer.changes());
  });
}

// Gives the caller what it needs to decide blob by blob: the present minter, to pass to
// rebind_blob_epoch as the expected one, and the author if the blob row exists.
std::vector<federation::AuthoredBlobBinding> SqliteBlobStorage::community_dek_bindings_of_other_minters(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  // A larger epoch would bind as a negative number, so the answer is empty without asking the
  // database.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return read_operation("community_dek_bindings_of_other_minters", [&](Connection& connection) {
    Statement select = prepare_with_parameters(connection, kBindingsOfOtherMinters, 3);
    select.bind(1, community_key_id).bind(2, minter_key_id).bind(3, epoch_bits(epoch));
    std::vector<federation::AuthoredBlobBinding> out;
    while (select.step()) {
      const std::vector<std::uint8_t> sha = select.column_blob(0);
      // The length must be checked before the copy below, which writes as many bytes as the column
      // holds into a fixed array.
      if (sha.size() != 32) {
        throw federation::BlobError::backend("community_dek_bindings_of_other_minters: at_rest_sha256 is " +
                                 std::to_string(sha.size()) + " bytes, not 32");
      }
      const RowReader reader(select);
      federation::AuthoredBlobBinding binding;
      std::copy(sha.begin(), sha.end(), binding.at_rest_sha256.begin());
      binding.minter_key_id = reader.text("minter_key_id");
      // Empty when the join found no blob row for the hash, or when that row names no author.
      binding.author_key_id = reader.optional_text("author_key_id");
      out.push_back(std::move(binding));
    }
    return out;
  });
}

// True when the binding was still under the expected minter and has been updated. False covers
// both an unknown blob and a binding that has another minter by now. Community and epoch stay as
// they were.
bool SqliteBlobStorage::rebind_blob_epoch(const BlobHash& at_rest_sha256,
                                          std::string_view from_minter_key_id,
                                          std::string_view to_minter_key_id) const {
  return write_operation("rebind_blob_epoch", [&](Connection& writer) {
    Statement update = prepare_with_parameters(writer, kRebindOne, 3);
    // Old minter first, new minter second. Both are texts, so a swap would compile and look for
    // the wrong binding.
    update.bind_blob(1, at_rest_sha256).bind(2, from_minter_key_id).bind(3, to_minter_key_id);
    update.run();
    return writer.changes() > 0;
  });
}

// Records a set that was admitted before its bytes, under the blob's hash and scope, where
// key_grant_pending_list finds it later. Putting the same set twice leaves one entry.
void SqliteBlobStorage::key_grant_pending_put(const BlobHash& at_rest_sha256,
                                              std::string_view cohort_scope,
                                              std::string_view attestation_id,
                                              std::string_view signer_key_id) const {
  write_operation("key_grant_pending_put", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kPutPending, 4);
    insert.bind_blob(1, at_rest_sha256)
        .bind(2, cohort_scope)
        .bind(3, attestation_id)
        .bind(4, signer_key_id);
    insert.run();
  });
}

}  // namespace fenra::store::sqlite
