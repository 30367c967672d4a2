// The PostgreSQL read API and chunk append against the physical limit, and against the SQLite
// store doing the same, the three in one loop so that machine noise falls on all alike:
//
//   - a 500-row page of trace summaries and a 500-row page of LLM calls through the read API
//     against bare libpq running the same statement text with the same parameters (text
//     parameters, binary results, as the pool's connections ask) and reading every cell of the
//     result (target 0.8);
//   - a 500-row page of attestations through the PostgreSQL listing against bare libpq likewise
//     (target 0.8; no SQLite side);
//   - a 64-chunk append run of one stream against a bare multi-row insert of the same rows (the
//     stream row, the chunk blobs, the chunk index rows and the epoch count) in one transaction,
//     every value already in its parameter form (target 0.8).
//
// Each pair reports both sides' operations per second, ours over the bare one as `ratio` and
// the PostgreSQL store over the SQLite store as `ratio_vs_sqlite`. The server comes from
// FENRA_TEST_POSTGRES_URL (scripts/with-postgres); without it the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fenra/store/common/trace/llm_call_columns.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/common/read_query/attestation_listing.hpp"
#include "fenra/store/common/read_query/trace_pages.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"
#include "fenra/store/postgres/attestation_listings.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "trace_rows.hpp"

namespace {

namespace pg = fenra::store::postgres;
namespace sqlite = fenra::store::sqlite;
namespace rq = fenra::store::read_query;
namespace et = fenra::engine::trace;
namespace federation = fenra::federation;
using federation::BlobBytes;
using federation::BlobHash;

// The page size is both the LIMIT and the exact count each side must return, so the seeds have to
// hold more visible rows than this. They hold 1,024 traces (64 batches of 16), 4,096 LLM calls and
// 2,000 attestations.
constexpr std::int64_t kPageRows = 500;
constexpr std::uint64_t kTraceBatches = 64;  // 16 traces of 32 events each per batch
constexpr int kLlmCalls = 4096;
constexpr std::size_t kRunChunks = 64;
// One append run therefore carries 64 chunks of 16 KiB, which is 1 MiB of blob bytes.
constexpr std::size_t kChunkBytes = 16 * 1024;

// An unset variable and an empty one both come back as the empty string, which the skip test below
// takes to mean that there is no server.
std::string server_url() {
  const char* url = std::getenv("FENRA_TEST_POSTGRES_URL");
  return url ? url : "";
}

// Answers true when the caller must return at once. It has to run before ReadStores::get() or a
// ScratchPostgres, since both connect to the server while they are constructed.
bool skip_without_server(benchmark::State& state) {
  if (!server_url().empty()) return false;
  state.SkipWithError("FENRA_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)");
  return true;
}

// A migrated database of its own on the test server, dropped at the end, with a bare libpq
// connection beside the store's pool.
class ScratchPostgres {
 public:
  explicit ScratchPostgres(const char* tag) {
    // The counter is shared by all instances, so databases made with the same tag in one process
    // still differ, and the process id separates concurrent runs. The name goes into the SQL
    // unquoted, so a tag may hold only lower-case letters, digits and underscores: PostgreSQL
    // would fold capitals in CREATE DATABASE while the URL below kept them.
    static std::atomic<int> counter{0};
    name_ = "fenra_bench_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(++counter);
    pg::PgConnection::connect(server_url()).exec_script("CREATE DATABASE " + name_);
    const std::string url = server_url();
    // Whatever follows the last slash of the server URL is replaced by the new name: a URL ending
    // in "/postgres" becomes one ending in "/fenra_bench_read_api_4242_1" for process 4242.
    // Connection options written after the database name are dropped along with it.
    url_ = url.substr(0, url.rfind('/') + 1) + name_;
    backend_ = pg::PostgresBackend::open(url_, 2);
    fenra::base::log::Capture quiet;
    pg::run_migrations(*backend_);
    bare_ = PQconnectdb(url_.c_str());
    // PQconnectdb hands back a connection object even when the connection failed, so only the
    // status tells the two apart.
    if (PQstatus(bare_) != CONNECTION_OK) throw std::runtime_error("bare connect failed");
  }
  // Both the bare connection and this object's hold on the pool go first, because PostgreSQL
  // refuses to drop a database that is in use; FORCE ends sessions that still remain. The drop
  // runs through the server's own URL, as a session cannot drop the database it is connected to. A
  // PgError is swallowed because an exception leaving a destructor would end the process.
  ~ScratchPostgres() {
    PQfinish(bare_);
    backend_.reset();
    try {
      pg::PgConnection::connect(server_url())
          .exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const pg::PgError&) {
    }
  }
  pg::PgPool& pool() { return backend_->pool(); }
  const std::shared_ptr<pg::PostgresBackend>& backend() { return backend_; }
  PGconn* bare() { return bare_; }
  // Opens a connection of its own for each call, so seeding leaves no session state on the pool or
  // on the bare connection.
  void script(const std::string& sql) { pg::PgConnection::connect(url_).exec_script(sql); }

