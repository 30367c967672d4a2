// The SQLite read API against the physical limit, side by side in one loop so that machine
// noise falls on both alike. Each pair reads one store file: our side through the read API (a
// pooled reader, the row decoders and the page's JSON), the bare side on a connection of its own
// with bare sqlite3 calls running the same statement text with the same binds and stepping the
// same columns, or reading the same rows and doing the same hashing. Every ratio is our rate
// over the bare one.
//
//   - a 500-row page of trace summaries and a 500-row page of LLM calls (target 0.7);
//   - a filtered count of traces (target 0.7);
//   - a byte range across a 64-chunk plaintext DAG against bare reads of its chunk rows, each
//     checked against its address as ours is (target 0.8);
//   - an inclusion proof in a 100,000-chunk stream log against the bare read of the chunk
//     hashes and the same leaf, node and root hashing (target 0.8).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/common/read_query/trace_pages.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/verify/transparency.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "trace_rows.hpp"

namespace {

namespace sqlite = fenra::store::sqlite;
namespace rq = fenra::store::read_query;
namespace et = fenra::engine::trace;
namespace federation = fenra::federation;
using federation::BlobBytes;
using federation::BlobHash;

constexpr std::int64_t kPageRows = 500;
constexpr std::uint64_t kTraceBatches = 64;  // 16 traces of 32 events each per batch
constexpr std::size_t kLlmCalls = 4096;
constexpr std::size_t kDagChunks = 64;
constexpr std::size_t kDagChunkBytes = 64 * 1024;
constexpr std::size_t kStreamChunks = 100000;
constexpr std::uint64_t kProofLeaf = 61803;
constexpr std::string_view kStream = "bench-proof-stream";

std::string llm_ts(std::size_t i) {
  return rq::record_instant_text(
      fenra::base::Instant{1748779200 + static_cast<std::int64_t>(i), 250000000});
}

// One store file with every table the pairs read, built once for the run, and a bare read-only
// connection to the same file.
class ReadStore {
 public:
  static ReadStore& get() {
    static ReadStore store;
    return store;
  }
  ~ReadStore() {
    sqlite3_close(bare_);
    storage_.reset();
    backend_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }

  sqlite::SqliteBackend& backend() { return *backend_; }
  const std::shared_ptr<sqlite::SqliteBackend>& shared_backend() { return backend_; }
  const sqlite::SqliteBlobStorage& storage() const { return *storage_; }
  sqlite3* bare() { return bare_; }
  const BlobHash& dag() const { return dag_; }
  const std::vector<BlobHash>& dag_chunks() const { return dag_chunks_; }

 private:
  ReadStore()
      : path_((std::filesystem::temp_directory_path() /
               ("fenra-bench-read-" + std::to_string(::getpid()) + ".db"))
                  .string()) {
    std::filesystem::remove(path_);
    ::setenv("FENRA_PERSIST_SQLITE_READERS", "2", 1);
    fenra::base::log::Capture quiet;
    backend_ = sqlite::open("sqlite:///" + path_, false);
    storage_ = std::make_unique<sqlite::SqliteBlobStorage>(backend_);
    backend_->run_writer_task([&](sqlite::Connection& db) {
      for (std::uint64_t batch = 0; batch < kTraceBatches; ++batch) {
        sqlite::insert_trace_events(
            db, fenra::bench::make_trace_batch(batch, fenra::bench::ThoughtSignatures::kFirstOfEachThought));
      }
      sqlite::Transaction tx(db);
      fill_llm_calls(db);
      fill_dag(db);
      fill_stream(db);
      tx.commit();
    });
    backend_->run_writer_task(
        [](sqlite::Connection& db) { db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); });
    if (sqlite3_open_v2(path_.c_str(), &bare_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("bare open failed");
    }
    // The page cache and memory map every connection of the store is given.
    sqlite3_exec(bare_, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -8192;", nullptr,
                 nullptr, nullptr);
  }

