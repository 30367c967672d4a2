/*
 * Reads and inserts the key epochs of a stream and the wraps that hand an epoch's key to
 * recipients. The epoch reads share one pattern: a clause is appended to kStreamDekSelect, the
 * values are bound, and decode_stream_dek_row turns each row into a StreamDekEpoch. Both inserts
 * leave an already stored row untouched, so repeating one is harmless to what is stored. Chunk
 * presence, stream owner and wraps are read by statements of their own.
 */
#include "sql/stream_keys.hpp"

#include <string>

#include "blob/dek_values.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The clauses that follow kStreamDekSelect start with a space because that text ends in "d.epoch"
// without one, and they rely on its alias d.
constexpr std::string_view kListClause = " WHERE d.stream_id = ?1 ORDER BY d.epoch";
// EXISTS yields an epoch once even when several of the listed recipients hold a wrap for it; a
// join would repeat the epoch for each match.
constexpr std::string_view kForRecipientsHead =
    " WHERE d.cohort_scope = ?1 AND EXISTS(SELECT 1 FROM federation_stream_dek_grants g WHERE "
    "g.stream_id = d.stream_id AND g.epoch = d.epoch AND g.sealer_key_id = d.owner_key_id AND "
    "g.recipient_key_id IN (";
constexpr std::string_view kForRecipientsTail = ")) ORDER BY d.stream_id, d.epoch";
// On a conflict the first wrap stays, even if the new one has another algorithm or other bytes.
constexpr std::string_view kInsertGrant =
    "INSERT INTO federation_stream_dek_grants (stream_id, epoch, sealer_key_id, recipient_key_id, "
    "wrap_algorithm, wrapped_dek, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT "
    "(stream_id, epoch, sealer_key_id, recipient_key_id) DO NOTHING";
constexpr std::string_view kLatestEpochClause =
    " WHERE d.stream_id = ?1 ORDER BY d.epoch DESC LIMIT 1";
constexpr std::string_view kEpochClause = " WHERE d.stream_id = ?1 AND d.epoch = ?2";
// The chunk count, closed and terminated fields of StreamDekEpoch have no place here: the shared
// select computes them from the counts table and from two timestamps.
constexpr std::string_view kInsertStreamDek =
    "INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, cohort_scope, "
    "group_key_id, self_retention_wrap) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, "
    "epoch) DO NOTHING";
constexpr std::string_view kHasChunks =
    "SELECT EXISTS(SELECT 1 FROM federation_stream_chunks WHERE stream_id = ?1)";
constexpr std::string_view kStreamOwner =
    "SELECT owner_key_id FROM federation_streams WHERE stream_id = ?1";
constexpr std::string_view kStreamDekGrants =
    "SELECT recipient_key_id, wrap_algorithm, wrapped_dek FROM federation_stream_dek_grants WHERE "
    "stream_id = ?1 AND epoch = ?2 AND sealer_key_id = ?3 ORDER BY recipient_key_id";

