/*
 * Stores fountain-coded content, meaning a manifest, its symbols and for an aggregate one more
 * row, and reads it back. Both puts run their checks first and then share put_unit, which does all
 * the writes of one call in a single transaction on a single pooled client. The reads open no
 * explicit transaction; they run one SELECT, decode its columns by name and leave narrowing,
 * conversion or classification to shared helpers. A PgError from a statement is rethrown as a
 * StoreError that begins with the label of the failing step.
 */
#include "fenra/store/postgres/fountain_store.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/aggregation_tier.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

// The first row for a (content_id, corpus_kind) pair wins: a later put with another manifest
// changes nothing here and raises no error. The thirteen placeholders follow the parameter list in
// put_unit, so a new column has to be added in both places at the same position.
constexpr std::string_view kInsertManifest =
    "INSERT INTO fenralens.content_manifest (content_id, corpus_kind, manifest_version, "
    "n_source, k_repair, symbol_size, original_content_length, min_viable_symbols, "
    "symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT (content_id, corpus_kind) DO "
    "NOTHING";
// The key has no corpus_kind, so manifests that share a content_id under different corpus kinds
// also share these rows. A later put overwrites priority and bytes, and symbols it does not list
// stay as they were.
constexpr std::string_view kUpsertSymbol =
    "INSERT INTO fenralens.content_symbols (content_id, symbol_id, retention_priority, "
    "symbol_bytes) VALUES ($1,$2,$3,$4) ON CONFLICT (content_id, symbol_id) DO UPDATE SET "
    "retention_priority = EXCLUDED.retention_priority, symbol_bytes = EXCLUDED.symbol_bytes";
// The pair in the WHERE clause is also the conflict target of the insert, which PostgreSQL accepts
// only with a unique index on it, so at most one row comes back.
constexpr std::string_view kSelectManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
    "signature_ml_dsa_65, pqc_key_id FROM fenralens.content_manifest WHERE content_id = $1 AND "
    "corpus_kind = $2";
// The SMALLINT priority is widened in the query: the column readers read 4- and 8-byte integers.
constexpr std::string_view kSelectSymbols =
    "SELECT content_id, symbol_id, retention_priority::integer AS retention_priority, "
    "symbol_bytes FROM fenralens.content_symbols WHERE content_id = $1 ORDER BY symbol_id ASC";

// A repeated aggregate_content_id keeps the first row, including its first aggregated_at_unix_ms.
constexpr std::string_view kInsertAggregation =
    "INSERT INTO fenralens.content_aggregation (aggregate_content_id, source_corpus_kind, "
    "aggregation_level, fan_in, member_commitment, aggregation_meta, aggregated_at_unix_ms) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (aggregate_content_id) DO NOTHING";
constexpr std::string_view kSelectAggregation =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms FROM "
    "fenralens.content_aggregation WHERE aggregate_content_id = $1";
// The id breaks ties between equal timestamps, so the rows that LIMIT keeps are the same from call
// to call while the table does not change.
constexpr std::string_view kSelectAggregationsAtLevel =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms FROM "
    "fenralens.content_aggregation WHERE aggregation_level = $1 ORDER BY aggregated_at_unix_ms "
    "ASC, aggregate_content_id ASC LIMIT $2";

// With neither WHERE nor ORDER BY this returns every manifest in whatever order the server picks,
// so callers must not rely on the order.
constexpr std::string_view kSelectDecayCandidates =
    "SELECT content_id, corpus_kind, envelope, admitted_at FROM fenralens.content_manifest";

// Runs fn and hands back exactly what it returns, void included. Only PgError is translated; any
// other exception passes through unchanged, so a StoreError raised inside fn does not gain a
// second label.
template <typename F>
decltype(auto) labelled(std::string_view label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw StoreError::backend(std::string(label) + error.what());
  }
}

// The texts of one put's statements: a plain unit and an aggregate composite name them apart.
struct PutLabels {
  // Each text ends in a colon and a space because labelled puts the error text directly after it,
  // as in "begin fountain tx: " followed by the server's message. The initialisers below fill the
  // fields by position.
  std::string_view begin, manifest, symbols, commit;
};
constexpr PutLabels kUnitLabels{"begin fountain tx: ", "insert content_manifest: ",
                                "insert content_symbols: ", "commit fountain tx: "};
