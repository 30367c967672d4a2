#pragma once

// The SQLite statements of the stream DEK epochs this node sealed (federation_stream_deks with
// the per-epoch chunk counts), of a stream's chunk presence and owner, and of the recipient
// wraps of a stream epoch (federation_stream_dek_grants: their reads and the insert of one
// wrap). Wraps are stored and returned as written: nothing here opens or checks one.
//
// Every function runs on the connection it is given (a borrowed reader, or the writer when the
// store has none), opens no transaction and binds every value. Errors: SqliteError for prepare,
// bind and step failures, RowError for a column of the wrong storage class; a list that fails
// part-way hands back nothing. The operation wraps either as "<operation>: <what()>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

using StreamDekEpoch = SqliteBlobStorage::StreamDekEpoch;
using StreamDekGrant = SqliteBlobStorage::StreamDekGrant;

// The select list and join of one stream DEK epoch with its chunk count; nine columns that fill
// a StreamDekEpoch in order. Callers append their own WHERE / ORDER BY clause.
inline constexpr std::string_view kStreamDekSelect =
    "SELECT d.stream_id, d.epoch, d.owner_key_id, d.cohort_scope, d.group_key_id, "
    "d.self_retention_wrap, COALESCE(c.chunk_count, 0), d.closed_at IS NOT NULL, "
    "d.terminated_at IS NOT NULL FROM federation_stream_deks d LEFT JOIN "
    "federation_stream_epoch_counts c ON c.stream_id = d.stream_id AND c.epoch = d.epoch";

// The current row of a statement over kStreamDekSelect, read by position (the computed columns
// have no names of their own). Integers below zero read as 0.
StreamDekEpoch decode_stream_dek_row(const Statement& row);

// Every epoch of the stream, ascending.
std::vector<StreamDekEpoch> list_stream_deks(Connection& connection, std::string_view stream_id);

// The epochs at `cohort_scope` whose owner-sealed grant set holds a wrap for one of
// `recipient_key_ids` (not empty), by stream then epoch: one statement with one parameter per
// recipient, so a list past SQLite's host-parameter limit fails as a SQLite error.
std::vector<StreamDekEpoch> list_stream_deks_for_recipients(
    Connection& connection, std::string_view cohort_scope,
    const std::vector<std::string>& recipient_key_ids);

// The stream's epoch of highest number, if this node sealed any.
std::optional<StreamDekEpoch> latest_stream_dek(Connection& connection, std::string_view stream_id);

// The stream's epoch `epoch`, if stored.
std::optional<StreamDekEpoch> stream_dek_at(Connection& connection, std::string_view stream_id,
                                            std::int64_t epoch);

// Inserts the row's first six columns unless (stream, epoch) is stored; the caller holds the
// transaction and checked that the epoch fits the signed range.
void insert_stream_dek(Connection& connection, const StreamDekEpoch& row);

// Whether federation_stream_chunks indexes any chunk of the stream.
bool stream_has_chunks(Connection& connection, std::string_view stream_id);

// The owner recorded in the stream's row: none without a row or while the stream is unclaimed.
std::optional<std::string> stream_owner(Connection& connection, std::string_view stream_id);

// The wraps `sealer_key_id` wrote for (stream, epoch), by recipient_key_id in byte order.
std::vector<StreamDekGrant> list_stream_dek_grants(Connection& connection,
                                                   std::string_view stream_id, std::int64_t epoch,
                                                   std::string_view sealer_key_id);

// Inserts one wrap unless (stream, epoch, sealer, recipient) is already stored; true when it
// was stored. The caller holds the transaction around a set.
bool insert_stream_dek_grant(Connection& connection, std::string_view stream_id, std::int64_t epoch,
                             std::string_view sealer_key_id, std::string_view cohort_scope,
                             const StreamDekGrant& wrap);

}  // namespace fenra::store::sqlite
