#pragma once

// The PostgreSQL writer and readers of fountain content units over fenralens.content_manifest
// and fenralens.content_symbols: a put stores a manifest with the symbols that came with it in
// one transaction, a read returns the manifest with its held symbols, each checked again
// against the signed hashes (store/common/fountain_read.hpp). The stored manifest row is never
// rewritten; a later put of the same (content_id, corpus_kind) adds missing symbols and
// rewrites present ones. Eviction lives with the directory (directory/fountain_content.cpp).
//
// Errors are StoreError: kFountainAdmit (the admission check refused; nothing written),
// kFountainIntegrity (a stored symbol does not match its signed hash), kBackend otherwise with
// the texts documented per function; the pool's failure as pool_get_with_retry gives it.
//
// Threads: any; each call takes its own pooled clients.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/fountain_manifest.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/fountain_read.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

// Checks first (store::check_fountain_put), then one transaction on one client: "begin fountain
// tx: {}", "insert content_manifest: {}", "insert content_symbols: {}", "commit fountain tx: {}";
// any failure after the begin rolls back, so no row of the unit is written.
void put_fountain_content(const PostgresBackend& backend,
                          const records::FountainManifestV1& manifest,
                          const std::vector<records::FountainSymbolV1>& symbols);

// The stored manifest; none when there is no row. Failures: "read content_manifest: {}", a
// column that does not decode ("decode column {column}: {}"), "symbol_hashes not a JSON
// array", "symbol_hashes element not a string", then the range texts of
// store::narrow_fountain_manifest_numbers.
std::optional<records::FountainManifestV1> get_fountain_manifest(const PostgresBackend& backend,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind);

// The unit as held now; none when there is no manifest (symbols are then not read). Manifest
// and symbols are read by two statements on two clients: symbols evicted in between are simply
// not there. Failures: those of get_fountain_manifest, "read content_symbols: {}", a column
// that does not decode, "symbol_id out of u32 range", "retention_priority out of u8 range", and
// the integrity errors of store::classify_fountain_read.
std::optional<FountainRead> get_fountain_content(const PostgresBackend& backend,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind);

// An aggregate composite with its provenance record, in one transaction on one client. Checks
// first, in this order, nothing written on a refusal: admission (kFountainAdmit), the signed
// inputs (store::check_aggregation_meta, kAggregationMetaRejected), "original_content_length
// exceeds i64", "aggregation_level exceeds i64", "fan_in exceeds i64". Then "begin aggregation
// tx: {}", "insert composite content_manifest: {}", "insert composite content_symbols: {}",
// "insert content_aggregation: {}", "commit aggregation tx: {}"; a failure after the begin rolls
// back. A record already stored under aggregate_content_id stays as it was.
void put_aggregated_tier(const PostgresBackend& backend, const records::FountainManifestV1& manifest,
                         const std::vector<records::FountainSymbolV1>& symbols,
                         const records::AggregationMetaV1& meta,
                         std::int64_t aggregated_at_unix_ms);

// The record of one composite, none when there is none. Failures: "read content_aggregation:
// {}", a column that does not decode ("decode column {column}: {}"), then "aggregation_level out
// of u64 range", "fan_in out of u64 range".
std::optional<records::AggregationRecordV1> get_aggregation(const PostgresBackend& backend,
                                                            std::string_view aggregate_content_id);

// The records of one level, oldest fold first, ties by ascending aggregate_content_id, at most
// `limit` (a negative limit is 0). "list content_aggregation: {}", then the decoding and range
// texts of get_aggregation; no partial list.
std::vector<records::AggregationRecordV1> list_aggregations_at_level(
    const PostgresBackend& backend, std::int64_t level, std::int64_t limit);

// Every stored manifest as a consent-decay candidate, in no order. Failures:
// "list_fountain_decay_candidates: {}", a column that does not decode ("decode column {}: {}").
std::vector<FountainDecayCandidate> list_fountain_decay_candidates(const PostgresBackend& backend);

}  // namespace fenra::store::postgres