constexpr PutLabels kCompositeLabels{"begin aggregation tx: ",
                                     "insert composite content_manifest: ",
                                     "insert composite content_symbols: ",
                                     "commit aggregation tx: "};

// One transaction on one client: the manifest row (an existing row stays), the symbols upserted
// in list order, then `more` on the same client, then the commit. Any failure after the begin
// rolls back, so nothing of the put is committed.
template <typename More>
void put_unit(const PostgresBackend& backend, const records::FountainManifestV1& manifest,
              const std::vector<records::FountainSymbolV1>& symbols, const PutLabels& labels,
              More&& more) {
  // Both JSON texts are built before a client is taken, so a failure while writing them leaves no
  // transaction open and holds no connection. The array keeps the order of symbol_hashes, which
  // get_fountain_manifest restores element by element.
  base::json::Array list;
  for (const std::string& hash : manifest.symbol_hashes) list.emplace_back(hash);
  const std::string hashes = base::json::write_compact(base::json::Value(std::move(list)));
  const std::string envelope = base::json::write_compact_sorted(manifest.envelope);

  PgPool::Client client = backend.client();
  // BEGIN stands outside the try block: if it fails there is no transaction to roll back.
  labelled(labels.begin, [&] { client->exec("BEGIN"); });
  try {
    labelled(labels.manifest, [&] {
      // The numbers are bound as 64-bit integers whatever their width in the record;
      // get_fountain_manifest narrows them again on the way back.
      client->exec(kInsertManifest,
                   {PgParam(manifest.content_id), PgParam(manifest.corpus_kind),
                    PgParam(static_cast<std::int64_t>(manifest.manifest_version)),
                    PgParam(static_cast<std::int64_t>(manifest.n_source)),
                    PgParam(static_cast<std::int64_t>(manifest.k_repair)),
                    PgParam(static_cast<std::int64_t>(manifest.symbol_size)),
                    PgParam(static_cast<std::int64_t>(manifest.original_content_length)),
                    PgParam(static_cast<std::int64_t>(manifest.min_viable_symbols)),
                    PgParam(hashes), PgParam(envelope), PgParam(manifest.signature),
                    PgParam(manifest.signature_ml_dsa_65), PgParam(manifest.pqc_key_id)});
    });
    // One statement per symbol. An empty list still commits the manifest. If a symbol_id occurs
    // twice in the list, as in 0, 1, 1, this loop leaves two rows and the last entry supplies the
    // bytes of symbol 1.
    for (const records::FountainSymbolV1& symbol : symbols) {
      labelled(labels.symbols, [&] {
        client->exec(kUpsertSymbol, {PgParam(symbol.content_id),
                                     PgParam(static_cast<std::int64_t>(symbol.symbol_id)),
                                     PgParam(static_cast<std::int64_t>(symbol.retention_priority)),
                                     PgParam::bytes(symbol.symbol_bytes)});
      });
    }
    // The extra step has to run before COMMIT, so that an exception from it reaches the same
    // handler and undoes the manifest and symbols as well.
    std::forward<More>(more)(*client);
    labelled(labels.commit, [&] { client->exec("COMMIT"); });
  } catch (...) {
    // The first failure is what propagates; a rollback that fails too leaves the connection
    // to the pool's own check, and nothing of the unit was committed either way.
    try {
      client->exec("ROLLBACK");
    } catch (const PgError&) {
    }
    // Once the inner handler has finished, the exception being handled is again the one from the
    // outer try, so the bare throw sends on that one and not the rollback's.
    throw;
  }
}

// The braces fill AggregationRow by position, so the order here must follow its fields. Braced
// initialisers are evaluated left to right, which means the first unreadable column is the one
// reported. Both aggregation SELECTs have to return all seven names.
AggregationRow aggregation_row(const PgResult& r, int row) {
  return {decode_column(r, row, "aggregate_content_id", &PgResult::text),
          decode_column(r, row, "source_corpus_kind", &PgResult::text),
          decode_column(r, row, "aggregation_level", &PgResult::int64),
          decode_column(r, row, "fan_in", &PgResult::int64),
          decode_column(r, row, "member_commitment", &PgResult::text),
          decode_column(r, row, "aggregation_meta", &PgResult::bytes),
          decode_column(r, row, "aggregated_at_unix_ms", &PgResult::int64)};
}

}  // namespace

