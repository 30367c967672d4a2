// Reading a 16 MiB community-encrypted chunk DAG as a viewer, against the physical limit: bare
// AES-256-GCM opening of the same chunk envelopes, held in memory, on the same machine. The
// viewer's read opens the sealed manifest, then for each chunk reads its row head and its body
// from the store, checks the body's SHA-256 against its address, resolves the community epoch
// key once for the read and opens the envelope under the chunk's associated data; the ratio is
// the cost of that cascade around the cipher.
//
// The viewer's member grant is a real hybrid wrap to this node's content-KEM identity, opened
// through the store's viewer cascade once per read (the read keeps the epoch key for its
// chunks), so the figure is the read path as a viewer meets it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "community_dag_store.hpp"

namespace {

namespace federation = fenra::federation;
namespace sqlite = fenra::store::sqlite;
namespace at_rest = fenra::federation::at_rest;
namespace sr = fenra::federation::sealed_read;
using federation::BlobBytes;
using federation::BlobHash;

constexpr std::size_t kChunkBytes = 1 << 20;  // 1 MiB chunks
constexpr std::size_t kChunks = 16;           // 16 MiB in all
constexpr std::string_view kStream = "bench-stream";
constexpr std::string_view kCommunity = "community-bench";
constexpr std::string_view kMinter = "minter-bench";
constexpr std::string_view kViewer = "viewer-bench";

using NoTombstones = bench_dag::QuietDirectory;

using bench_dag::NoCollectives;

// One file store holding the sealed DAG, built once for the run.
class DagStore {
 public:
  static DagStore& get() {
    static DagStore store;
    return store;
  }

  const sqlite::SqliteBlobStorage& storage() const { return file_->storage(); }
  const BlobHash& dag() const { return dag_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  // The chunk envelopes as stored, parsed, with the associated data each was sealed under.
  const std::vector<at_rest::AtRestEnvelope>& envelopes() const { return envelopes_; }
  const std::vector<BlobBytes>& aads() const { return aads_; }
  const std::vector<BlobBytes>& stored() const { return stored_; }

 private:
  DagStore() {
    ::setenv("FENRA_PERSIST_SQLITE_READERS", "2", 1);
    file_ = std::make_unique<bench_dag::TempFileStore>("dag");
    key_.fill(0x5c);
    bench_dag::SealedDag dag =
        bench_dag::seal_community_dag(key_, kChunks, kChunkBytes, kStream, std::nullopt, 1);
    for (std::size_t i = 0; i + 1 < dag.rows.size(); ++i) stored_.push_back(dag.rows[i].second);
    bench_dag::store_community_dag(file_->backend(), file_->storage(), dag, kCommunity, kMinter,
                                   kViewer, key_);
    dag_ = dag.manifest;
    envelopes_ = std::move(dag.envelopes);
    aads_ = std::move(dag.aads);
  }

  std::unique_ptr<bench_dag::TempFileStore> file_;
  BlobHash dag_{};
  std::array<std::uint8_t, 32> key_{};
  std::vector<at_rest::AtRestEnvelope> envelopes_;
  std::vector<BlobBytes> aads_;
  std::vector<BlobBytes> stored_;
};

void BM_ViewerReadsCommunityDag(benchmark::State& state) {
  const DagStore& store = DagStore::get();
  NoTombstones directory;
  NoCollectives collectives;
  const at_rest::StoreViewerCascade cascade(store.storage(), directory, collectives);
  const sr::SealedStore sealed{store.storage(), directory, collectives, cascade};
  const federation::BlobHead head = *store.storage().blob_head(store.dag());
  for (auto _ : state) {
    BlobBytes plaintext =
        sr::read_chunk_dag_as(sealed, store.dag(), head, kViewer, std::nullopt, std::nullopt);
    if (plaintext.size() != kChunks * kChunkBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}
BENCHMARK(BM_ViewerReadsCommunityDag)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareAesGcmOpenOfTheChunks(benchmark::State& state) {
  const DagStore& store = DagStore::get();
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < store.envelopes().size(); ++i) {
      BlobBytes plaintext = at_rest::aes_gcm_open(store.key(), at_rest::ByteView(store.aads()[i]),
                                                  store.envelopes()[i]);
      total += plaintext.size();
      benchmark::DoNotOptimize(plaintext);
    }
    if (total != kChunks * kChunkBytes) state.SkipWithError("short open");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}
BENCHMARK(BM_BareAesGcmOpenOfTheChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same opening after the SHA-256 of each stored envelope, the address check every read of a
// content-addressed chunk makes before it decrypts: the limit a viewer's read can approach.
void BM_BareHashThenAesGcmOpenOfTheChunks(benchmark::State& state) {
  const DagStore& store = DagStore::get();
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < store.envelopes().size(); ++i) {
      const BlobHash sha = fenra::crypto::sha256(store.stored()[i]);
      benchmark::DoNotOptimize(sha);
      BlobBytes plaintext = at_rest::aes_gcm_open(store.key(), at_rest::ByteView(store.aads()[i]),
                                                  store.envelopes()[i]);
      total += plaintext.size();
      benchmark::DoNotOptimize(plaintext);
    }
    if (total != kChunks * kChunkBytes) state.SkipWithError("short open");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}
BENCHMARK(BM_BareHashThenAesGcmOpenOfTheChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides in one loop, read after open, so that machine noise falls on both alike: the
// viewer's read of the DAG through the store and the bare opening of the same chunk envelopes
// held in memory. Reports each side's plaintext bytes per second and the viewer's over the
// bare one as `ratio`.
void BM_ViewerReadRatio(benchmark::State& state) {
  const DagStore& store = DagStore::get();
  NoTombstones directory;
  NoCollectives collectives;
  const at_rest::StoreViewerCascade cascade(store.storage(), directory, collectives);
  const sr::SealedStore sealed{store.storage(), directory, collectives, cascade};
  const federation::BlobHead head = *store.storage().blob_head(store.dag());
  // One read before the clock runs warms the page cache and the statement caches.
  benchmark::DoNotOptimize(
      sr::read_chunk_dag_as(sealed, store.dag(), head, kViewer, std::nullopt, std::nullopt));
  std::chrono::nanoseconds viewer_time{0};
  std::chrono::nanoseconds bare_time{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    BlobBytes plaintext =
        sr::read_chunk_dag_as(sealed, store.dag(), head, kViewer, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(plaintext);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (std::size_t i = 0; i < store.envelopes().size(); ++i) {
      BlobBytes opened = at_rest::aes_gcm_open(store.key(), at_rest::ByteView(store.aads()[i]),
                                               store.envelopes()[i]);
      total += opened.size();
      benchmark::DoNotOptimize(opened);
    }
    const auto t2 = std::chrono::steady_clock::now();
    viewer_time += t1 - t0;
    bare_time += t2 - t1;
    if (plaintext.size() != kChunks * kChunkBytes || total != kChunks * kChunkBytes) {
      state.SkipWithError("short read");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations() * kChunks * kChunkBytes);
  const double viewer_rate = bytes / std::chrono::duration<double>(viewer_time).count();
  const double bare_rate = bytes / std::chrono::duration<double>(bare_time).count();
  state.counters["viewer_bytes_per_s"] = viewer_rate;
  state.counters["bare_bytes_per_s"] = bare_rate;
  state.counters["ratio"] = viewer_rate / bare_rate;
}
BENCHMARK(BM_ViewerReadRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
