/*
 * Stores fountain-coded content in SQLite as a manifest row plus symbol rows, with an extra record
 * for aggregated tiers, and reads it back. The writes check their input and render the JSON and
 * the admission stamp first, then store everything in one immediate transaction on the writer. The
 * reads copy raw columns out inside a reader task and parse their JSON after the task has ended.
 * SQLite failures and column values that do not fit leave as StoreError with the operation's label
 * in front. Nothing is kept between calls; the backend is passed in each time.
 */
#include "fenra/store/sqlite/fountain_store.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/aggregation_tier.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

// The key is the pair of content_id and corpus_kind, so one content_id can have a manifest under
// several kinds. The fourteen parameters are bound by position in write_unit.
constexpr std::string_view kInsertManifest =
    "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, "
    "k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, "
    "envelope, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT (content_id, corpus_kind) DO "
    "NOTHING";
// Unlike the manifest, a symbol stored again takes the new priority and bytes. The key has no
// corpus_kind, so manifests that share a content_id also share their symbols.
constexpr std::string_view kUpsertSymbol =
    "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
    "VALUES (?1,?2,?3,?4) ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority "
    "= excluded.retention_priority, symbol_bytes = excluded.symbol_bytes";
// get_fountain_manifest reads these columns by index, so a new column belongs at the end or the
// indexes there must move with it.
constexpr std::string_view kSelectManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
    "signature_ml_dsa_65, pqc_key_id FROM content_manifest WHERE content_id = ?1 AND corpus_kind "
    "= ?2";
constexpr std::string_view kSelectSymbols =
    "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE "
    "content_id = ?1 ORDER BY symbol_id ASC";

// The first record for an aggregate is kept; a second insert for the same id changes nothing and
// raises no error.
constexpr std::string_view kInsertAggregation =
    "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, "
    "aggregation_level, fan_in, member_commitment, aggregation_meta, aggregated_at_unix_ms) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (aggregate_content_id) DO NOTHING";
constexpr std::string_view kSelectAggregation =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms FROM content_aggregation WHERE "
    "aggregate_content_id = ?1";
// The column list must stay equal to that of kSelectAggregation, because aggregation_row decodes
// both by position. Ordering by the id after the time settles ties, so LIMIT cuts at the same row
// each time.
constexpr std::string_view kSelectAggregationsAtLevel =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms FROM content_aggregation WHERE "
    "aggregation_level = ?1 ORDER BY aggregated_at_unix_ms ASC, aggregate_content_id ASC LIMIT ?2";

// There is no WHERE and no LIMIT: every manifest is read, whatever its corpus kind.
constexpr std::string_view kSelectDecayCandidates =
    "SELECT content_id, corpus_kind, envelope, admitted_at FROM content_manifest";

// A value a stored row holds that its field cannot; read as a failure of the statement.
struct OutOfRange {
  std::string text;
};

// Accepts 0 up to and including max, so that the caller's cast to a narrower type loses nothing.
// With max 0xFF at column 2, a stored 255 is returned and a stored 256 throws "Integer 256 out of
// range at index 2".
std::int64_t ranged(const Statement& row, int column, std::int64_t max) {
  const std::int64_t value = row.column_int64(column);
  if (value < 0 || value > max) {
    throw OutOfRange{"Integer " + std::to_string(value) + " out of range at index " +
                     std::to_string(column)};
  }
  return value;
}

// Runs fn and hands its result back unchanged. The label is put directly before the cause, so it
// has to bring its own ": ". Exceptions other than these two types pass through as they are.
template <typename F>
decltype(auto) labelled(std::string_view label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw StoreError::backend(std::string(label) + error.what());
  } catch (const OutOfRange& error) {
    throw StoreError::backend(std::string(label) + error.text);
  }
}

// The manifest's two JSON columns, as the manifest row stores them.
struct ManifestText {
  std::string hashes;
  std::string envelope;
};

ManifestText manifest_text(const records::FountainManifestV1& manifest) {
  ManifestText out;
  try {
    base::json::Array list;
    // The hashes keep their list order, and get_fountain_manifest returns them in that order.
    for (const std::string& hash : manifest.symbol_hashes) list.emplace_back(hash);
    out.hashes = base::json::write_compact(base::json::Value(std::move(list)));
  } catch (const base::Error& error) {
    throw StoreError::backend(std::string("serialize symbol_hashes: ") + error.what());
  }
  try {
    // The envelope is an arbitrary JSON value and goes through the sorted writer; the hashes above
    // are an array of strings, with no keys to sort.
    out.envelope = base::json::write_compact_sorted(manifest.envelope);
  } catch (const base::Error& error) {
    throw StoreError::backend(std::string("serialize envelope: ") + error.what());
  }
  return out;
}

