// One chunk of a community stream read by its position as a viewer (the body of the engine's
// read_stream_chunk_as), against bare sqlite3 reading the same rows on its own connection (the
// chunk's index row joined to its blob row, the viewer's member grant, the chunk's body) and the
// same work after them: the hybrid unwrap of the epoch key from the grant and the AES-256-GCM
// open of the envelope under the chunk's associated data. Both sides run in one loop, one read
// after the other, so machine noise falls on both alike; each call's latency is kept, and the
// benchmark reports p50, p95 and p99 of each side in microseconds and the viewer's calls per
// second over the bare ones as `ratio`.
//
// A read by position keeps nothing between calls: every call finds its chunk, authorizes the
// viewer and unwraps the epoch key afresh, and so does the bare side.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "community_dag_store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/stream_chunk_read.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace {

namespace federation = fenra::federation;
namespace sqlite = fenra::store::sqlite;
namespace at_rest = fenra::federation::at_rest;
namespace sr = fenra::federation::sealed_read;
using federation::BlobBytes;
using federation::BlobHash;

constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::size_t kChunks = 64;
constexpr std::string_view kStream = "bench-stream";
constexpr std::string_view kCommunity = "community-bench";
constexpr std::string_view kMinter = "minter-bench";
constexpr std::string_view kViewer = "viewer-bench";

using bench_dag::NoCollectives;

// A file store holding the stream: its chunks sealed under the epoch key and bound to epoch 0,
// their index rows, and the viewer's member grant. Built once for the run.
class StreamStore {
 public:
  static StreamStore& get() {
    static StreamStore store;
    return store;
  }
  const sqlite::SqliteBlobStorage& storage() const { return file_.storage(); }
  const std::string& path() const { return file_.path(); }

 private:
  StreamStore() : file_("stream") {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5c);
    const bench_dag::SealedDag dag =
        bench_dag::seal_community_dag(key, kChunks, kChunkBytes, kStream, std::nullopt, 1);
    bench_dag::store_community_dag(file_.backend(), file_.storage(), dag, kCommunity, kMinter,
                                   kViewer, key);
    file_.backend().run_writer_task([&](sqlite::Connection& db) {
      sqlite::Transaction tx(db);
      db.prepare(
            "INSERT INTO federation_streams (stream_id, cohort_scope, community_key_id) VALUES "
            "(?1, 'community', ?2)")
          .bind(1, kStream)
          .bind(2, kCommunity)
          .run();
      sqlite::Statement index = db.prepare(
          "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, "
          "plaintext_size_bytes) VALUES (?1, ?2, ?3, 0, ?4, ?5)");
      for (std::size_t seq = 0; seq < kChunks; ++seq) {
        index.bind(1, kStream)
            .bind(2, static_cast<std::int64_t>(seq))
            .bind_blob(3, dag.rows[seq].first)
            .bind(4, static_cast<std::int64_t>(dag.rows[seq].second.size()))
            .bind(5, static_cast<std::int64_t>(kChunkBytes));
        index.run();
        index.reset();
      }
      tx.commit();
    });
  }

  bench_dag::TempFileStore file_;
};

