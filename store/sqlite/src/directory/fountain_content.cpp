// SqliteDirectory: the publisher's view of its held fountain content, the ids of the symbols held
// for one unit, and the two ways of shedding symbols, eviction to a retention tier and the
// revocation hard delete.
//
// An eviction reads the manifest (through get_fountain_manifest) on a reader and deletes on the writer, two steps without a
// transaction around them; each delete is one statement, so a failure or a killed process leaves
// the unit's symbols as they were or as the delete left them, never part-way. The deletes key on
// content_id alone, so a manifest replaced between the two steps does not change which rows go.
// The manifest is never touched: an emptied unit stays as envelope-only provenance.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/rules/fountain_content.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/fountain_store.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;

constexpr std::string_view kSelectHeld =
    "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, "
    "m.k_repair, m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM "
    "content_symbols s WHERE s.content_id = m.content_id) AS held, m.envelope FROM "
    "content_manifest m WHERE m.pqc_key_id = ?1 ORDER BY m.admitted_at DESC, m.content_id ASC, m.corpus_kind ASC";
constexpr std::string_view kSelectSymbolIds =
    "SELECT symbol_id FROM content_symbols WHERE content_id = ?1 ORDER BY symbol_id ASC";
constexpr std::string_view kTrimSymbols =
    "DELETE FROM content_symbols WHERE content_id = ?1 AND symbol_id IN ( SELECT symbol_id FROM "
    "( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS "
    "rn FROM content_symbols WHERE content_id = ?1 ) WHERE rn > ?2 )";
constexpr std::string_view kDeleteSymbols = "DELETE FROM content_symbols WHERE content_id = ?1";

// The coding parameters of the stored manifest of (content_id, corpus_kind), none when there is
// none. The row is read whole and strictly by the store's own manifest reader: an integer out of
// its field's range, symbol hashes that are not a JSON array of texts or an envelope that is not
// JSON fail with the backend error of that text, and then nothing is deleted.
std::optional<rules::FountainCoding> read_manifest_coding(SqliteBackend& backend,
                                                          std::string_view content_id,
                                                          std::string_view corpus_kind) {
  std::optional<records::FountainManifestV1> manifest;
  try {
    manifest = get_fountain_manifest(backend, content_id, corpus_kind);
  } catch (const StoreError& error) {
    // The directory's backend text is the store's detail, without the kind's prefix.
    throw FederationError::backend(error.detail());
  }
  if (!manifest) return std::nullopt;
  return rules::FountainCoding{manifest->n_source, manifest->k_repair,
                               manifest->min_viable_symbols};
}

}  // namespace

std::vector<records::FountainHeldMeta> SqliteDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  return backend_->read_operation("list_held_fountain_content: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectHeld);
    select.bind_all(publisher_key_id);
    std::vector<records::FountainHeldMeta> held;
    while (select.step()) {
      rules::FountainHeldColumns columns;
      columns.content_id = select.column_text(0);
      columns.corpus_kind = select.column_text(1);
      columns.pqc_key_id = select.column_text(2);
      columns.original_content_length = select.column_int64(3);
      columns.n_source = select.column_int64(4);
      columns.k_repair = select.column_int64(5);
      columns.min_viable_symbols = select.column_int64(6);
      columns.symbol_size = select.column_int64(7);
      columns.admitted_at = select.column_text(8);
      columns.held = select.column_int64(9);
      // An envelope that is not JSON lists with no cohort scope, not as an error.
      try {
        columns.envelope = base::json::parse(select.column_text(10));
      } catch (const base::json::ParseError&) {
      }
      held.push_back(rules::fountain_held_meta(columns));
    }
    return held;
  });
}

std::vector<std::uint32_t> SqliteDirectory::list_held_fountain_symbols(
    std::string_view content_id) const {
  return backend_->read_operation("list_held_fountain_symbols: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectSymbolIds);
    select.bind_all(content_id);
    std::vector<std::uint32_t> ids;
    while (select.step()) {
      // An id no claim can name (outside 0..4294967295) is not listed.
      const std::int64_t id = select.column_int64(0);
      if (id >= 0 && id <= 0xFFFFFFFF) ids.push_back(static_cast<std::uint32_t>(id));
    }
    return ids;
  });
}

std::uint64_t SqliteDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                              std::string_view corpus_kind,
                                                              records::FountainTier tier) const {
  const std::optional<rules::FountainCoding> coding =
      read_manifest_coding(*backend_, content_id, corpus_kind);
  if (!coding) return 0;
  const std::uint64_t kept = rules::fountain_symbols_kept(tier, coding->n_source,
                                                          coding->k_repair,
                                                          coding->min_viable_symbols);
  return backend_->write_operation("evict_fountain_content_to_tier: ", [&](Connection& writer) {
    Statement trim = writer.prepare(kTrimSymbols);
    trim.bind_all(content_id, static_cast<std::int64_t>(kept));
    trim.run();
    return static_cast<std::uint64_t>(writer.changes());
  });
}

std::uint64_t SqliteDirectory::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  if (!read_manifest_coding(*backend_, content_id, corpus_kind)) return 0;
  // Revocation overrides retention priority: every symbol of the content goes.
  return backend_->write_operation("evict_fountain_content_hard_delete: ",
                                   [&](Connection& writer) {
                                     Statement remove = writer.prepare(kDeleteSymbols);
                                     remove.bind_all(content_id);
                                     remove.run();
                                     return static_cast<std::uint64_t>(writer.changes());
                                   });
}

}  // namespace fenra::store::sqlite
