// The store::Backend operations of the SQLite store that its areas carry (see backend.hpp):
// each runs the area's own function over this backend.

#include <memory>

#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/fountain_manifest.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/detection_reads.hpp"
#include "fenra/store/common/wire_rebuild_marker.hpp"
#include "fenra/store/sqlite/blob/commons_seal.hpp"
#include "fenra/store/sqlite/blob/local_holders.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"
#include "fenra/store/sqlite/fountain_store.hpp"
#include "fenra/store/sqlite/retention_deletes.hpp"
#include "fenra/store/sqlite/read_listings.hpp"
#include "fenra/store/sqlite/wire_rebuild_marker.hpp"

namespace fenra::store::sqlite {

namespace {

// The area functions take the backend they run on; the Backend operations are const.
SqliteBackend& self(const SqliteBackend& backend) { return const_cast<SqliteBackend&>(backend); }

}  // namespace

// Each call builds a new receipts object that shares ownership of this backend, so the backend
// lives at least as long as any receipts object still held. The backend must itself be owned by a
// shared_ptr: on a stack object shared_from_this throws std::bad_weak_ptr. The pointer cast drops
// const but keeps the same ownership count.
std::shared_ptr<const federation::StreamReceiptStore> SqliteBackend::stream_receipts() const {
  return std::make_shared<SqliteStreamReceipts>(
      std::const_pointer_cast<SqliteBackend>(shared_from_this()));
}

void SqliteBackend::put_fountain_content(
    const records::FountainManifestV1& manifest,
    const std::vector<records::FountainSymbolV1>& symbols) const {
  // The sqlite:: prefix is needed here and in the forwards below: inside a member, the bare name
  // finds the member of the same name first and hides the area's free function.
  sqlite::put_fountain_content(self(*this), manifest, symbols);
}

std::optional<FountainRead> SqliteBackend::get_fountain_content(
    std::string_view content_id, std::string_view corpus_kind) const {
  return sqlite::get_fountain_content(self(*this), content_id, corpus_kind);
}

// The aggregation time comes from the caller in Unix milliseconds; no clock is read here.
void SqliteBackend::put_aggregated_tier(const records::FountainManifestV1& manifest,
                                        const std::vector<records::FountainSymbolV1>& symbols,
                                        const records::AggregationMetaV1& meta,
                                        std::int64_t aggregated_at_unix_ms) const {
  sqlite::put_aggregated_tier(self(*this), manifest, symbols, meta, aggregated_at_unix_ms);
}

std::optional<records::AggregationRecordV1> SqliteBackend::get_aggregation(
    std::string_view aggregate_content_id) const {
  return sqlite::get_aggregation(self(*this), aggregate_content_id);
}

std::vector<records::AggregationRecordV1> SqliteBackend::list_aggregations_at_level(
    std::int64_t level, std::int64_t limit) const {
  // Level and limit have the same type, so swapping them would still compile; keep the order.
  return sqlite::list_aggregations_at_level(self(*this), level, limit);
}

// Takes neither limit nor cursor, unlike the listings below, so the result arrives as one vector.
std::vector<FountainDecayCandidate> SqliteBackend::list_fountain_decay_candidates() const {
  return sqlite::list_fountain_decay_candidates(self(*this));
}

std::string SqliteBackend::list_federation_keys_json(
    const read_query::FederationKeyFilter& filter,
    const std::optional<read_query::FederationKeyCursor>& cursor, std::int64_t limit) const {
  // The listing runs first and returns a typed page, which is then written as JSON; the page is a
  // temporary that lives until write_json returns.
  return read_query::write_json(sqlite::list_federation_keys(self(*this), filter, cursor, limit));
}

std::string SqliteBackend::list_revocations_json(
    const read_query::RevocationFilter& filter,
    const std::optional<read_query::RevocationCursor>& cursor, std::int64_t limit) const {
  return read_query::write_json(sqlite::list_revocations(self(*this), filter, cursor, limit));
}

read_query::AttestationListPage SqliteBackend::list_attestations(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope) const {
  // The caller's scope goes on unchanged, as in the two reads below; this layer filters nothing
  // itself, so a forward must not drop it.
  return sqlite::list_attestations(self(*this), filter, cursor, limit, scope);
}

read_query::AttestationListPage SqliteBackend::query_attestations(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope) const {
  return sqlite::query_attestations(self(*this), filter, cursor, limit, scope);
}

read_query::AttestationListPage SqliteBackend::list_attestations_for(
    std::string_view target_key_id, const std::optional<records::AttestationCursor>& cursor,
    std::int64_t limit, const read_query::CallerScope& scope) const {
  return sqlite::list_attestations_for(self(*this), target_key_id, cursor, limit, scope);
}

std::vector<std::string> SqliteBackend::list_local_holders(
    const std::array<std::uint8_t, 32>& sha256) const {
  // The local pointer keeps the storage alive while the area function works on a reference to it.
  const std::shared_ptr<const federation::BlobStorage> storage = blob_storage();
  // The static_cast is unchecked: it relies on blob_storage() of this backend returning a
  // SqliteBlobStorage, and any other type would be undefined behaviour. The seal below relies on
  // the same.
  return sqlite::list_local_holders(static_cast<const SqliteBlobStorage&>(*storage), sha256);
}

std::array<std::uint8_t, 32> SqliteBackend::seal_commons_stream(std::string_view stream_id) const {
  const std::shared_ptr<const federation::BlobStorage> storage = blob_storage();
  return sqlite::seal_stream(static_cast<const SqliteBlobStorage&>(*storage), stream_id);
}

std::optional<WireRebuildMarker> SqliteBackend::wire_rebuild_marker() const {
  return sqlite::wire_rebuild_marker(self(*this));
}

std::uint64_t SqliteBackend::prune_announced_peers(const base::Instant& cutoff,
                                             std::uint64_t max_rows) const {
  // One call with the caller's cutoff and row bound; nothing is repeated at this level.
  return sqlite::prune_announced_peers(self(*this), cutoff, max_rows);
}

std::uint64_t SqliteBackend::delete_traces_older_than(const base::Instant& cutoff,
                                                std::uint64_t max_rows) const {
  return sqlite::delete_traces_older_than(self(*this), cutoff, max_rows);
}

// Runs its own SQL instead of forwarding: both counts are taken in one reader task, on the same
// connection, as two separate statements.
StoreCounts SqliteBackend::count_keys_and_traces() const {
  return self(*this).run_reader_task([](Connection& db) {
    const auto count = [&](std::string_view sql) {
      auto statement = db.prepare(sql);
      // COUNT(*) without GROUP BY yields exactly one row even on an empty table, so a single step
      // is enough and column 0 then reads 0.
      statement.step();
      // A count is never negative, so the cast to unsigned keeps its value.
      return static_cast<std::uint64_t>(statement.column_int64(0));
    };
    // Braced initialisers run left to right, keys before traces, and must follow the field order
    // of StoreCounts: 3 keys and no traces give {3, 0}.
    return StoreCounts{count("SELECT COUNT(*) FROM federation_keys"),
                       count("SELECT COUNT(*) FROM trace_events")};
  });
}

DetectionInsert SqliteBackend::insert_detection_event(const DetectionEventRow& row) const {
  return sqlite::insert_detection_event(self(*this), row);
}

std::vector<DetectionEventRow> SqliteBackend::get_detection_events(
    const DetectionEventFilter& filter) const {
  return sqlite::get_detection_events(self(*this), filter);
}

}  // namespace fenra::store::sqlite
