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

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/records/fountain_manifest.hpp"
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

}  // namespace fenra::store::sqlite