  static void fill_llm_calls(sqlite::Connection& db) {
    sqlite::Statement insert = db.prepare(
        "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, "
        "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
        "service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
        "prompt_bytes, completion_bytes, cost_usd, status, attempt_count, retry_count, "
        "prompt_hash, prompt, response_text) VALUES (?1, ?2, ?3, ?4, 'DMA_RESULTS', 0, ?5, ?6, "
        "412.5, 'EthicalPDMAEvaluator', 'llm_service', ?7, 'https://llm.example/v1', ?7, 1830, "
        "412, 7320, 1648, 0.00214, 'ok', 1, 0, ?8, ?9, ?10)");
    const std::string prompt(600, 'p');
    const std::string response(400, 'r');
    for (std::size_t i = 0; i < kLlmCalls; ++i) {
      insert.bind(1, "trace-llm-" + std::to_string(i / 8))
          .bind(2, "thought-llm-" + std::to_string(i / 2))
          .bind(3, "task-" + std::to_string(i % 7))
          .bind(4, static_cast<std::int64_t>(i + 1))
          .bind(5, static_cast<std::int64_t>(i % 2))
          .bind(6, llm_ts(i))
          .bind(7, i % 3 == 0 ? "model-large" : "model-small")
          .bind(8, std::string(64, 'h'))
          .bind(9, prompt)
          .bind(10, response);
      insert.run();
      insert.reset();
    }
  }

  // A plaintext chunk DAG: 64 inline chunk rows and the manifest row naming them.
  void fill_dag(sqlite::Connection& db) {
    sqlite::Statement insert = db.prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
        "cohort_scope, crypto_tier) VALUES (?1, ?2, ?3, ?4, 'federation', 'plaintext')");
    std::string manifest = "{\"v\":1,\"chunks\":[";
    for (std::size_t seq = 0; seq < kDagChunks; ++seq) {
      BlobBytes chunk(kDagChunkBytes);
      for (std::size_t b = 0; b < chunk.size(); ++b)
        chunk[b] = static_cast<std::uint8_t>((b * 131 + seq * 17) >> 3);
      const BlobHash sha = fenra::crypto::sha256(chunk);
      dag_chunks_.push_back(sha);
      if (seq != 0) manifest += ",";
      manifest += "{\"sha\":\"" + fenra::base::hex_encode(sha) +
                  "\",\"size\":" + std::to_string(kDagChunkBytes) + "}";
      insert.bind_blob(1, sha).bind(2, "inline").bind_blob(3, chunk).bind(
          4, static_cast<std::int64_t>(chunk.size()));
      insert.run();
      insert.reset();
    }
    manifest += "],\"total_size\":" + std::to_string(kDagChunks * kDagChunkBytes) + "}";
    const BlobBytes manifest_bytes(manifest.begin(), manifest.end());
    dag_ = fenra::crypto::sha256(manifest_bytes);
    insert.bind_blob(1, dag_).bind(2, "chunk_dag").bind_blob(3, manifest_bytes).bind(
        4, static_cast<std::int64_t>(kDagChunks * kDagChunkBytes));
    insert.run();
  }

  static void fill_stream(sqlite::Connection& db) {
    sqlite::Statement insert = db.prepare(
        "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES "
        "(?1, ?2, ?3, 4096)");
    for (std::size_t seq = 0; seq < kStreamChunks; ++seq) {
      const std::string seed = "chunk-" + std::to_string(seq);
      const BlobHash sha =
          fenra::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
      insert.bind(1, kStream).bind(2, static_cast<std::int64_t>(seq)).bind_blob(3, sha);
      insert.run();
      insert.reset();
    }
  }

  std::string path_;
  std::shared_ptr<sqlite::SqliteBackend> backend_;
  std::unique_ptr<sqlite::SqliteBlobStorage> storage_;
  sqlite3* bare_ = nullptr;
  BlobHash dag_{};
  std::vector<BlobHash> dag_chunks_;
};