// The bare reader: its own read-only connection and the three statements, prepared once.
class BareReader {
 public:
  explicit BareReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite3_open_v2");
    }
    index_ = prepare(
        "SELECT c.seq, c.chunk_sha, c.epoch, c.size_bytes, c.plaintext_size_bytes, "
        "b.crypto_tier, b.cohort_scope FROM federation_stream_chunks c JOIN federation_blobs b ON "
        "b.sha256 = c.chunk_sha WHERE c.stream_id = ?1 AND c.seq = ?2");
    grant_ = prepare(
        "SELECT wrapped_dek FROM federation_community_dek_member_grants WHERE community_key_id = "
        "?1 AND minter_key_id = ?2 AND epoch = ?3 AND member_key_id = ?4");
    body_ = prepare("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
  }
  ~BareReader() {
    for (sqlite3_stmt* statement : {index_, grant_, body_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  BlobBytes read(std::uint64_t seq, const federation::ContentKemPrivateHalves& halves) {
    sqlite3_bind_text(index_, 1, kStream.data(), static_cast<int>(kStream.size()), SQLITE_STATIC);
    sqlite3_bind_int64(index_, 2, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(index_) != SQLITE_ROW) throw std::runtime_error("no index row");
    BlobHash sha{};
    std::copy_n(static_cast<const std::uint8_t*>(sqlite3_column_blob(index_, 1)), sha.size(),
                sha.begin());
    const std::int64_t epoch = sqlite3_column_int64(index_, 2);
    sqlite3_reset(index_);

    sqlite3_bind_text(grant_, 1, kCommunity.data(), static_cast<int>(kCommunity.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(grant_, 2, kMinter.data(), static_cast<int>(kMinter.size()), SQLITE_STATIC);
    sqlite3_bind_int64(grant_, 3, epoch);
    sqlite3_bind_text(grant_, 4, kViewer.data(), static_cast<int>(kViewer.size()), SQLITE_STATIC);
    if (sqlite3_step(grant_) != SQLITE_ROW) throw std::runtime_error("no grant");
    const std::string wrap(reinterpret_cast<const char*>(sqlite3_column_text(grant_, 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(grant_, 0)));
    sqlite3_reset(grant_);
    const at_rest::Dek key = at_rest::unwrap_key_grant_v2(halves, wrap);

    sqlite3_bind_blob(body_, 1, sha.data(), static_cast<int>(sha.size()), SQLITE_STATIC);
    if (sqlite3_step(body_) != SQLITE_ROW) throw std::runtime_error("no body");
    const at_rest::ByteView stored(static_cast<const std::uint8_t*>(sqlite3_column_blob(body_, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(body_, 0)));
    const at_rest::AtRestEnvelopeView envelope = at_rest::parse_at_rest_envelope_view(stored);
    const BlobBytes aad = at_rest::chunk_aad(std::nullopt, kStream, seq);
    BlobBytes plaintext(at_rest::opened_size(envelope).value_or(0));
    at_rest::aes_gcm_open_into(key.bytes(), at_rest::ByteView(aad), envelope, plaintext);
    sqlite3_reset(body_);
    return plaintext;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return statement;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* index_ = nullptr;
  sqlite3_stmt* grant_ = nullptr;
  sqlite3_stmt* body_ = nullptr;
};

double percentile_us(std::vector<std::chrono::nanoseconds>& times, double q) {
  const std::size_t at = std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()));
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), times.end());
  return std::chrono::duration<double, std::micro>(times[at]).count();
}

void BM_StreamChunkReadRatio(benchmark::State& state) {
  const StreamStore& store = StreamStore::get();
  bench_dag::QuietDirectory directory;
  NoCollectives collectives;
  const at_rest::StoreViewerCascade cascade(store.storage(), directory, collectives);
  const sr::SealedStore sealed{store.storage(), directory, collectives, cascade};
  BareReader bare(store.path());
  const federation::ContentKemPrivateHalves halves =
      store.storage().load_content_kem_private_halves();
  // One pass before the clock runs warms the page cache and the statement caches.
  for (std::uint64_t seq = 0; seq < kChunks; ++seq) {
    benchmark::DoNotOptimize(sr::open_stream_chunk_at(sealed, kStream, seq, kViewer, std::nullopt));
    benchmark::DoNotOptimize(bare.read(seq, halves));
  }
  std::vector<std::chrono::nanoseconds> viewer_times, bare_times;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    BlobBytes viewer = sr::open_stream_chunk_at(sealed, kStream, seq, kViewer, std::nullopt);
    benchmark::DoNotOptimize(viewer);
    const auto t1 = std::chrono::steady_clock::now();
    BlobBytes opened = bare.read(seq, halves);
    benchmark::DoNotOptimize(opened);
    const auto t2 = std::chrono::steady_clock::now();
    viewer_times.push_back(t1 - t0);
    bare_times.push_back(t2 - t1);
    if (viewer.size() != kChunkBytes || viewer != opened) {
      state.SkipWithError("the two reads disagree");
      return;
    }
    seq = (seq + 1) % kChunks;
  }
  std::chrono::nanoseconds viewer_total{0}, bare_total{0};
  for (const auto t : viewer_times) viewer_total += t;
  for (const auto t : bare_times) bare_total += t;
  state.counters["ratio"] = std::chrono::duration<double>(bare_total).count() /
                            std::chrono::duration<double>(viewer_total).count();
  for (const auto& [name, q] : {std::pair{"p50", 0.50}, {"p95", 0.95}, {"p99", 0.99}}) {
    state.counters[std::string("viewer_") + name + "_us"] = percentile_us(viewer_times, q);
    state.counters[std::string("bare_") + name + "_us"] = percentile_us(bare_times, q);
  }
}
BENCHMARK(BM_StreamChunkReadRatio)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