// Inside the caller's transaction: the manifest row (an existing row is left as it was,
// admitted_at included), then each symbol upserted in list order.
void write_unit(Connection& writer, const records::FountainManifestV1& manifest,
                const std::vector<records::FountainSymbolV1>& symbols, const ManifestText& text,
                const std::string& admitted_at) {
  Statement insert = writer.prepare(kInsertManifest);
  // The arguments fill ?1 to ?14 in the column order of kInsertManifest. The numbers are widened
  // to int64 because SQLite stores integers as signed 64-bit values.
  insert.bind_all(manifest.content_id, manifest.corpus_kind,
                  static_cast<std::int64_t>(manifest.manifest_version),
                  static_cast<std::int64_t>(manifest.n_source),
                  static_cast<std::int64_t>(manifest.k_repair),
                  static_cast<std::int64_t>(manifest.symbol_size),
                  static_cast<std::int64_t>(manifest.original_content_length),
                  static_cast<std::int64_t>(manifest.min_viable_symbols), text.hashes,
                  text.envelope, manifest.signature, manifest.signature_ml_dsa_65,
                  manifest.pqc_key_id, admitted_at);
  insert.run();
  Statement upsert = writer.prepare(kUpsertSymbol);
  for (const records::FountainSymbolV1& symbol : symbols) {
    // One prepared statement serves all symbols. SQLite refuses to bind to a statement that has
    // been stepped and not reset, so the reset has to come before the binds.
    upsert.reset();
    // The symbol's own content_id is stored, not the manifest's. The two must be equal for
    // get_fountain_content to find the symbol again, since it searches by the manifest's id.
    upsert.bind(1, symbol.content_id);
    upsert.bind(2, static_cast<std::int64_t>(symbol.symbol_id));
    upsert.bind(3, static_cast<std::int64_t>(symbol.retention_priority));
    upsert.bind_blob(4, symbol.symbol_bytes);
    upsert.run();
  }
}

// A column of the wrong storage class (NULL included) fails the row.
void expect_type(const Statement& row, int column, ColumnType type) {
  // SQLite can hold a value of another storage class than the declared one in an ordinary table,
  // so the class is checked on each row.
  if (row.column_type(column) != type) {
    throw OutOfRange{"Invalid column type at index " + std::to_string(column)};
  }
}

// The three checks together cover all seven columns before any value is read, so a NULL in any of
// them fails the row. The braces below fill AggregationRow in the order of the SELECT list.
AggregationRow aggregation_row(const Statement& row) {
  for (int column : {0, 1, 4}) expect_type(row, column, ColumnType::kText);
  for (int column : {2, 3, 6}) expect_type(row, column, ColumnType::kInteger);
  expect_type(row, 5, ColumnType::kBlob);
  return {row.column_text(0),  row.column_text(1), row.column_int64(2), row.column_int64(3),
          row.column_text(4),  row.column_blob(5), row.column_int64(6)};
}

}  // namespace

// Checking and rendering come before the writer task, so input refused there never reaches the
// database. Storing the same unit again keeps the first manifest row but overwrites the symbols.
void put_fountain_content(SqliteBackend& backend, const records::FountainManifestV1& manifest,
                          const std::vector<records::FountainSymbolV1>& symbols) {
  check_fountain_put(manifest, symbols);
  const ManifestText text = manifest_text(manifest);
  // The stamp is taken before the writer task starts. It is stored only when the manifest row is
  // new.
  const std::string admitted_at = stored_instant_text(base::Instant::now());
  labelled("put_fountain_content: ", [&] {
    backend.run_writer_task([&](Connection& writer) {
      // Rolled back on any failure below, so a unit is stored whole or not at all.
      Transaction tx(writer, Transaction::Begin::kImmediate);
      write_unit(writer, manifest, symbols, text, admitted_at);
      tx.commit();
    });
  });
}