// ---- the bare side ----------------------------------------------------------------------

sqlite3_stmt* bare_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(std::string("bare prepare: ") + sqlite3_errmsg(db));
  }
  return statement;
}

// Prepares `sql` as the read API does (once per read), binds `values` from ?1, steps every row
// and reads every column in its stored type. Answers the rows stepped.
std::size_t bare_rows(sqlite3* db, const std::string& sql, const std::vector<rq::SqlValue>& values) {
  sqlite3_stmt* statement = bare_prepare(db, sql);
  int index = 1;
  for (const rq::SqlValue& value : values) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(statement, index++, *n);
    } else {
      const std::string& text = std::get<std::string>(value);
      sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()),
                        SQLITE_STATIC);
    }
  }
  std::size_t rows = 0;
  std::uint64_t touched = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
          touched += static_cast<std::uint64_t>(sqlite3_column_int64(statement, c));
          break;
        case SQLITE_FLOAT:
          touched += static_cast<std::uint64_t>(sqlite3_column_double(statement, c));
          break;
        case SQLITE_TEXT: {
          const unsigned char* text = sqlite3_column_text(statement, c);
          touched += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, c)) + text[0];
          break;
        }
        case SQLITE_BLOB: {
          const void* blob = sqlite3_column_blob(statement, c);
          const int n = sqlite3_column_bytes(statement, c);
          touched += static_cast<std::uint64_t>(n) + (n > 0 ? *static_cast<const unsigned char*>(blob) : 0);
          break;
        }
        default:
          break;
      }
    }
  }
  sqlite3_finalize(statement);
  benchmark::DoNotOptimize(touched);
  return rows;
}

using LeafHash = std::array<std::uint8_t, 32>;

// Bare SHA-256 of the cipher library, its digest fetched once for the run.
void bare_sha256(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (EVP_Digest(data, size, out, nullptr, md, nullptr) != 1) throw std::runtime_error("sha256");
}

LeafHash bare_leaf_hash(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 33> input{};  // 0x00 || the 32-byte leaf
  if (size != 32) throw std::runtime_error("leaf of another size");
  std::copy(data, data + size, input.begin() + 1);
  LeafHash out;
  bare_sha256(input.data(), input.size(), out.data());
  return out;
}

LeafHash bare_node_hash(const LeafHash& left, const LeafHash& right) {
  std::array<std::uint8_t, 65> input{};  // 0x01 || left || right
  input[0] = 0x01;
  std::copy(left.begin(), left.end(), input.begin() + 1);
  std::copy(right.begin(), right.end(), input.begin() + 33);
  LeafHash out;
  bare_sha256(input.data(), input.size(), out.data());
  return out;
}

struct BareProof {
  LeafHash leaf{};
  std::vector<LeafHash> siblings;  // from the leaf up
  LeafHash root{};
};

// The bare read of the stream's chunk hashes in seq order, then the leaf hashes and one pass up
// the left-balanced tree, level by level (a last odd node rises unhashed), taking the sibling of
// the leaf's ancestor at each level.
BareProof bare_inclusion_proof(sqlite3* db, std::uint64_t leaf_index) {
  static const std::string kSql =
      "SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
  sqlite3_stmt* statement = bare_prepare(db, kSql);
  sqlite3_bind_text(statement, 1, kStream.data(), static_cast<int>(kStream.size()), SQLITE_STATIC);
  std::vector<LeafHash> level;
  level.reserve(kStreamChunks);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    level.push_back(bare_leaf_hash(static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
  }
  sqlite3_finalize(statement);
  BareProof proof;
  proof.leaf = level[leaf_index];
  std::size_t at = leaf_index;
  while (level.size() > 1) {
    if ((at ^ 1) < level.size()) proof.siblings.push_back(level[at ^ 1]);
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) level[out++] = bare_node_hash(level[i], level[i + 1]);
    if (level.size() % 2 == 1) level[out++] = level.back();
    level.resize(out);
    at /= 2;
  }
  proof.root = level[0];
  return proof;
}

