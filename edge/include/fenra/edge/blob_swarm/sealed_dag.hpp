#pragma once

// Pulling a sealed chunk DAG: the manifest envelope held and opened as this node (a paged root's
// pages each fetched, held to the address the root lists for it and adopted under the root
// before the whole is opened), the chunks it names that are not held here fetched concurrently
// and adopted in batches of one stream epoch (fetch_and_adopt_chunks), and the adopted manifest
// promoted into a chunk DAG once every chunk is held and keyed. Nothing is decrypted here: opening, readiness and promotion are the
// engine's, as this node's key id under the row's associated data. A pull that waits for a key
// parks in the parked-DAG key register and notes its try in the retry ledger; a grant's wake or
// the ledger runs it again, and the next run finds what the last one adopted.
//
// Threads: a pull runs on its job's thread; the pipeline starts one short thread per fetch in
// flight and per adopt in flight and joins them all before it returns. No lock is held across a
// fetch or an adopt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/blob_swarm/dag.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/engine/sealed_dag.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/sealed_read/dag_readiness.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::engine {
class AdoptEngine;
}

namespace fenra::edge::blob_swarm {

struct PullerShared;
struct PullerConfig;
struct PullOutcome;

// The bytes a sealed chunk carries beyond its plaintext: 8-byte magic, 12-byte nonce, 16-byte tag.
inline constexpr std::uint64_t kSealedChunkOverhead = 36;
// What the store takes in one batched adopt.
inline constexpr std::uint64_t kAdoptBatchBytes = 33'554'432;
inline constexpr std::uint64_t kAdoptBatchChunks = 64;

// What a sealed DAG pull asks of the engine. Every member throws federation::BlobError (or
// another base::Error) with the engine's own text; any thread.
class SealedDagStore {
 public:
  virtual ~SealedDagStore() = default;
  virtual bool has_blob(const records::Digest32& address) const = 0;
  virtual std::vector<std::string> list_holders(const records::Digest32& address) const = 0;
  // Stores the manifest envelope verbatim; answers whether this node now announces it.
  virtual bool adopt_manifest(federation::BlobBytes envelope,
                              const federation::blob::AdoptProvenance& provenance,
                              const federation::BlobBytes& aad, bool local_only) const = 0;
  // The manifest alone, opened as `viewer` (open_manifest_as's refusals): a paged root lists its
  // pages here without any of them being opened, so they can be fetched before the whole opens.
  virtual federation::blob::ParsedManifest open_root_as(
      const records::Digest32& address, std::string_view viewer,
      const federation::BlobBytes& aad) const = 0;
  // Stores one page of the held paged root `root` verbatim and relates it there at `index`
  // (never announced); answers the page's address.
  virtual records::Digest32 adopt_page(
      const records::Digest32& root, std::uint64_t index, federation::BlobBytes envelope,
      const federation::blob::AdoptProvenance& provenance) const = 0;
  // The whole manifest opened as `viewer`; a paged root's chunks are its pages', in index order,
  // so every page must be held first.
  virtual engine::OpenedSealedManifest open_manifest_as(
      const records::Digest32& address, std::string_view viewer,
      const federation::BlobBytes& aad) const = 0;
  virtual federation::StreamChunks stream_chunks(std::string_view stream_id) const = 0;
  virtual federation::sealed_read::SealedDagReadiness readiness(
      const records::Digest32& address, std::string_view viewer,
      const federation::BlobBytes& aad) const = 0;
  // One answer per chunk in order; throws for a refusal of the whole batch.
  virtual std::vector<federation::ChunkSlotAnswer> adopt_chunks(
      std::string_view stream_id, std::uint64_t epoch,
      std::vector<federation::blob::SealedChunk> chunks,
      const federation::blob::AdoptProvenance& provenance) const = 0;
  virtual engine::PromotedDag promote(const records::Digest32& address, std::string_view viewer,
                                      const federation::BlobBytes& aad) const = 0;
};

// The engine's doors (engine/sealed_dag.hpp) over the adoption view; `engine` is kept.
std::shared_ptr<const SealedDagStore> engine_sealed_dags(
    std::shared_ptr<const engine::AdoptEngine> engine);

// ---- the chunk pipeline ----

struct ChunkJob {
  records::Digest32 sha{};  // the sealed chunk's address
  std::uint64_t seq = 0;
  std::uint64_t size = 0;   // plaintext
  std::uint64_t epoch = 0;  // 0 when the manifest gives none
  bool operator==(const ChunkJob&) const = default;
};

struct DagLimits {
  std::uint64_t in_flight_cap = 8;
  std::uint64_t byte_budget = 8'388'608;
  std::uint64_t batch = 16;
  std::uint64_t adopt_concurrency = 1;
  // dag_chunk_concurrency (0 counts as 1), dag_in_flight_bytes, dag_adopt_batch clamped to
  // 1..64; adopts run one batch at a time unless the batch is 1.
  static DagLimits of(const PullerConfig& config);
};

// Fetches one chunk address, checked against its digest.
using ChunkFetch = std::function<VerifiedFetch(const records::Digest32&)>;
// Adopts one batch of one epoch in seq order; throws for a failure of the whole call.
using BatchAdopt = std::function<std::vector<federation::ChunkSlotAnswer>(
    std::uint64_t epoch, std::vector<federation::blob::SealedChunk>)>;

// Whom a pipeline pulls for: the log fields and the retry ledger's entry.
struct DagPullContext {
  PullerShared& shared;
  const records::Attestation& row;
  records::Digest32 blob{};
  std::string stream_id;
  std::uint32_t attempts = 0;
};

// Brings in `jobs` (ascending seq): at most in_flight_cap fetches at once and the reserved bytes
// (fetches in flight and chunks not yet adopted, size + 36 each) within the byte budget, except
// the one fetch that starts alone; arrived chunks adopted in seq order, a batch never mixing
// epochs nor exceeding 64 chunks or 32 MiB (a larger chunk alone). Answers none, or the first
// failure met (DagRefused, FetchFailed or StoreFailed); after it no fetch starts, and what is in
// flight still lands and is adopted.
std::optional<PullOutcome> fetch_and_adopt_chunks(std::vector<ChunkJob> jobs,
                                                  const DagLimits& limits, const ChunkFetch& fetch,
                                                  const BatchAdopt& adopt,
                                                  const DagPullContext& context);

// ---- the pull ----

// Pulls the sealed DAG whose manifest is at `address` for `row`; the fetcher asks the blob's
// holders. Never throws; every end is a PullOutcome.
PullOutcome pull_sealed_dag(PullerShared& shared, const records::Attestation& row,
                            std::uint32_t attempts, const records::Digest32& address,
                            const std::optional<BlobPointer>& pointer,
                            StoreDisposition disposition, SwarmChunkFetcher& fetcher);
// The same over any fetch (tests drive it without a mesh).
PullOutcome pull_sealed_dag(PullerShared& shared, const records::Attestation& row,
                            std::uint32_t attempts, const records::Digest32& address,
                            const std::optional<BlobPointer>& pointer,
                            StoreDisposition disposition, const ChunkFetch& fetch);

}  // namespace fenra::edge::blob_swarm