// A negative stored count reads as 0, as a negative epoch does.
std::uint64_t non_negative(std::int64_t value) {
  // A bare cast would turn -1 into 18446744073709551615.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// The indexes follow the column order of kStreamDekSelect, so the two must change together.
// Columns 6 to 8 are computed: an epoch without a counts row has 0 chunks, and the closed and
// terminated flags are 1 when their timestamp is set.
StreamDekEpoch decode_stream_dek_row(const Statement& row) {
  StreamDekEpoch epoch;
  epoch.stream_id = text_at(row, 0, "stream_id");
  epoch.epoch = stored_epoch(integer_column(row, 1));
  epoch.owner_key_id = text_at(row, 2, "owner_key_id");
  epoch.cohort_scope = text_at(row, 3, "cohort_scope");
  epoch.group_key_id = text_at(row, 4, "group_key_id");
  epoch.self_retention_wrap = text_at(row, 5, "self_retention_wrap");
  epoch.chunk_count = non_negative(integer_column(row, 6));
  epoch.closed = integer_column(row, 7) != 0;
  epoch.terminated = integer_column(row, 8) != 0;
  return epoch;
}

// Expects a statement with its values already bound and steps it to the end; no rows give an empty
// vector.
std::vector<StreamDekEpoch> collect_epochs(Statement& select) {
  std::vector<StreamDekEpoch> out;
  while (select.step()) out.push_back(decode_stream_dek_row(select));
  return out;
}

std::vector<StreamDekEpoch> list_stream_deks(Connection& connection, std::string_view stream_id) {
  std::string sql(kStreamDekSelect);
  sql.append(kListClause);
  Statement select = prepare_with_parameters(connection, sql, 1);
  select.bind(1, stream_id);
  return collect_epochs(select);
}

std::vector<StreamDekEpoch> list_stream_deks_for_recipients(
    Connection& connection, std::string_view cohort_scope,
    const std::vector<std::string>& recipient_key_ids) {
  std::string sql(kStreamDekSelect);
  sql.append(kForRecipientsHead);
  for (std::size_t i = 0; i < recipient_key_ids.size(); ++i) {
    if (i > 0) sql.append(", ");
    // ?1 is the cohort scope, so recipients start at ?2: three ids give "?2, ?3, ?4". The bind
    // loop below uses the same offset.
    sql.append("?").append(std::to_string(i + 2));
  }
  sql.append(kForRecipientsTail);
  // Uncached: the text differs with every list length.
  Statement select = connection.prepare_uncached(sql);
  select.bind(1, cohort_scope);
  for (std::size_t i = 0; i < recipient_key_ids.size(); ++i) {
    select.bind(static_cast<int>(i + 2), recipient_key_ids[i]);
  }
  return collect_epochs(select);
}

std::optional<StreamDekEpoch> latest_stream_dek(Connection& connection,
                                                std::string_view stream_id) {
  // Built per call: the shared select with this read's clause appended.
  std::string sql(kStreamDekSelect);
  sql.append(kLatestEpochClause);
  Statement select = prepare_with_parameters(connection, sql, 1);
  select.bind(1, stream_id);
  if (!select.step()) return std::nullopt;
  return decode_stream_dek_row(select);
}

std::optional<StreamDekEpoch> stream_dek_at(Connection& connection, std::string_view stream_id,
                                            std::int64_t epoch) {
  std::string sql(kStreamDekSelect);
  sql.append(kEpochClause);
  Statement select = prepare_with_parameters(connection, sql, 2);
  select.bind(1, stream_id).bind(2, epoch);
  if (!select.step()) return std::nullopt;
  return decode_stream_dek_row(select);
}

void insert_stream_dek(Connection& connection, const StreamDekEpoch& row) {
  Statement insert = prepare_with_parameters(connection, kInsertStreamDek, 6);
  // The cast relies on the caller's range check: an epoch above 9223372036854775807 would be
  // stored as a negative number and read back as 0.
  insert.bind(1, row.stream_id)
      .bind(2, static_cast<std::int64_t>(row.epoch))
      .bind(3, row.owner_key_id)
      .bind(4, row.cohort_scope)
      .bind(5, row.group_key_id)
      .bind(6, row.self_retention_wrap);
  // A conflict is not reported to the caller; stream_dek_at shows which row stands.
  insert.run();
}

bool stream_has_chunks(Connection& connection, std::string_view stream_id) {
  Statement select = prepare_with_parameters(connection, kHasChunks, 1);
  select.bind(1, stream_id);
  // SELECT EXISTS yields one row holding 0 or 1, also for an unknown stream, so there is no empty
  // result to handle.
  select.step();
  return integer_column(select, 0) != 0;
}

std::optional<std::string> stream_owner(Connection& connection, std::string_view stream_id) {
  Statement select = prepare_with_parameters(connection, kStreamOwner, 1);
  select.bind(1, stream_id);
  if (!select.step()) return std::nullopt;
  // A NULL owner comes back as none, as a missing row does above, so the result does not tell the
  // two cases apart.
  return RowReader(select).optional_text("owner_key_id");
}

// Wraps that another sealer wrote for the same epoch are left out. Passing the epoch's owner as
// the sealer gives the set that list_stream_deks_for_recipients searches.
std::vector<StreamDekGrant> list_stream_dek_grants(Connection& connection,
                                                   std::string_view stream_id, std::int64_t epoch,
                                                   std::string_view sealer_key_id) {
  Statement select = prepare_with_parameters(connection, kStreamDekGrants, 3);
  select.bind(1, stream_id).bind(2, epoch).bind(3, sealer_key_id);
  std::vector<StreamDekGrant> out;
  while (select.step()) {
    const RowReader reader(select);
    out.push_back({reader.text("recipient_key_id"), reader.text("wrap_algorithm"),
                   reader.text("wrapped_dek")});
  }
  return out;
}

bool insert_stream_dek_grant(Connection& connection, std::string_view stream_id, std::int64_t epoch,
                             std::string_view sealer_key_id, std::string_view cohort_scope,
                             const StreamDekGrant& wrap) {
  Statement insert = prepare_with_parameters(connection, kInsertGrant, 7);
  insert.bind(1, stream_id).bind(2, epoch).bind(3, sealer_key_id).bind(4, wrap.recipient_key_id);
  insert.bind(5, wrap.wrap_algorithm).bind(6, wrap.wrapped_dek).bind(7, cohort_scope);
  insert.run();
  // The count belongs to the latest write on this connection, so it has to be read before another
  // one runs. It is 0 when the conflict clause skipped the row and 1 when the wrap was stored.
  return connection.changes() > 0;
}

}  // namespace fenra::store::sqlite