// The bare read of the range [start, end] of the DAG: each chunk row's body by its address,
// checked against it, and the covered bytes of each appended to the answer.
BlobBytes bare_dag_range(sqlite3* db, const std::vector<BlobHash>& chunks, std::uint64_t start,
                         std::uint64_t end) {
  static const std::string kSql = "SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1";
  sqlite3_stmt* statement = bare_prepare(db, kSql);
  BlobBytes answer;
  answer.reserve(static_cast<std::size_t>(end - start + 1));
  std::uint64_t offset = 0;
  for (const BlobHash& sha : chunks) {
    const std::uint64_t last = offset + kDagChunkBytes - 1;
    if (last >= start && offset <= end) {
      sqlite3_bind_blob(statement, 1, sha.data(), static_cast<int>(sha.size()), SQLITE_STATIC);
      if (sqlite3_step(statement) != SQLITE_ROW) throw std::runtime_error("bare chunk missing");
      const auto* body = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
      BlobHash check;
      bare_sha256(body, size, check.data());
      if (check != sha) throw std::runtime_error("bare chunk hash mismatch");
      const std::uint64_t lo = start < offset ? 0 : start - offset;
      const std::uint64_t hi = end < last ? end - offset : kDagChunkBytes - 1;
      answer.insert(answer.end(), body + lo, body + hi + 1);
      sqlite3_reset(statement);
    }
    offset = last + 1;
  }
  sqlite3_finalize(statement);
  return answer;
}

// ---- the pairs ----------------------------------------------------------------------------