// Putting the same content again keeps the stored manifest but writes the given symbols anew. The
// empty callback means that nothing else joins the transaction.
void put_fountain_content(const PostgresBackend& backend,
                          const records::FountainManifestV1& manifest,
                          const std::vector<records::FountainSymbolV1>& symbols) {
  check_fountain_put(manifest, symbols);
  put_unit(backend, manifest, symbols, kUnitLabels, [](PgConnection&) {});
}

// All five checks come before put_unit, so a check that throws costs no connection and writes no
// row.
void put_aggregated_tier(const PostgresBackend& backend,
                         const records::FountainManifestV1& manifest,
                         const std::vector<records::FountainSymbolV1>& symbols,
                         const records::AggregationMetaV1& meta,
                         std::int64_t aggregated_at_unix_ms) {
  check_fountain_admission(manifest, symbols);
  check_aggregation_meta(meta, manifest);
  check_original_content_length(manifest);
  // This check and the next come ahead of the casts of aggregation_level and fan_in to
  // std::int64_t in the insert below.
  check_aggregation_level_i64(meta);
  check_fan_in_i64(meta);
  // The callback captures by reference, which holds because put_unit calls it before returning. It
  // uses the client it is given, not a new one, since a second connection would be outside the
  // transaction and its row would survive a rollback.
  put_unit(backend, manifest, symbols, kCompositeLabels, [&](PgConnection& client) {
    labelled("insert content_aggregation: ", [&] {
      client.exec(kInsertAggregation,
                  {PgParam(meta.aggregate_content_id), PgParam(meta.source_corpus_kind),
                   PgParam(static_cast<std::int64_t>(meta.aggregation_level)),
                   PgParam(static_cast<std::int64_t>(meta.fan_in)),
                   PgParam(meta.member_commitment), PgParam::bytes(meta.aggregation_meta),
                   PgParam(aggregated_at_unix_ms)});
    });
  });
}

// An unknown id gives nullopt, while a failed query or an unreadable column throws, so callers can
// tell absence from error.
std::optional<records::AggregationRecordV1> get_aggregation(const PostgresBackend& backend,
                                                            std::string_view aggregate_content_id) {
  PgPool::Client client = backend.client();
  const PgResult r = labelled("read content_aggregation: ", [&] {
    return client->exec(kSelectAggregation, {PgParam(aggregate_content_id)});
  });
  if (r.rows() == 0) return std::nullopt;
  return aggregation_record(aggregation_row(r, 0));
}

std::vector<records::AggregationRecordV1> list_aggregations_at_level(
    const PostgresBackend& backend, std::int64_t level, std::int64_t limit) {
  PgPool::Client client = backend.client();
  const PgResult r = labelled("list content_aggregation: ", [&] {
    // PostgreSQL rejects a negative LIMIT with an error, so a limit of -5 is sent as 0 and gives
    // an empty list.
    return client->exec(kSelectAggregationsAtLevel,
                        {PgParam(level), PgParam(limit < 0 ? std::int64_t{0} : limit)});
  });
  std::vector<AggregationRow> rows;
  rows.reserve(4);
  // All rows are decoded before the first is converted, so an unreadable column in the last row is
  // reported ahead of a conversion failure in the first.
  for (int row = 0; row < r.rows(); ++row) rows.push_back(aggregation_row(r, row));
  std::vector<records::AggregationRecordV1> records;
  records.reserve(rows.size());
  for (AggregationRow& row : rows) records.push_back(aggregation_record(std::move(row)));
  return records;
}

