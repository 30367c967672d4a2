// PostgresDirectory: the publisher's view of its held fountain content, the ids of the symbols
// held for one unit, and the two ways of shedding symbols, eviction to a retention tier and the
// revocation hard delete, over fenralens.content_manifest and fenralens.content_symbols.
//
// An eviction reads the manifest (through get_fountain_manifest) on one pooled client and deletes on a fresh one, two statements
// without a transaction around them; the delete ranks and removes in one statement, so a failure
// or a lost connection leaves the symbols as they were or as the delete left them. The deletes
// key on content_id alone; the manifest is never touched. Failures carry the store's own text,
// its kind first ("backend: evict content_symbols: ..."), as the pool's failures do.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/federation/rules/fountain_content.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/fountain_store.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;

constexpr std::string_view kSelectHeld =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, "
    "m.k_repair, m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM "
    "fenralens.content_symbols s WHERE s.content_id = m.content_id) AS held, m.envelope FROM "
    "fenralens.content_manifest m WHERE m.pqc_key_id = $1 ORDER BY m.admitted_at DESC, "
    "m.content_id COLLATE \"C\" ASC, m.corpus_kind COLLATE \"C\" ASC";
constexpr std::string_view kSelectSymbolIds =
    "SELECT symbol_id FROM fenralens.content_symbols WHERE content_id = $1 ORDER BY symbol_id "
    "ASC";
constexpr std::string_view kTrimSymbols =
    "DELETE FROM fenralens.content_symbols WHERE content_id = $1 AND symbol_id IN ( SELECT "
    "symbol_id FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, "
    "symbol_id ASC) AS rn FROM fenralens.content_symbols WHERE content_id = $1 ) ranked WHERE "
    "ranked.rn > $2 )";
constexpr std::string_view kDeleteSymbols =
    "DELETE FROM fenralens.content_symbols WHERE content_id = $1";

// The store's failure, shown with its kind as the store error displays it.
[[noreturn]] void store_failure(const std::string& text) {
  throw FederationError::backend("backend: " + text);
}

template <typename Step>
auto store_step(std::string_view label, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const PgError& error) {
    store_failure(std::string(label) + error.what());
  }
}

// The coding parameters of the stored manifest of (content_id, corpus_kind), none when there is
// none; the row is read strictly by the store's own manifest reader (a column that does not
// decode, symbol hashes that are not an array of texts, an integer out of its field's range
// fail, and nothing is deleted).
std::optional<rules::FountainCoding> read_manifest_coding(const PostgresBackend& backend,
                                                          std::string_view content_id,
                                                          std::string_view corpus_kind) {
  std::optional<records::FountainManifestV1> manifest;
  try {
    manifest = get_fountain_manifest(backend, content_id, corpus_kind);
  } catch (const StoreError& error) {
    // Shown with its kind, as every store failure of this directory is.
    store_failure(error.detail());
  }
  if (!manifest) return std::nullopt;
  return rules::FountainCoding{manifest->n_source, manifest->k_repair,
                               manifest->min_viable_symbols};
}

records::FountainHeldMeta decode_held_row(const PgResult& r, int row) {
  rules::FountainHeldColumns columns;
  columns.content_id = read_column(r, row, "content_id", &PgResult::text);
  columns.corpus_kind = read_column(r, row, "corpus_kind", &PgResult::text);
  columns.pqc_key_id = read_column(r, row, "pqc_key_id", &PgResult::text);
  columns.original_content_length =
      read_column(r, row, "original_content_length", &PgResult::int64);
  columns.n_source = read_column(r, row, "n_source", &PgResult::int64);
  columns.k_repair = read_column(r, row, "k_repair", &PgResult::int64);
  columns.min_viable_symbols = read_column(r, row, "min_viable_symbols", &PgResult::int64);
  columns.symbol_size = read_column(r, row, "symbol_size", &PgResult::int64);
  columns.admitted_at =
      stored_instant_text(read_column(r, row, "admitted_at", &PgResult::instant));
  columns.held = read_column(r, row, "held", &PgResult::int64);
  columns.envelope = read_column(r, row, "envelope", &PgResult::json);
  return rules::fountain_held_meta(columns);
}

}  // namespace

std::vector<records::FountainHeldMeta> PostgresDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = store_step("list_held_fountain_content: ", [&] {
    return client->exec(kSelectHeld, {PgParam(publisher_key_id)});
  });
  try {
    return collect_rows(result, decode_held_row);
  } catch (const FederationError& error) {
    // A column that does not decode ends the whole listing under the listing's prefix.
    store_failure("list_held_fountain_content: " + error.detail());
  }
}

std::vector<std::uint32_t> PostgresDirectory::list_held_fountain_symbols(
    std::string_view content_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = store_step("list_held_fountain_symbols: ", [&] {
    return client->exec(kSelectSymbolIds, {PgParam(content_id)});
  });
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(result.rows()));
  try {
    for (int row = 0; row < result.rows(); ++row) {
      // An id no claim can name (outside 0..4294967295) is not listed.
      const std::int64_t id = read_column(result, row, "symbol_id", &PgResult::int64);
      if (id >= 0 && id <= 0xFFFFFFFF) ids.push_back(static_cast<std::uint32_t>(id));
    }
  } catch (const FederationError& error) {
    store_failure("list_held_fountain_symbols: " + error.detail());
  }
  return ids;
}

std::uint64_t PostgresDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                                std::string_view corpus_kind,
                                                                records::FountainTier tier) const {
  const std::optional<rules::FountainCoding> coding =
      read_manifest_coding(*backend_, content_id, corpus_kind);
  if (!coding) return 0;
  const std::uint64_t kept = rules::fountain_symbols_kept(tier, coding->n_source,
                                                          coding->k_repair,
                                                          coding->min_viable_symbols);
  PgPool::Client client = take_client(*backend_);
  return static_cast<std::uint64_t>(store_step("evict content_symbols: ", [&] {
    return client
        ->exec(kTrimSymbols, {PgParam(content_id), PgParam(static_cast<std::int64_t>(kept))})
        .affected();
  }));
}

std::uint64_t PostgresDirectory::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  if (!read_manifest_coding(*backend_, content_id, corpus_kind)) return 0;
  // Revocation overrides retention priority: every symbol of the content goes.
  PgPool::Client client = take_client(*backend_);
  return static_cast<std::uint64_t>(store_step("hard_delete content_symbols: ", [&] {
    return client->exec(kDeleteSymbols, {PgParam(content_id)}).affected();
  }));
}

}  // namespace fenra::store::postgres
