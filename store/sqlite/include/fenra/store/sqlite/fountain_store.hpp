#pragma once

// The SQLite writer and readers of fountain content units: a put stores a manifest with the
// symbols that came with it in one transaction, a read returns the manifest with its held
// symbols, each checked again against the signed hashes (store/common/fountain_read.hpp). The
// manifest row, once stored, is never rewritten: a later put of the same (content_id,
// corpus_kind) adds missing symbols and rewrites present ones. Eviction lives with the directory
// (directory/fountain_content.cpp).
//
// Errors are StoreError: kFountainAdmit (the admission check refused; nothing written),
// kFountainIntegrity (a stored symbol does not match its signed hash), kBackend otherwise with
// the texts documented per function.
//
// Threads: any; the put holds the writer for its transaction, reads run on a reader.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/fountain_manifest.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/fountain_read.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// Checks first (store::check_fountain_put), then one transaction: the manifest insert (an
// existing row is left as it was, admitted_at included), then each symbol upserted in list
// order. A database failure rolls back and is "put_fountain_content: {sqlite error}".
void put_fountain_content(SqliteBackend& backend, const records::FountainManifestV1& manifest,
                          const std::vector<records::FountainSymbolV1>& symbols);

// The stored manifest; none when there is no row. Failures: "read content_manifest: {sqlite
// error}", "parse symbol_hashes: {json error}", "parse envelope: {json error}", then the
// range texts of store::narrow_fountain_manifest_numbers.
std::optional<records::FountainManifestV1> get_fountain_manifest(SqliteBackend& backend,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind);

// The unit as held now; none when there is no manifest (symbols are then not read). The manifest
// and the symbols are two reads without a transaction: symbols shed in between are simply not
// there. Failures: those of get_fountain_manifest, "read content_symbols: {sqlite error}" (an
// id or priority out of range reads "Integer {value} out of range at index {column}"), and the
// integrity errors of store::classify_fountain_read.
std::optional<FountainRead> get_fountain_content(SqliteBackend& backend,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind);

// An aggregate composite with its provenance record, in one transaction. Checks first, in this
// order, nothing written on a refusal: admission (kFountainAdmit), the signed inputs
// (store::check_aggregation_meta, kAggregationMetaRejected), "serialize symbol_hashes: {}",
// "serialize envelope: {}", "aggregation_level exceeds i64", "fan_in exceeds i64",
// "original_content_length exceeds i64". Then the unit is written as put_fountain_content writes
// it and the record inserted; a record already stored under aggregate_content_id stays as it was
// (the symbols are still upserted). A database failure rolls back and is "put_aggregated_tier:
// {sqlite error}".
void put_aggregated_tier(SqliteBackend& backend, const records::FountainManifestV1& manifest,
                         const std::vector<records::FountainSymbolV1>& symbols,
                         const records::AggregationMetaV1& meta,
                         std::int64_t aggregated_at_unix_ms);

// The record of one composite, none when there is none. Failures: "read content_aggregation:
// {sqlite error}" (a column of the wrong storage class included), then "aggregation_level out of
// u64 range", "fan_in out of u64 range".
std::optional<records::AggregationRecordV1> get_aggregation(SqliteBackend& backend,
                                                            std::string_view aggregate_content_id);

// The records of one level, oldest fold first, ties by ascending aggregate_content_id, at most
// `limit` (a negative limit is 0). "list content_aggregation: {sqlite error}", then the range
// texts of get_aggregation; no partial list.
std::vector<records::AggregationRecordV1> list_aggregations_at_level(SqliteBackend& backend,
                                                                     std::int64_t level,
                                                                     std::int64_t limit);

// Every stored manifest as a consent-decay candidate, in no order. Failures:
// "list_fountain_decay_candidates: {sqlite error}" (a column that is not TEXT included), then
// per row "decay candidate envelope: {json error}", "decay candidate admitted_at: {parse
// error}"; no partial list.
std::vector<FountainDecayCandidate> list_fountain_decay_candidates(SqliteBackend& backend);

}  // namespace fenra::store::sqlite
