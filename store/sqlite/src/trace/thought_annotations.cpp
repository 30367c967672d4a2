// The thought's features and classifications on SQLite, where both columns hold JSON text.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"

namespace fenra::store::sqlite {

using namespace store::trace;

namespace {

namespace sq = store::sqlite;
using store::StoreError;

// The column's text on the first row of the pair that holds it; `sql` selects that one column.
std::optional<std::string> read_column(sq::SqliteBackend& backend, std::string_view operation,
                                       std::string_view sql, const std::string& trace_id,
                                       const std::string& thought_id) {
  try {
    // The return type is spelled out because the two returns, nullopt and a string, would not
    // deduce to one type.
    return backend.run_reader_task([&](sq::Connection& db) -> std::optional<std::string> {
      sq::Statement select = db.prepare(sql);
      select.bind_all(trace_id, thought_id);
      // No row becomes nullopt. Both callers' statements ask for IS NOT NULL, so the text read on
      // the next line does not meet a null column.
      if (!select.step()) return std::nullopt;
      return select.column_text(0);
    });
  } catch (const sq::SqliteError& error) {
    throw StoreError::backend(std::string(operation) + ": " + error.what());
  }
}

// Runs after the reader task has ended, so decoding does not hold the connection. Only a JSON
// ParseError is reworded, with the column's name in front; other exceptions pass through
// unchanged.
template <typename Decode>
auto decode_stored(std::string_view column, const std::string& text, Decode decode) {
  try {
    return decode(text);
  } catch (const base::json::ParseError& error) {
    throw StoreError::backend(std::string(column) + " TEXT decode: " + error.what());
  }
}

// The text is bound as ?1 and the ids as ?2 and ?3, whereas the reads have the ids at ?1 and ?2; a
// statement passed here must follow that order. The changed-row count is not looked at, so an
// update that matches no event returns normally.
void write_column(sq::SqliteBackend& backend, std::string_view operation, std::string_view sql,
                  const std::string& text, const std::string& trace_id,
                  const std::string& thought_id) {
  try {
    backend.run_writer_task(
        [&](sq::Connection& db) { db.prepare(sql).bind_all(text, trace_id, thought_id).run(); });
  } catch (const sq::SqliteError& error) {
    throw StoreError::backend(std::string(operation) + ": " + error.what());
  }
}

}  // namespace

// An empty result means either that the pair has no event or that none of its events holds
// features. LIMIT 1 has no ordering, so with several events any filled one may answer;
// write_features sets them all alike, so after a write the choice makes no difference.
std::optional<records::Features> read_features(sq::SqliteBackend& backend,
                                               const std::string& trace_id,
                                               const std::string& thought_id) {
  const std::optional<std::string> text = read_column(
      backend, "read_features",
      "SELECT extracted_features FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND "
      "extracted_features IS NOT NULL LIMIT 1",
      trace_id, thought_id);
  if (!text) return std::nullopt;
  return decode_stored("extracted_features", *text, codecs::read_features_text);
}

// The features are encoded while the arguments are evaluated, before the writer is asked for, so
// the writer's job is just the update. Every event of the pair gets the same text.
void write_features(sq::SqliteBackend& backend, const std::string& trace_id,
                    const std::string& thought_id, const records::Features& features) {
  write_column(backend, "write_features",
               "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND "
               "thought_id = ?3",
               codecs::write_features(features), trace_id, thought_id);
}

Classifications read_classifications(sq::SqliteBackend& backend, const std::string& trace_id,
                                     const std::string& thought_id) {
  const std::optional<std::string> text = read_column(
      backend, "read_classifications",
      "SELECT classifications FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND "
      "classifications IS NOT NULL LIMIT 1",
      trace_id, thought_id);
  // Nothing stored gives an empty value, not an optional as for features, so a caller cannot tell
  // a missing annotation from an empty one.
  if (!text) return {};
  return decode_stored("classifications", *text, decode_classifications_text);
}

void write_classifications(sq::SqliteBackend& backend, const std::string& trace_id,
                           const std::string& thought_id, const Classifications& classifications) {
  // Replaces the stored text as a whole; earlier classifications are not merged in, so callers
  // must pass the complete set.
  write_column(backend, "write_classifications",
               "UPDATE trace_events SET classifications = ?1 WHERE trace_id = ?2 AND "
               "thought_id = ?3",
               encode_classifications_text(classifications), trace_id, thought_id);
}

}  // namespace fenra::store::sqlite
