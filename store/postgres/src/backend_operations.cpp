// The store::Backend operations of the PostgreSQL store that its areas carry (see
// backend.hpp): each runs the area's own function over this backend.

#include <memory>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/postgres/blob/commons_seal.hpp"
#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/fountain_manifest.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/postgres/attestation_listings.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/postgres/detection_events.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/blob/local_holders.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"
#include "fenra/store/postgres/directory_listings.hpp"
#include "fenra/store/postgres/fountain_store.hpp"
#include "fenra/store/postgres/retention_deletes.hpp"
#include "fenra/store/postgres/wire_rebuild_marker.hpp"

namespace fenra::store::postgres {

// Each call makes a new object with an owning handle on the backend. shared_from_this requires
// that a shared_ptr already owns the backend and throws bad_weak_ptr otherwise.
std::shared_ptr<const federation::StreamReceiptStore> PostgresBackend::stream_receipts() const {
  return std::make_shared<PostgresStreamReceipts>(
      std::const_pointer_cast<PostgresBackend>(shared_from_this()));
}

void PostgresBackend::put_fountain_content(
    const records::FountainManifestV1& manifest,
    const std::vector<records::FountainSymbolV1>& symbols) const {
  // The postgres:: prefix is needed here and in the operations below: inside the member, the bare
  // name would find the member itself and hide the namespace function of the same name.
  postgres::put_fountain_content(*this, manifest, symbols);
}

// An empty result and an exception stay distinct for the caller, since errors from the area
// function are not caught here.
std::optional<FountainRead> PostgresBackend::get_fountain_content(
    std::string_view content_id, std::string_view corpus_kind) const {
  return postgres::get_fountain_content(*this, content_id, corpus_kind);
}

// The aggregation time comes from the caller in Unix milliseconds; no clock is read here.
void PostgresBackend::put_aggregated_tier(const records::FountainManifestV1& manifest,
                                          const std::vector<records::FountainSymbolV1>& symbols,
                                          const records::AggregationMetaV1& meta,
                                          std::int64_t aggregated_at_unix_ms) const {
  postgres::put_aggregated_tier(*this, manifest, symbols, meta, aggregated_at_unix_ms);
}

std::optional<records::AggregationRecordV1> PostgresBackend::get_aggregation(
    std::string_view aggregate_content_id) const {
  return postgres::get_aggregation(*this, aggregate_content_id);
}

// Level and limit are passed on as they come, with no clamping or default at this point.
std::vector<records::AggregationRecordV1> PostgresBackend::list_aggregations_at_level(
    std::int64_t level, std::int64_t limit) const {
  return postgres::list_aggregations_at_level(*this, level, limit);
}

std::vector<FountainDecayCandidate> PostgresBackend::list_fountain_decay_candidates() const {
  return postgres::list_fountain_decay_candidates(*this);
}

// This listing and the others below that take pool() need only connections, whereas the functions
// given *this work on the whole backend.
std::string PostgresBackend::list_federation_keys_json(
    const read_query::FederationKeyFilter& filter,
    const std::optional<read_query::FederationKeyCursor>& cursor, std::int64_t limit) const {
  return postgres::list_federation_keys(pool(), filter, cursor, limit);
}

std::string PostgresBackend::list_revocations_json(
    const read_query::RevocationFilter& filter,
    const std::optional<read_query::RevocationCursor>& cursor, std::int64_t limit) const {
  return postgres::list_revocations(pool(), filter, cursor, limit);
}

read_query::AttestationListPage PostgresBackend::list_attestations(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope) const {
  return postgres::list_attestations(pool(), filter, cursor, limit, scope);
}

// The engine's query and the stored listing are one read here.
read_query::AttestationListPage PostgresBackend::query_attestations(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope) const {
  // Makes the same call as list_attestations, with the same arguments in the same order. A change
  // to filtering, paging or scope in the shared function therefore shows in both operations.
  return postgres::list_attestations(pool(), filter, cursor, limit, scope);
}

read_query::AttestationListPage PostgresBackend::list_attestations_for(
    std::string_view target_key_id, const std::optional<records::AttestationCursor>& cursor,
    std::int64_t limit, const read_query::CallerScope& scope) const {
  return postgres::list_attestations_for(pool(), target_key_id, cursor, limit, scope);
}

std::vector<std::string> PostgresBackend::list_local_holders(
    const std::array<std::uint8_t, 32>& sha256) const {
  // The area function takes a mutable backend, while this operation is const in the store
  // interface. The cast is well defined as long as the backend object itself was not created
  // const.
  return postgres::list_local_holders(const_cast<PostgresBackend&>(*this), sha256);
}

std::array<std::uint8_t, 32> PostgresBackend::seal_commons_stream(std::string_view stream_id) const {
  // The local pointer keeps the storage and the backend alive until the seal has finished.
  const std::shared_ptr<const federation::BlobStorage> storage = blob_storage();
  // The static_cast is unchecked and relies on blob_storage() building a PostgresBlobStorage and
  // nothing else. If that function ever returns another type, this line must change with it.
  return postgres::seal_stream(static_cast<const PostgresBlobStorage&>(*storage), stream_id);
}

std::optional<WireRebuildMarker> PostgresBackend::wire_rebuild_marker() const {
  return postgres::wire_rebuild_marker(const_cast<PostgresBackend&>(*this));
}

// The cutoff is an absolute instant chosen by the caller, so repeated calls with a bounded
// max_rows can work against one fixed boundary.
std::uint64_t PostgresBackend::prune_announced_peers(const base::Instant& cutoff,
                                             std::uint64_t max_rows) const {
  return postgres::prune_announced_peers(*this, cutoff, max_rows);
}

std::uint64_t PostgresBackend::delete_traces_older_than(const base::Instant& cutoff,
                                                std::uint64_t max_rows) const {
  return postgres::delete_traces_older_than(*this, cutoff, max_rows);
}

// Both counts run on one borrowed client but as two statements, with no transaction opened here.
// Rows committed between them can therefore show in the second count and not in the first, so the
// pair is not one snapshot. PostgreSQL counts by visiting the visible rows, so the cost grows with
// the tables.
StoreCounts PostgresBackend::count_keys_and_traces() const {
  auto held = client();
  const auto keys = held->exec("SELECT COUNT(*) FROM fenralens.federation_keys");
  const auto traces = held->exec("SELECT COUNT(*) FROM fenralens.trace_events");
  // COUNT(*) without grouping returns exactly one row, even for an empty table, so reading cell
  // (0, 0) needs no check for rows. The value can't be negative, so the cast to unsigned loses
  // nothing.
  return StoreCounts{static_cast<std::uint64_t>(keys.int64(0, 0)),
                     static_cast<std::uint64_t>(traces.int64(0, 0))};
}

// The insert's outcome is returned as a DetectionInsert, so the caller learns more than success or
// an exception.
DetectionInsert PostgresBackend::insert_detection_event(const DetectionEventRow& row) const {
  return postgres::insert_detection_event(pool(), row);
}

std::vector<DetectionEventRow> PostgresBackend::get_detection_events(
    const DetectionEventFilter& filter) const {
  return postgres::get_detection_events(pool(), filter);
}

}  // namespace fenra::store::postgres
