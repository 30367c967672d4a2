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

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/fountain_manifest.hpp"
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

}  // namespace fenra::store::postgres