// Stores a composite in the same way as put_fountain_content and adds its aggregation record in
// the same transaction. The order of the checks decides which error the caller sees when the input
// has several faults.
void put_aggregated_tier(SqliteBackend& backend, const records::FountainManifestV1& manifest,
                         const std::vector<records::FountainSymbolV1>& symbols,
                         const records::AggregationMetaV1& meta,
                         std::int64_t aggregated_at_unix_ms) {
  check_fountain_admission(manifest, symbols);
  check_aggregation_meta(meta, manifest);
  const ManifestText text = manifest_text(manifest);
  const std::string admitted_at = stored_instant_text(base::Instant::now());
  // These checks come after the JSON has been rendered, so a manifest that cannot be serialized is
  // reported before them. They have to run before the casts to int64 in the task below.
  check_aggregation_level_i64(meta);
  check_fan_in_i64(meta);
  check_original_content_length(manifest);
  labelled("put_aggregated_tier: ", [&] {
    backend.run_writer_task([&](Connection& writer) {
      // The composite, its symbols and its record commit together or not at all.
      Transaction tx(writer, Transaction::Begin::kImmediate);
      write_unit(writer, manifest, symbols, text, admitted_at);
      Statement insert = writer.prepare(kInsertAggregation);
      // bind_all fills ?1 to ?5; the blob and the time follow by hand as ?6 and ?7, because the
      // blob needs its own bind call.
      insert.bind_all(meta.aggregate_content_id, meta.source_corpus_kind,
                      static_cast<std::int64_t>(meta.aggregation_level),
                      static_cast<std::int64_t>(meta.fan_in), meta.member_commitment);
      insert.bind_blob(6, meta.aggregation_meta);
      insert.bind(7, aggregated_at_unix_ms);
      // If a record for this aggregate exists, the insert adds nothing and does not fail, and the
      // commit still keeps the symbol changes made by write_unit.
      insert.run();
      tx.commit();
    });
  });
}

// The row is copied out inside the reader task and turned into a record afterwards, so an error
// from aggregation_record does not carry the label. An unknown id gives an empty result.
std::optional<records::AggregationRecordV1> get_aggregation(SqliteBackend& backend,
                                                            std::string_view aggregate_content_id) {
  std::optional<AggregationRow> row = labelled("read content_aggregation: ", [&] {
    return backend.run_reader_task([&](Connection& reader) -> std::optional<AggregationRow> {
      Statement select = reader.prepare(kSelectAggregation);
      select.bind_all(aggregate_content_id);
      if (!select.step()) return std::nullopt;
      return aggregation_row(select);
    });
  });
  if (!row) return std::nullopt;
  return aggregation_record(std::move(*row));
}

std::vector<records::AggregationRecordV1> list_aggregations_at_level(SqliteBackend& backend,
                                                                     std::int64_t level,
                                                                     std::int64_t limit) {
  std::vector<AggregationRow> rows = labelled("list content_aggregation: ", [&] {
    return backend.run_reader_task([&](Connection& reader) {
      Statement select = reader.prepare(kSelectAggregationsAtLevel);
      // SQLite takes a negative LIMIT as no limit at all. With the clamp, a limit of -1 returns no
      // rows instead of every row.
      select.bind_all(level, limit < 0 ? std::int64_t{0} : limit);
      std::vector<AggregationRow> out;
      out.reserve(4);
      while (select.step()) out.push_back(aggregation_row(select));
      return out;
    });
  });
  std::vector<records::AggregationRecordV1> records;
  records.reserve(rows.size());
  // An error in one record fails the whole list; no partial result is returned.
  for (AggregationRow& row : rows) records.push_back(aggregation_record(std::move(row)));
  return records;
}