// Runs both sides once per iteration, ours first, and reports each side's operations per second
// and ours over the bare one as `ratio`. A side answers false when its result is not the
// expected one; the run then stops with an error.
void run_pair(benchmark::State& state, const std::function<bool()>& ours,
              const std::function<bool()>& bare) {
  if (!ours() || !bare()) {  // warms the page cache and checks both answers before the clock
    state.SkipWithError("a side's answer is not the expected one");
    return;
  }
  std::chrono::nanoseconds ours_time{0}, bare_time{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ours_ok = ours();
    const auto t1 = std::chrono::steady_clock::now();
    const bool bare_ok = bare();
    const auto t2 = std::chrono::steady_clock::now();
    ours_time += t1 - t0;
    bare_time += t2 - t1;
    if (!ours_ok || !bare_ok) {
      state.SkipWithError("a side's answer changed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_rate = n / std::chrono::duration<double>(ours_time).count();
  const double bare_rate = n / std::chrono::duration<double>(bare_time).count();
  state.counters["ours_per_s"] = ours_rate;
  state.counters["bare_per_s"] = bare_rate;
  state.counters["ratio"] = ours_rate / bare_rate;
}

std::size_t count_items(const std::string& json, std::string_view member) {
  std::size_t n = 0;
  for (std::size_t at = json.find(member); at != std::string::npos; at = json.find(member, at + 1)) ++n;
  return n;
}

void BM_SqliteTraceSummaryPageRatio(benchmark::State& state) {
  ReadStore& store = ReadStore::get();
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  const rq::TraceFilter filter;
  const rq::SqlClause statement =
      rq::list_trace_summaries_statement(filter, scope, std::nullopt, kPageRows);
  std::size_t expected = 0;  // the page's JSON length, the same on every read
  run_pair(
      state,
      [&] {
        const std::string page =
            sqlite::list_trace_summaries(store.backend(), filter, std::nullopt, kPageRows, scope);
        if (expected == 0) expected = page.size();
        return page.size() == expected && count_items(page, "\"started_at\":") >= 500;
      },
      [&] {
        return bare_rows(store.bare(), statement.sql, statement.values) ==
               static_cast<std::size_t>(kPageRows);
      });
}
BENCHMARK(BM_SqliteTraceSummaryPageRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SqliteLlmCallPageRatio(benchmark::State& state) {
  ReadStore& store = ReadStore::get();
  const et::LlmCallFilter filter;
  const std::string sql = "SELECT " + fenra::store::trace::llm_call_select_list() +
                          " FROM trace_llm_calls lc ORDER BY lc.ts DESC, lc.trace_id DESC, "
                          "lc.attempt_index DESC LIMIT ?1";
  const std::vector<rq::SqlValue> values{std::int64_t{kPageRows}};
  run_pair(
      state,
      [&] {
        const std::string page =
            fenra::store::sqlite::list_llm_calls(store.backend(), filter, std::nullopt, kPageRows);
        return count_items(page, "\"handler_name\":") == static_cast<std::size_t>(kPageRows);
      },
      [&] { return bare_rows(store.bare(), sql, values) == static_cast<std::size_t>(kPageRows); });
}
BENCHMARK(BM_SqliteLlmCallPageRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SqliteCountTracesRatio(benchmark::State& state) {
  ReadStore& store = ReadStore::get();
  fenra::engine::EngineParts parts;
  parts.backend = store.shared_backend();
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  rq::TraceFilter filter;
  filter.agent_name = "scout";
  filter.deployment_domain = "research";
  filter.time_window = rq::TimeWindow{fenra::base::parse_rfc3339("2025-06-01T12:00:00Z"),
                                      fenra::base::parse_rfc3339("2025-06-01T12:06:00Z")};
  const rq::SqlClause statement = rq::count_traces_statement(filter, scope);
  std::int64_t expected = -1;
  run_pair(
      state,
      [&] {
        const std::int64_t n = fenra::engine::analytics::count_traces(parts, scope, filter);
        if (expected < 0) expected = n;
        return n == expected && n > 0;
      },
      [&] { return bare_rows(store.bare(), statement.sql, statement.values) == 1; });
  state.counters["traces"] = static_cast<double>(expected);
}
BENCHMARK(BM_SqliteCountTracesRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SqliteBlobRangeRatio(benchmark::State& state) {
  ReadStore& store = ReadStore::get();
  // From inside the first chunk to inside the last: every chunk row is read.
  const std::uint64_t start = kDagChunkBytes / 3;
  const std::uint64_t end = kDagChunks * kDagChunkBytes - kDagChunkBytes / 5;
  const std::size_t expected = static_cast<std::size_t>(end - start + 1);
  run_pair(
      state,
      [&] {
        const std::optional<federation::BlobRange> range =
            store.storage().get_blob_range(store.dag(), start, end);
        const auto* bytes = range ? std::get_if<federation::blob_range::Bytes>(&*range) : nullptr;
        return bytes != nullptr && bytes->bytes.size() == expected;
      },
      [&] { return bare_dag_range(store.bare(), store.dag_chunks(), start, end).size() == expected; });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}
BENCHMARK(BM_SqliteBlobRangeRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SqliteStreamInclusionProofRatio(benchmark::State& state) {
  ReadStore& store = ReadStore::get();
  const BareProof reference = bare_inclusion_proof(store.bare(), kProofLeaf);
  run_pair(
      state,
      [&] {
        const std::optional<fenra::verify::MerkleProof> proof =
            store.storage().stream_inclusion_proof(kStream, kProofLeaf, kStreamChunks);
        if (!proof || proof->root != reference.root || proof->leaf_hash != reference.leaf ||
            proof->siblings.size() != reference.siblings.size()) {
          return false;
        }
        for (std::size_t i = 0; i < reference.siblings.size(); ++i) {
          if (proof->siblings[i].second != reference.siblings[i]) return false;
        }
        return true;
      },
      [&] { return bare_inclusion_proof(store.bare(), kProofLeaf).root == reference.root; });
}
BENCHMARK(BM_SqliteStreamInclusionProofRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