 private:
  std::string name_;
  std::string url_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  PGconn* bare_ = nullptr;
};

// A migrated SQLite file with the store's readers, removed at the end.
class ScratchLite {
 public:
  // The file name has the tag and the process id but no counter, so two instances alive at once in
  // one process need different tags.
  explicit ScratchLite(const std::string& tag)
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-" + tag + "-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    ::setenv("FENRA_PERSIST_SQLITE_READERS", "2", 1);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
  }
  ~ScratchLite() {
    // The store has to let go of the file before it is removed. The two suffixed names are the
    // companion files SQLite keeps beside a database in WAL mode; the error code overload keeps a
    // failed removal from throwing out of the destructor.
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }
  const std::shared_ptr<sqlite::SqliteBackend>& backend() { return backend_; }

 private:
  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

// The parameters of one bare statement, copied out of their parameter form before the clock.
struct BareParams {
  // Owns the bytes that `values` points into. Moving a BareParams is fine, since the vector's
  // buffer moves over whole and the strings stay where they are, but a copy would still point into
  // the strings of the original.
  std::vector<std::string> data;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<const char*> values;

  explicit BareParams(const std::vector<pg::PgParam>& params) {
    data.reserve(params.size());
    for (const pg::PgParam& p : params) {
      // The copy also gives text parameters their closing zero byte, which libpq relies on because
      // it ignores the length of a parameter in text format. Binary parameters are read by their
      // length instead.
      data.emplace_back(p.data() ? std::string(p.data(), static_cast<std::size_t>(p.length()))
                                 : std::string());
      lengths.push_back(p.length());
      formats.push_back(p.is_binary() ? 1 : 0);
    }
    // The pointers are taken only once `data` is complete: a short string keeps its characters
    // inside the string object, so a reallocation would leave earlier pointers dangling. SQL NULL
    // is a null pointer, while an empty string is a valid pointer with length 0.
    for (std::size_t i = 0; i < params.size(); ++i)
      values.push_back(params[i].is_null() ? nullptr : data[i].data());
  }
};

// Runs `sql` with `params`, binary results, reads every cell; answers the rows.
int bare_exec(PGconn* connection, const std::string& sql, const BareParams& params) {
  // The null type array leaves the parameter types to the server's inference from the statement,
  // and the closing 1 asks for binary results.
  PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(params.values.size()),
                                  nullptr, params.values.data(), params.lengths.data(),
                                  params.formats.data(), 1);
  const ExecStatusType status = PQresultStatus(result);
  // A SELECT answers PGRES_TUPLES_OK and the inserts of the append run answer PGRES_COMMAND_OK, so
  // this one function serves both. For an insert the row count returned is 0.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // The message belongs to the result, so it is copied before PQclear frees it.
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error("bare exec: " + message);
  }
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  std::uint64_t touched = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) continue;
      const int n = PQgetlength(result, r, c);
      // Adds the cell's length and its first byte, which makes the loop look into the value memory
      // of each non-empty cell. Handing the sum to DoNotOptimize afterwards keeps the compiler
      // from removing the loop.
      touched += static_cast<std::uint64_t>(n) +
                 (n > 0 ? static_cast<unsigned char>(PQgetvalue(result, r, c)[0]) : 0);
    }
  }
  PQclear(result);
  benchmark::DoNotOptimize(touched);
  return rows;
}

// Meant for statements without rows, such as BEGIN and COMMIT; a statement that returns rows
// counts as failed here and throws.
void bare_command(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!ok) throw std::runtime_error(std::string("bare ") + sql);
}