std::optional<records::FountainManifestV1> get_fountain_manifest(SqliteBackend& backend,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind) {
  // Holds the row as stored: numbers still 64 bits wide and the JSON still text, so that the
  // reader task only copies columns.
  struct Row {
    records::FountainManifestV1 manifest;
    FountainManifestNumbers numbers;
    std::string hashes;
    std::string envelope;
  };
  std::optional<Row> row = labelled("read content_manifest: ", [&] {
    return backend.run_reader_task([&](Connection& reader) -> std::optional<Row> {
      Statement select = reader.prepare(kSelectManifest);
      select.bind_all(content_id, corpus_kind);
      if (!select.step()) return std::nullopt;
      Row out;
      out.manifest.content_id = select.column_text(0);
      out.manifest.corpus_kind = select.column_text(1);
      // The order follows kSelectManifest: version, source count, repair count, symbol size,
      // content length and minimum symbols.
      out.numbers = {select.column_int64(2), select.column_int64(3), select.column_int64(4),
                     select.column_int64(5), select.column_int64(6), select.column_int64(7)};
      out.hashes = select.column_text(8);
      out.envelope = select.column_text(9);
      out.manifest.signature = select.column_text(10);
      out.manifest.signature_ml_dsa_65 = select.column_text(11);
      out.manifest.pqc_key_id = select.column_text(12);
      return out;
    });
  });
  if (!row) return std::nullopt;
  records::FountainManifestV1& manifest = row->manifest;
  try {
    const base::json::Value hashes = base::json::parse(row->hashes);
    // Thrown as base::Error so that the catch below adds its prefix. A stored object, for
    // instance, is reported as "parse symbol_hashes: expected a JSON array".
    if (!hashes.is_array()) throw base::Error("expected a JSON array");
    for (const base::json::Value& hash : hashes.as_array()) {
      if (!hash.is_string()) throw base::Error("expected a JSON string");
      manifest.symbol_hashes.push_back(hash.as_string());
    }
  } catch (const base::Error& error) {
    throw StoreError::backend(std::string("parse symbol_hashes: ") + error.what());
  }
  try {
    manifest.envelope = base::json::parse(row->envelope);
  } catch (const base::Error& error) {
    throw StoreError::backend(std::string("parse envelope: ") + error.what());
  }
  // The numbers are narrowed last, so a row with both bad JSON and a bad number reports the JSON.
  narrow_fountain_manifest_numbers(row->numbers, manifest);
  // The manifest is a member of the row, so without the explicit move it would be copied.
  return std::move(row->manifest);
}

std::optional<FountainRead> get_fountain_content(SqliteBackend& backend,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind) {
  std::optional<records::FountainManifestV1> manifest =
      get_fountain_manifest(backend, content_id, corpus_kind);
  // Without a manifest for this corpus kind the symbols are not looked up, even if some are stored
  // under the same content_id.
  if (!manifest) return std::nullopt;
  std::vector<records::FountainSymbolV1> symbols = labelled("read content_symbols: ", [&] {
    return backend.run_reader_task([&](Connection& reader) {
      Statement select = reader.prepare(kSelectSymbols);
      select.bind_all(manifest->content_id);
      std::vector<records::FountainSymbolV1> out;
      while (select.step()) {
        records::FountainSymbolV1 symbol;
        symbol.content_id = select.column_text(0);
        // The bounds are the largest values of uint32 and uint8, the types of these fields, so the
        // casts cannot change a value that passed.
        symbol.symbol_id = static_cast<std::uint32_t>(ranged(select, 1, 0xFFFFFFFF));
        symbol.retention_priority = static_cast<std::uint8_t>(ranged(select, 2, 0xFF));
        symbol.symbol_bytes = select.column_blob(3);
        out.push_back(std::move(symbol));
      }
      return out;
    });
  });
  // The symbols arrive in symbol_id order, and the list may be empty. What the set amounts to is
  // decided by classify_fountain_read.
  return classify_fountain_read(std::move(*manifest), std::move(symbols));
}

// Copies all manifests into memory first and parses them after the reader task has ended.
std::vector<FountainDecayCandidate> list_fountain_decay_candidates(SqliteBackend& backend) {
  struct Row {
    std::string content_id, corpus_kind, envelope, admitted_at;
  };
  std::vector<Row> rows = labelled("list_fountain_decay_candidates: ", [&] {
    return backend.run_reader_task([&](Connection& reader) {
      Statement select = reader.prepare(kSelectDecayCandidates);
      std::vector<Row> out;
      while (select.step()) {
        // All four columns must be text, so one NULL or one number fails the listing rather than
        // being read as converted text.
        for (int column = 0; column < 4; ++column) expect_type(select, column, ColumnType::kText);
        out.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                       select.column_text(3)});
      }
      return out;
    });
  });
  std::vector<FountainDecayCandidate> candidates;
  candidates.reserve(rows.size());
  // A row whose envelope or stamp does not parse ends the whole listing with an error; it is not
  // skipped. The two texts stay in the row until parsed, while the ids are moved out.
  for (Row& row : rows) {
    FountainDecayCandidate candidate{std::move(row.content_id), std::move(row.corpus_kind), {}, {}};
    try {
      candidate.envelope = base::json::parse(row.envelope);
    } catch (const base::Error& error) {
      throw StoreError::backend(std::string("decay candidate envelope: ") + error.what());
    }
    try {
      candidate.admitted_at = base::parse_rfc3339_strict(row.admitted_at);
    } catch (const base::Error& error) {
      throw StoreError::backend(std::string("decay candidate admitted_at: ") + error.what());
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace fenra::store::sqlite