std::optional<records::FountainManifestV1> get_fountain_manifest(const PostgresBackend& backend,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind) {
  PgPool::Client client = backend.client();
  const PgResult r = labelled("read content_manifest: ", [&] {
    return client->exec(kSelectManifest, {PgParam(content_id), PgParam(corpus_kind)});
  });
  if (r.rows() == 0) return std::nullopt;
  // The numbers are collected at the width of their readers and reach the manifest only through
  // narrow_fountain_manifest_numbers further down. A new numeric column therefore needs a line
  // here and handling there.
  FountainManifestNumbers numbers;
  numbers.manifest_version = decode_column(r, 0, "manifest_version", &PgResult::int32);
  numbers.n_source = decode_column(r, 0, "n_source", &PgResult::int64);
  numbers.k_repair = decode_column(r, 0, "k_repair", &PgResult::int64);
  numbers.symbol_size = decode_column(r, 0, "symbol_size", &PgResult::int64);
  numbers.original_content_length =
      decode_column(r, 0, "original_content_length", &PgResult::int64);
  numbers.min_viable_symbols = decode_column(r, 0, "min_viable_symbols", &PgResult::int64);
  const base::json::Value hashes = decode_column(r, 0, "symbol_hashes", &PgResult::json);
  records::FountainManifestV1 manifest;
  manifest.content_id = decode_column(r, 0, "content_id", &PgResult::text);
  manifest.corpus_kind = decode_column(r, 0, "corpus_kind", &PgResult::text);
  // The column can hold valid JSON of another type, so the type is tested before as_array. An
  // empty array passes and gives an empty list.
  if (!hashes.is_array()) throw StoreError::backend("symbol_hashes not a JSON array");
  for (const base::json::Value& hash : hashes.as_array()) {
    // One element of another type fails the whole read; skipping it would shift the positions of
    // the hashes after it.
    if (!hash.is_string()) throw StoreError::backend("symbol_hashes element not a string");
    manifest.symbol_hashes.push_back(hash.as_string());
  }
  narrow_fountain_manifest_numbers(numbers, manifest);
  manifest.envelope = decode_column(r, 0, "envelope", &PgResult::json);
  manifest.signature = decode_column(r, 0, "signature", &PgResult::text);
  manifest.signature_ml_dsa_65 = decode_column(r, 0, "signature_ml_dsa_65", &PgResult::text);
  manifest.pqc_key_id = decode_column(r, 0, "pqc_key_id", &PgResult::text);
  return manifest;
}

// A missing manifest gives nullopt, whereas a manifest without symbol rows goes on to
// classify_fountain_read with an empty list. Manifest and symbols come from two separate
// statements, so a put that commits in between can show up in the symbols alone.
std::optional<FountainRead> get_fountain_content(const PostgresBackend& backend,
                                                 std::string_view content_id,
                                                 std::string_view corpus_kind) {
  std::optional<records::FountainManifestV1> manifest =
      get_fountain_manifest(backend, content_id, corpus_kind);
  if (!manifest) return std::nullopt;
  PgPool::Client client = backend.client();
  const PgResult r = labelled("read content_symbols: ", [&] {
    // Symbols are looked up by content_id only, because their table does not record a corpus kind.
    return client->exec(kSelectSymbols, {PgParam(manifest->content_id)});
  });
  std::vector<records::FountainSymbolV1> symbols;
  symbols.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    const std::int64_t id = decode_column(r, row, "symbol_id", &PgResult::int64);
    const std::int64_t priority = decode_column(r, row, "retention_priority", &PgResult::int32);
    records::FountainSymbolV1 symbol;
    symbol.symbol_bytes = decode_column(r, row, "symbol_bytes", &PgResult::bytes);
    symbol.content_id = decode_column(r, row, "content_id", &PgResult::text);
    // The test must precede the cast, which would wrap: 4294967295 is accepted, while 4294967296
    // would turn into symbol 0.
    if (id < 0 || id > 0xFFFFFFFF) throw StoreError::backend("symbol_id out of u32 range");
    // The same holds for eight bits: 255 is accepted, and 256 would turn into priority 0.
    if (priority < 0 || priority > 0xFF) {
      throw StoreError::backend("retention_priority out of u8 range");
    }
    symbol.symbol_id = static_cast<std::uint32_t>(id);
    symbol.retention_priority = static_cast<std::uint8_t>(priority);
    symbols.push_back(std::move(symbol));
  }
  return classify_fountain_read(std::move(*manifest), std::move(symbols));
}

// Holds the whole manifest table's candidates in memory at once, envelopes included, so the cost
// grows with the table. One unreadable row fails the entire list.
std::vector<FountainDecayCandidate> list_fountain_decay_candidates(
    const PostgresBackend& backend) {
  PgPool::Client client = backend.client();
  const PgResult r = labelled("list_fountain_decay_candidates: ",
                              [&] { return client->exec(kSelectDecayCandidates); });
  std::vector<FountainDecayCandidate> candidates;
  candidates.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    candidates.push_back({decode_column(r, row, "content_id", &PgResult::text),
                          decode_column(r, row, "corpus_kind", &PgResult::text),
                          decode_column(r, row, "envelope", &PgResult::json),
                          decode_column(r, row, "admitted_at", &PgResult::instant)});
  }
  return candidates;
}

}  // namespace fenra::store::postgres