// Times the three sides once per iteration and reports their rates and the two ratios (no
// SQLite figures when `lite` is empty). A side
// answers false when its result is not the expected one; the run then stops with an error.
void run_three(benchmark::State& state, const std::function<bool()>& ours,
               const std::function<bool()>& bare, const std::function<bool()>& lite,
               const std::function<void()>& between = [] {}) {
  try {
    // One untimed round comes first. It checks the answers before anything is measured and takes
    // the cost of first use, such as cold caches, out of the figures. `between` must run before it
    // too, since the append sides have no values until then.
    between();
    if (!ours() || !bare() || (lite && !lite())) {
      state.SkipWithError("a side's answer is not the expected one");
      return;
    }
    std::chrono::nanoseconds ours_time{0}, bare_time{0}, lite_time{0};
    for (auto _ : state) {
      // Preparation stays outside the t0 to t3 intervals and so outside the counters. It is still
      // inside the benchmark loop, so the time per iteration that the library prints includes it,
      // along with all the sides together.
      between();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ours_ok = ours();
      const auto t1 = std::chrono::steady_clock::now();
      const bool bare_ok = bare();
      const auto t2 = std::chrono::steady_clock::now();
      // With no SQLite side this counts as a success and its interval is next to nothing; the
      // counters built on it are left out below.
      const bool lite_ok = !lite || lite();
      const auto t3 = std::chrono::steady_clock::now();
      ours_time += t1 - t0;
      bare_time += t2 - t1;
      lite_time += t3 - t2;
      // The answers are looked at only after the last clock reading, so a slow failure path cannot
      // fall into one side's time.
      if (!ours_ok || !bare_ok || !lite_ok) {
        state.SkipWithError("a side's answer changed");
        return;
      }
    }
    const double n = static_cast<double>(state.iterations());
    auto rate = [n](std::chrono::nanoseconds t) {
      return n / std::chrono::duration<double>(t).count();
    };
    state.counters["pg_per_s"] = rate(ours_time);
    state.counters["bare_pg_per_s"] = rate(bare_time);
    // The iteration count cancels out, leaving the bare time over ours. With 100 iterations taking
    // 0.5 s in ours and 0.4 s in the bare side, the rates are 200 and 250 per second and the ratio
    // is 0.8.
    state.counters["ratio"] = rate(ours_time) / rate(bare_time);
    if (lite) {
      state.counters["sqlite_per_s"] = rate(lite_time);
      state.counters["ratio_vs_sqlite"] = rate(ours_time) / rate(lite_time);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

std::size_t count_items(const std::string& json, std::string_view member) {
  std::size_t n = 0;
  // Counts textual matches without parsing. Callers pass the name with its quotes and colon, which
  // cannot match inside a JSON string value because the quotes there are escaped. The count equals
  // the number of items only while each item has that member exactly once.
  for (std::size_t at = json.find(member); at != std::string::npos; at = json.find(member, at + 1))
    ++n;
  return n;
}

// The same LLM calls on both stores: 4096 calls, 8 per trace, two models.
const char* const kPgLlmCalls =
    "INSERT INTO fenralens.trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, "
    "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
    "service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text) SELECT 'trace-llm-' || (g / 8), 'thought-llm-' || (g / 2), 'task-' "
    "|| (g % 7), g + 1, 'DMA_RESULTS', 0, g % 2, to_timestamp(1748779200.25 + g), 412.5, "
    "'EthicalPDMAEvaluator', 'llm_service', CASE WHEN g % 3 = 0 THEN 'model-large' ELSE "
    "'model-small' END, 'https://llm.example/v1', CASE WHEN g % 3 = 0 THEN 'model-large' ELSE "
    "'model-small' END, 1830, 412, 7320, 1648, 0.00214, 'ok', 1, 0, repeat('h', 64), "
    "repeat('p', 600), repeat('r', 400) FROM generate_series(0, 4095) g";
// Has to yield the same rows as the PostgreSQL statement above, so the two change together. A
// recursive query takes the place of generate_series, and SQLite's printf('%.64c', 'h') repeats
// the letter 64 times as repeat does. Row g = 9, for example, is trace-llm-1, thought-llm-4,
// task-2, attempt 1 and model-large. Timestamps lie one second apart, so ordering by time has no
// ties.
const char* const kLiteLlmCalls =
    "WITH RECURSIVE s(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < 4095) "
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, "
    "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
    "service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text) SELECT 'trace-llm-' || (g / 8), 'thought-llm-' || (g / 2), 'task-' "
    "|| (g % 7), g + 1, 'DMA_RESULTS', 0, g % 2, strftime('%Y-%m-%dT%H:%M:%f', 1748779200.25 + g, "
    "'unixepoch') || '+00:00', 412.5, 'EthicalPDMAEvaluator', 'llm_service', CASE WHEN g % 3 = 0 "
    "THEN 'model-large' ELSE 'model-small' END, 'https://llm.example/v1', CASE WHEN g % 3 = 0 "
    "THEN 'model-large' ELSE 'model-small' END, 1830, 412, 7320, 1648, 0.00214, 'ok', 1, 0, "
    "printf('%.64c', 'h'), printf('%.600c', 'p'), printf('%.400c', 'r') FROM s";

// Both stores with the same trace events and LLM calls, built once for the run.
class ReadStores {
 public:
  // Built on the first call, which comes after the caller's server check, and kept until the
  // process exits. The library may call a benchmark function several times while it settles the
  // iteration count, and those calls then reuse the seeded stores.
  static ReadStores& get() {
    static ReadStores stores;
    return stores;
  }
  ScratchPostgres postgres{"read_api"};
  ScratchLite lite{"pg-read-api-sqlite"};

 private:
  ReadStores() {
    // Each batch is generated once and handed to both stores, so their pages are cut from
    // identical trace events.
    lite.backend()->run_writer_task([&](sqlite::Connection& db) {
      for (std::uint64_t batch = 0; batch < kTraceBatches; ++batch) {
        const std::vector<fenra::records::TraceEventRow> rows = fenra::bench::make_trace_batch(
            batch, fenra::bench::ThoughtSignatures::kFirstOfEachThought);
        sqlite::insert_trace_events(db, rows);
        pg::insert_trace_events(postgres.pool(), rows);
      }
      db.execute_batch(kLiteLlmCalls);
    });
    postgres.script(kPgLlmCalls);
    // Refreshes the planner's statistics right after the bulk load, so that neither PostgreSQL
    // side is planned on estimates made for empty tables.
    postgres.script("ANALYZE");
  }
};

void BM_PostgresTraceSummaryPageRatio(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ReadStores& stores = ReadStores::get();
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  const rq::TraceFilter filter;
  // The page's statement as the read API builds it for this filter and caller.
  pg::PagedQuery q;
  // The predicate is given the number of parameters bound so far, and its text and parameters
  // enter the query together, before the limit is bound.
  pg::PgPredicate visible = pg::scope_filter_params(scope, "cohort_scope", "cohort_target_id",
                                                    std::nullopt, std::nullopt, q.size());
  q.where(std::move(visible.sql), std::move(visible.params));
  const std::string where = q.where_clause();
  // The bind call answers the placeholder text, which is pasted after LIMIT below, so the limit's
  // number stays right however many parameters the visibility predicate brought.
  const std::string limit_at = q.bind(pg::PgParam(kPageRows));
  const std::string sql = "SELECT " + fenra::store::postgres_trace_summary_columns() +
                          " FROM fenralens.trace_events " + where +
                          " GROUP BY trace_id ORDER BY started_at DESC, trace_id COLLATE \"C\" "
                          "DESC LIMIT " +
                          limit_at;
  // Copies the parameters as they stand, so it has to follow the last bind.
  const BareParams params(q.params());
  run_three(
      state,
      [&] {
        // The store answers JSON text, and counting its items falls inside the measured time here
        // and on the SQLite side. The cost is one scan over the page.
        return count_items(fenra::store::postgres::list_trace_summaries(stores.postgres.pool(), filter,
                                                             std::nullopt, kPageRows, scope),
                           "\"started_at\":") == static_cast<std::size_t>(kPageRows);
      },
      [&] { return bare_exec(stores.postgres.bare(), sql, params) == kPageRows; },
      [&] {
        return count_items(sqlite::list_trace_summaries(*stores.lite.backend(), filter,
                                                        std::nullopt, kPageRows, scope),
                           "\"started_at\":") == static_cast<std::size_t>(kPageRows);
      });
}
// Real time is used because most of a query's work may happen in the server process, which this
// process's CPU time would not show.
BENCHMARK(BM_PostgresTraceSummaryPageRatio)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_PostgresLlmCallPageRatio(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ReadStores& stores = ReadStores::get();
  const et::LlmCallFilter filter;
  // The filter is empty and there is no cursor, so the statement has no WHERE clause and the limit
  // is its only parameter, $1.
  const std::string sql = "SELECT " + fenra::store::trace::llm_call_select_list() +
                          " FROM fenralens.trace_llm_calls lc ORDER BY lc.ts DESC, lc.trace_id "
                          "COLLATE \"C\" DESC, lc.attempt_index DESC LIMIT $1";
  const BareParams params({pg::PgParam(kPageRows)});
  run_three(
      state,
      [&] {
        return count_items(fenra::store::postgres::list_llm_calls(stores.postgres.pool(), filter,
                                                       std::nullopt, kPageRows),
                           "\"handler_name\":") == static_cast<std::size_t>(kPageRows);
      },
      [&] { return bare_exec(stores.postgres.bare(), sql, params) == kPageRows; },
      [&] {
        return count_items(fenra::store::sqlite::list_llm_calls(*stores.lite.backend(), filter,
                                                     std::nullopt, kPageRows),
                           "\"handler_name\":") == static_cast<std::size_t>(kPageRows);
      });
}
BENCHMARK(BM_PostgresLlmCallPageRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// 2,000 federation-tier attestations of one attester about 50 subjects, each with a 200-byte
// note in its envelope: the rows the attestation page reads, inserted as stored rows (the page
// reads and decodes them; it does not verify them).
const char* const kPgAttestations =
    "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
    "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
    "VALUES ('attester', 'AAAA', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', 's', "
    "'attester', now(), 'h', now());\n"
    "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "persist_row_hash, subject_key_ids, cohort_scope, tier, admitted_at) SELECT 'att-' || "
    "lpad(g::text, 6, '0'), 'attester', 'subject-' || (g % 50), 'vouches_for', 0.75, "
    "to_timestamp(1748779200 + g), '{\"dimension\":\"quality\",\"note\":\"' || repeat('n', "
    "200) || '\"}', sha256(g::text::bytea), repeat('s', 88), 'attester', now(), 'hash-' || g, "
    "'[]', 'federation', 'federation', now() FROM generate_series(0, 1999) g;\n"
    "ANALYZE fenralens.federation_attestations;";

void BM_PostgresAttestationPageRatio(benchmark::State& state) {
  if (skip_without_server(state)) return;
  ReadStores& stores = ReadStores::get();
  // The seed runs once per process even when the library calls this function again. It uses fixed
  // ids, 'att-000000' to 'att-001999', so a second run would insert the same ids again.
  static const bool seeded = [&] {
    stores.postgres.script(kPgAttestations);
    return true;
  }();
  (void)seeded;
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  const fenra::records::AttestationFilter filter;
  // The page's statement as the listing builds it for this filter and caller.
  const rq::ScoreConditions conditions =
      rq::attestation_listing_conditions(rq::PlaceholderStyle::kPostgres, filter, scope);
  pg::PagedQuery q;
  // The condition texts already carry their placeholder numbers, so the values must be bound in
  // the listed order and before anything else. The placeholders that bind answers are not needed
  // here. With two values the limit bound afterwards becomes $3.
  for (const rq::FilterValue& value : conditions.values()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      q.bind(*text);
    } else if (const auto* real = std::get_if<double>(&value)) {
      q.bind(*real);
    } else if (const auto* at = std::get_if<fenra::base::Instant>(&value)) {
      q.bind(*at);
    } else {
      // The remaining case is taken to be a list of strings; any other alternative added to
      // FilterValue would make std::get throw here.
      q.bind(pg::text_array_param(std::get<std::vector<std::string>>(value)));
    }
  }
  for (const std::string& condition : conditions.conditions()) q.where(condition);
  const std::string limit_at = q.bind(pg::PgParam(kPageRows));
  const std::string sql =
      "SELECT attestation_id::text, attesting_key_id, attested_key_id, attestation_type, "
      "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
      "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
      "withdraws_admission_rule::int4 AS withdraws_admission_rule, cohort_scope, tier, "
      "promoted_at, additional_scrubs FROM fenralens.federation_attestations " +
      q.where_clause() + " ORDER BY asserted_at DESC, attestation_id COLLATE \"C\" DESC LIMIT " +
      limit_at;
  const BareParams params(q.params());
  // The null argument at the end leaves the SQLite side empty, so only the two PostgreSQL rates
  // and their ratio are reported.
  run_three(
      state,
      [&] {
        // The listing answers decoded records rather than JSON text, so the check is just the
        // number of items.
        return pg::list_attestations(stores.postgres.pool(), filter, std::nullopt, kPageRows,
                                     scope)
                   .items.size() == static_cast<std::size_t>(kPageRows);
      },
      [&] { return bare_exec(stores.postgres.bare(), sql, params) == kPageRows; }, nullptr);
}
BENCHMARK(BM_PostgresAttestationPageRatio)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// ---- the append run ----------------------------------------------------------------------

constexpr std::string_view kAppendStream = "bench-append-stream";

// The run of iteration `run`: 64 distinct plaintext chunks at seqs 64 * run onwards.
federation::StreamAppend append_run(std::uint64_t run) {
  federation::StreamAppend out;
  out.stream_id = std::string(kAppendStream);
  out.cohort_scope = "federation";
  out.tier = federation::CryptoTier::Plaintext;
  // All runs go into epoch 0, so they share one count row, which each run raises by 64.
  out.epoch = 0;
  for (std::size_t i = 0; i < kRunChunks; ++i) {
    BlobBytes bytes(kChunkBytes);
    for (std::size_t b = 0; b < bytes.size(); ++b)
      bytes[b] = static_cast<std::uint8_t>((b * 7 + i * 13 + run * 31) >> 2);
    // Stamps the run number, low byte first, and the chunk index over the pattern, which keeps
    // chunks distinct through 65,536 runs; run 258 starts with the bytes 2 and 1. Blobs are keyed
    // by their hash, so a repeated chunk would be skipped on conflict and the insert would measure
    // less work.
    bytes[0] = static_cast<std::uint8_t>(run);
    bytes[1] = static_cast<std::uint8_t>(run >> 8);
    bytes[2] = static_cast<std::uint8_t>(i);
    // Sequence numbers continue from run to run: run 2 covers 128 to 191. The size comes from the
    // constant because `bytes` has already been moved from by then.
    out.chunks.push_back(
        {run * kRunChunks + i, federation::blob_body::Inline{std::move(bytes)}, kChunkBytes});
  }
  return out;
}

// The bare statements of one run, their values in parameter form.
struct BareRun {
  std::string blobs_sql;
  // Optional only because BareParams has no default constructor. bare_run fills all four sets, and
  // bare_append dereferences them without a check.
  std::optional<BareParams> blobs;
  std::string index_sql;
  std::optional<BareParams> index;
  std::optional<BareParams> stream;
  std::optional<BareParams> count;
};

// Only the first run inserts the stream row; later runs hit the conflict and change nothing, but
// still pay for the statement.
constexpr const char* kBareStream =
    "INSERT INTO fenralens.federation_streams (stream_id, cohort_scope, community_key_id, "
    "owner_key_id, created_at) VALUES ($1, $2, NULL, NULL, now()) ON CONFLICT (stream_id) DO "
    "NOTHING";
// Adds to the stored count instead of replacing it: the first run leaves 64, the second 128.
constexpr const char* kBareCount =
    "INSERT INTO fenralens.federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES "
    "($1, $2, $3) ON CONFLICT (stream_id, epoch) DO UPDATE SET chunk_count = "
    "fenralens.federation_stream_epoch_counts.chunk_count + excluded.chunk_count";

// Builds two multi-row inserts side by side, one row per chunk, along with the parameters of the
// stream and count statements. At 5 and 6 parameters a chunk they take 320 and 384, far below the
// 65,535 that one PostgreSQL statement can carry.
BareRun bare_run(const federation::StreamAppend& run) {
  BareRun out;
  std::vector<pg::PgParam> blobs, index;
  out.blobs_sql =
      "INSERT INTO fenralens.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, "
      "size_bytes, media_type, cohort_scope, crypto_tier, author_key_id) VALUES ";
  out.index_sql =
      "INSERT INTO fenralens.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
      "size_bytes, created_at, plaintext_size_bytes) VALUES ";
  for (std::size_t i = 0; i < run.chunks.size(); ++i) {
    const BlobBytes& bytes = std::get<federation::blob_body::Inline>(run.chunks[i].body).bytes;
    // Hashing happens here, before the clock starts, and the one digest serves both the blob row
    // and the index row that refers to it.
    const BlobHash sha = fenra::crypto::sha256(bytes);
    // Numbers placeholders from the parameters already pushed, so a row's text must be written
    // before its values are added. For the second chunk the vector holds 5 entries and b(1) to
    // b(5) give $6 to $10. The index lambda below works the same way in steps of 6.
    const auto b = [&](int k) { return "$" + std::to_string(blobs.size() + k); };
    out.blobs_sql += (i ? ", (" : "(") + b(1) + ", 'inline', " + b(2) + ", NULL, " + b(3) +
                     ", NULL, " + b(4) + ", " + b(5) + ", NULL)";
    blobs.push_back(pg::PgParam::bytes(sha));
    blobs.push_back(pg::PgParam::bytes(bytes));
    blobs.emplace_back(static_cast<std::int64_t>(bytes.size()));
    blobs.emplace_back(run.cohort_scope);
    // A fixed word that has to agree with the tier append_run sets; changing one without the other
    // would make the two sides store different rows.
    blobs.emplace_back("plaintext");
    const auto x = [&](int k) { return "$" + std::to_string(index.size() + k); };
    out.index_sql += (i ? ", (" : "(") + x(1) + ", " + x(2) + ", " + x(3) + ", " + x(4) + ", " +
                     x(5) + ", now(), " + x(6) + ")";
    index.emplace_back(run.stream_id);
    index.emplace_back(static_cast<std::int64_t>(run.chunks[i].seq));
    index.push_back(pg::PgParam::bytes(sha));
    index.emplace_back(static_cast<std::int64_t>(run.epoch));
    index.emplace_back(static_cast<std::int64_t>(bytes.size()));
    index.emplace_back(static_cast<std::int64_t>(run.chunks[i].plaintext_size));
  }
  out.blobs_sql += " ON CONFLICT (sha256) DO NOTHING";
  out.index_sql += " ON CONFLICT (stream_id, seq) DO NOTHING";
  // BareParams copies the bytes, so the local parameter vectors may go out of scope when this
  // function returns.
  out.blobs.emplace(blobs);
  out.index.emplace(index);
  out.stream.emplace(std::vector<pg::PgParam>{pg::PgParam(run.stream_id),
                                              pg::PgParam(run.cohort_scope)});
  out.count.emplace(std::vector<pg::PgParam>{
      pg::PgParam(run.stream_id), pg::PgParam(static_cast<std::int64_t>(run.epoch)),
      pg::PgParam(static_cast<std::int64_t>(run.chunks.size()))});
  return out;
}

// All four statements share one transaction and so pay for a single commit. A failing statement
// throws before COMMIT, and run_three then ends the benchmark.
void bare_append(PGconn* connection, const BareRun& run) {
  bare_command(connection, "BEGIN");
  bare_exec(connection, kBareStream, *run.stream);
  bare_exec(connection, run.blobs_sql, *run.blobs);
  bare_exec(connection, run.index_sql, *run.index);
  bare_exec(connection, kBareCount, *run.count);
  bare_command(connection, "COMMIT");
}

void BM_PostgresChunkAppendRatio(benchmark::State& state) {
  if (skip_without_server(state)) return;
  // Each side needs a database of its own because all of them write the same run: in a shared one,
  // the second writer would meet the hashes and sequence numbers of the first and skip its rows.
  // The databases are new on each call of this function, so the run number can start at 0 again.
  ScratchPostgres store("append_store");
  ScratchPostgres bare("append_bare");
  ScratchLite lite("pg-append-sqlite");
  const pg::PostgresBlobStorage pg_blobs(store.backend());
  const sqlite::SqliteBlobStorage lite_blobs(lite.backend());
  std::uint64_t next = 0;
  federation::StreamAppend run;
  std::optional<BareRun> values;
  const auto all_stored = [](const std::vector<federation::ChunkSlotAnswer>& answers) {
    // Checks only that there is one answer per chunk, not what each answer says.
    return answers.size() == kRunChunks;
  };
  run_three(
      state, [&] { return all_stored(pg_blobs.put_blob_chunk(run)); },
      [&] {
        // Failures on this side show up as exceptions, so reaching the next line is the success
        // answer.
        bare_append(bare.bare(), *values);
        return true;
      },
      [&] { return all_stored(lite_blobs.put_blob_chunk(run)); },
      [&] {
        // The run must be replaced before the bare values are built from it, so that all sides
        // append the same chunks. Each round takes a new number; run 0 goes to the untimed round,
        // and the first timed one is run 1.
        run = append_run(next++);
        values.emplace(bare_run(run));
      });
  // The rates count whole runs, so multiply by this for chunks: 100 runs per second are 6,400
  // chunks, or 100 MiB, per second.
  state.counters["chunks_per_run"] = static_cast<double>(kRunChunks);
}
BENCHMARK(BM_PostgresChunkAppendRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
