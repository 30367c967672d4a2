// open_chunk_dag_range, read_chunk_dag_as, check_chunk_dag_order, read_blob_range_as and
// BlobRangeReader (see chunk_dag_read.hpp).

#include "fenra/federation/sealed_read/chunk_dag_read.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <pthread.h>
#include <system_error>
#include <type_traits>
#include <array>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/sealed_read/sealed_row.hpp"
#include "fenra/federation/sealed_read/tombstone_fold.hpp"
#include "sealed_read/open_workers.hpp"

namespace fenra::federation::sealed_read {

namespace {

std::string hex(const BlobHash& sha256) { return base::hex_encode(sha256); }
std::string tier_name(CryptoTier tier) { return std::string(crypto_tier_name(tier)); }
std::string number(std::uint64_t value) { return std::to_string(value); }

// One chunk of the plan: its index in the page and the wanted bytes within its plaintext.
struct CoveringChunk {
  std::uint64_t index = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::vector<CoveringChunk> covering_chunks(const std::vector<ManifestChunk>& chunks,
                                           std::uint64_t start, std::uint64_t end) {
  std::vector<CoveringChunk> plan;
  if (start > end) return plan;
  std::uint64_t base = 0;
  for (std::uint64_t index = 0; index < chunks.size(); ++index) {
    const std::uint64_t size = chunks[index].size;
    if (size == 0) continue;
    const std::uint64_t chunk_last = base + size - 1;
    if (chunk_last < start) {
      base += size;
      continue;
    }
    if (end < base) break;
    plan.push_back({index, start >= base ? start - base : 0,
                    end < chunk_last ? end - base : size - 1});
    base += size;
  }
  return plan;
}

// One covered chunk of a page on its way through the read: found, read, then opened into its
// slot of the output.
struct ChunkTask {
  const ManifestChunk* chunk;
  CoveringChunk covering;
  BlobBytes aad;  // chunk_aad(caller data, stream, seq)
  PreparedChunk prepared;
  std::uint64_t out_offset = 0;  // of the wanted bytes, from where this page's output starts
  std::optional<OpenedStreamPosition> position;
  std::exception_ptr error;  // the chunk's refusal, set by whichever thread opened it

  ChunkOpen open(const BlobHash& dag_sha, std::string_view viewer_key_id, CryptoTier tier,
                 std::string_view stream_id, bool stream_keyed) const {
    return ChunkOpen{chunk->sha256,
                     dag_sha,
                     viewer_key_id,
                     tier,
                     stream_id,
                     *chunk->seq,
                     ByteView(aad),
                     stream_keyed ? ChunkKeySource::stream_epoch(*chunk->epoch)
                                  : ChunkKeySource::viewer_grant(),
                     true};
  }
};

// A chunk body as get_blobs_into placed it: the stored bytes in memory of the read's own,
// written once by the store and never zeroed or copied before.
struct FetchedBody {
  BlobStorage::PlacedBody form = BlobStorage::PlacedBody::Absent;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;  // of `bytes`, which a reader's next read may fill again

  // The bytes when the row's body was inline, as get_blob would have answered them.
  std::optional<ByteView> inline_bytes() const {
    if (form != BlobStorage::PlacedBody::Inline) return std::nullopt;
    return ByteView(bytes.get(), size);
  }
};

void answered(std::size_t got, std::size_t asked) {
  if (got != asked) {
    throw BlobError::backend("get_blobs answered " + number(got) + " bodies for " +
                             number(asked) + " chunks");
  }
}

// Reads the bodies of tasks[begin .. end) into bodies[begin .. end), each into a buffer of its
// own: the one that slot already holds when it is large enough (a reader's earlier read left
// it), else a new one sized to the stored body.
void fetch_bodies(const SealedStore& store, const std::vector<ChunkTask>& tasks,
                  std::size_t begin, std::size_t end, std::vector<FetchedBody>& bodies) {
  std::vector<BlobHash> batch;
  batch.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) batch.push_back(tasks[i].chunk->sha256);
  const std::vector<BlobStorage::PlacedBody> forms =
      store.blobs.get_blobs_into(batch, [&](std::size_t index, std::size_t size) {
        if (index >= batch.size()) answered(index + 1, batch.size());
        FetchedBody& body = bodies[begin + index];
        if (body.capacity < size) {
          body.bytes.reset();
          body.capacity = 0;
          body.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
          body.capacity = size;
        }
        body.size = size;
        return std::span<std::uint8_t>(body.bytes.get(), size);
      });
  answered(forms.size(), batch.size());
  for (std::size_t i = 0; i < forms.size(); ++i) bodies[begin + i].form = forms[i];
}

// Hashing and opening a chunk costs about a millisecond per MiB on one core, the hash two thirds
// of it. A read that starts its own threads spreads several large chunks over them; a reader
// that keeps its threads from one read to the next (a download's) spreads any read of at least
// a large chunk's worth of bytes, since its threads are already there: even one chunk then has
// its hash and its opening on two threads at once. Small reads, and reads with a chunk that
// opens through the viewer cascade (which may reach the store), stay on the caller's thread.
constexpr std::uint64_t kParallelChunkBytes = 256 * 1024;
constexpr std::size_t kParallelMinChunks = 3;
// The pool is sized to the machine, bounded so that one read never takes it all.
constexpr unsigned kMaxOpenWorkers = 8;
// The parallel read fetches bodies in batches of about this many bytes, so that the first
// chunks open while the later ones are still being read out of the store.
constexpr std::uint64_t kFetchBatchBytes = 4 * 1024 * 1024;

bool opens_in_parallel(const std::vector<ChunkTask>& tasks, bool kept_threads) {
  std::size_t large = 0;
  std::uint64_t bytes = 0;
  for (const ChunkTask& task : tasks) {
    if (task.prepared.kind == PreparedChunk::Kind::AtRestGrant) return false;
    if (task.chunk->size >= kParallelChunkBytes) ++large;
    bytes += task.chunk->size;
  }
  const bool worth_it = kept_threads ? bytes >= kParallelChunkBytes : large >= kParallelMinChunks;
  return worth_it && std::thread::hardware_concurrency() > 1;
}

// The bodies of a parallel read, published batch by batch by the caller's thread (the only one
// that reads the store) to the workers that hash and open them. bodies[i] is written before
// `ready` passes i and never again, so a worker that saw `ready` > i reads it without a lock.
class BodyFeed {
 public:
  explicit BodyFeed(std::vector<FetchedBody>& bodies) : bodies_(bodies) {}

  std::vector<FetchedBody>& bodies() { return bodies_; }

  // Makes bodies[0 .. end) visible to the workers.
  void publish(std::size_t end) {
    {
      const std::lock_guard lock(mutex_);
      ready_ = end;
    }
    changed_.notify_all();
  }
  // Stops the workers waiting: the fetch failed and no more bodies come.
  void abandon() {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }
  // Waits until bodies[index] is in place; false when the fetch was abandoned first.
  bool wait_for(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ > index || abandoned_; });
    return ready_ > index;
  }
  // The output buffer is sized (by one worker, while the first bodies are read and hashed).
  void output_sized() {
    {
      const std::lock_guard lock(mutex_);
      output_sized_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the output is sized; false when the read was abandoned first.
  bool wait_for_output() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return output_sized_ || abandoned_; });
    return output_sized_;
  }

 private:
  std::vector<FetchedBody>& bodies_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ready_ = 0;
  bool output_sized_ = false;
  bool abandoned_ = false;
};

// The manifest's recorded tier as the mismatch text prints it.
std::string optional_tier(const std::optional<std::string>& word) {
  if (!word) return "None";
  const std::optional<CryptoTier> tier = parse_crypto_tier(*word);
  return "Some(" + (tier ? tier_name(*tier) : *word) + ")";
}

// Every chunk of the DAG in manifest order with the stream id of its page.
struct ListedChunk {
  const ManifestChunk* chunk;
  std::string stream_id;
};

// The whole read of a stream-keyed DAG proves that it never mixes per-chunk and stream keys and
// that its stream order holds: every chunk (the zero-size ones opened now, which the covering
// pass skips) must have opened under a stream key, and the positions must run in order.
void tally_stream_keyed_chunks(const SealedStore& store, const BlobHash& dag_sha,
                               const blob::ParsedManifest& manifest, std::string_view viewer,
                               CryptoTier tier, const std::optional<ByteView>& caller_aad,
                               ChunkReadContext& context) {
  std::vector<blob::ParsedManifest> pages;
  if (manifest.is_root()) {
    for (std::uint64_t index = 0; index < manifest.children.size(); ++index) {
      pages.push_back(open_manifest_child(store, manifest, viewer, index, caller_aad));
    }
  }
  std::vector<ListedChunk> listed;
  const auto list_page = [&](const blob::ParsedManifest& page) {
    for (const ManifestChunk& chunk : page.chunks) {
      listed.push_back({&chunk, page.stream_id.value_or("")});
    }
  };
  if (manifest.is_root()) {
    for (const blob::ParsedManifest& page : pages) list_page(page);
  } else {
    list_page(manifest);
  }
  for (const ListedChunk& entry : listed) {
    const ManifestChunk& chunk = *entry.chunk;
    if (chunk.size != 0) continue;
    if (!chunk.seq || !chunk.epoch) {
      throw BlobError::backend("chunk_dag " + hex(dag_sha) + " v4 chunk " + hex(chunk.sha256) +
                               " lacks its seq or epoch");
    }
    const BlobBytes aad = at_rest::chunk_aad(caller_aad, entry.stream_id, *chunk.seq);
    (void)open_stream_chunk(store,
                            ChunkOpen{chunk.sha256, dag_sha, viewer, tier, entry.stream_id,
                                      *chunk.seq, aad, ChunkKeySource::stream_epoch(*chunk.epoch),
                                      true},
                            context);
  }
  std::vector<OpenedStreamPosition> positions = context.positions;
  std::stable_sort(positions.begin(), positions.end(),
                   [](const OpenedStreamPosition& a, const OpenedStreamPosition& b) {
                     return a.seq < b.seq;
                   });
  positions.erase(std::unique(positions.begin(), positions.end(),
                              [](const OpenedStreamPosition& a, const OpenedStreamPosition& b) {
                                return a.seq == b.seq;
                              }),
                  positions.end());
  if (positions.size() != listed.size()) {
    throw BlobError::backend("chunk_dag " + hex(dag_sha) + ": " + number(positions.size()) +
                             " of its " + number(listed.size()) +
                             " chunks were opened under a stream key");
  }
  std::vector<blob::OrderedChunk> ordered;
  ordered.reserve(positions.size());
  for (const OpenedStreamPosition& position : positions) {
    ordered.push_back({position.seq, position.epoch, position.counter, position.last});
  }
  blob::check_chunk_dag_order(dag_sha, ordered);
}

}  // namespace

namespace {

// The chunk bodies one read in progress fills, kept from one read to the next, and the pool of
// the reader its chunks are opened on.
struct ReadBuffers {
  std::vector<FetchedBody> bodies;
  OpenWorkers* workers = nullptr;
};

// One page's covered chunks as the caller's thread found them, with everything their opening
// needs but the read's context: the key finding is done, the bodies are still to be read.
struct PageRead {
  const blob::ParsedManifest* page = nullptr;
  std::vector<ChunkTask> tasks;
  std::vector<std::exception_ptr> address_errors;
  std::exception_ptr refused_before_bytes;  // the plan stopped here
  std::uint64_t wanted = 0;
};

// The first half of open_chunk_dag_range: the refusals of the page itself and the key finding of
// its covered chunks, chunk after chunk, the only part that touches the read's context. A
// refusal of a chunk stops the plan there and is kept: it is the read's answer unless a chunk
// before it fails on its bytes.
PageRead prepare_page(const SealedStore& store, const BlobHash& dag_sha,
                      const blob::ParsedManifest& manifest, std::string_view viewer_key_id,
                      CryptoTier tier, const std::optional<ByteView>& caller_aad,
                      std::uint64_t start, std::uint64_t end_inclusive,
                      ChunkReadContext& context) {
  if (!manifest.stream_id) {
    throw BlobError::backend("blob " + hex(dag_sha) +
                             " is a sealed chunk_dag whose manifest carries no stream_id");
  }
  const std::string& stream_id = *manifest.stream_id;
  const bool stream_keyed = manifest.v == 4;
  const std::vector<CoveringChunk> plan = covering_chunks(manifest.chunks, start, end_inclusive);

  PageRead read;
  read.page = &manifest;
  std::vector<ChunkTask>& tasks = read.tasks;
  tasks.reserve(plan.size());
  for (const CoveringChunk& covering : plan) {
    try {
      const ManifestChunk& chunk = manifest.chunks[covering.index];
      if (!chunk.seq) {
        throw BlobError::backend("blob " + hex(dag_sha) +
                                 " is a sealed chunk_dag whose manifest chunk " +
                                 hex(chunk.sha256) + " carries no seq");
      }
      BlobBytes aad = at_rest::chunk_aad(caller_aad, stream_id, *chunk.seq);
      if (stream_keyed && !chunk.epoch) {
        throw BlobError::backend("blob " + hex(dag_sha) + " is a v4 chunk_dag whose chunk " +
                                 hex(chunk.sha256) + " carries no epoch");
      }
      ChunkTask task{&chunk, covering, std::move(aad), {}, 0, std::nullopt, nullptr};
      task.prepared = prepare_stream_chunk(store, task.open(dag_sha, viewer_key_id, tier,
                                                           stream_id, stream_keyed),
                                           context);
      task.out_offset = read.wanted;
      read.wanted += covering.last - covering.first + 1;
      tasks.push_back(std::move(task));
    } catch (...) {
      read.refused_before_bytes = std::current_exception();
      break;
    }
  }
  return read;
}

// The second half: reads the bodies of the prepared chunks, checks each against its address and
// opens it into its slice of `out` (any byte container with resize() and data(): the plaintext
// of a read, or the text of a body handed to the network), appended after what `out` holds. It
// touches no context, so it may run on another thread than the one that prepared the page, and
// keeps every refusal in `read` for finish_page. The bodies are read into `buffers` when the
// caller keeps them.
template <typename Out>
void open_prepared_page(const SealedStore& store, const BlobHash& dag_sha,
                        std::string_view viewer_key_id, CryptoTier tier, PageRead& read,
                        ReadBuffers* buffers, Out& out) {
  const std::string& stream_id = *read.page->stream_id;
  const bool stream_keyed = read.page->v == 4;
  std::vector<ChunkTask>& tasks = read.tasks;
  const std::uint64_t wanted = read.wanted;
  const std::size_t base = out.size();
  // Opens chunk i's checked-form body into its slot; the address check is the caller's.
  const auto open_body = [&](std::size_t i, const FetchedBody& body) {
    ChunkTask& task = tasks[i];
    try {
      const ChunkOpen open = task.open(dag_sha, viewer_key_id, tier, stream_id, stream_keyed);
      const ByteView bytes = inline_chunk_body(open, body.inline_bytes());
      const at_rest::AtRestEnvelopeView envelope =
          at_rest::sealed_chunk_envelope_view(open.chunk_sha, task.prepared.tier, bytes);
      const std::uint64_t size = task.chunk->size;
      const std::span<std::uint8_t> slot(
          reinterpret_cast<std::uint8_t*>(out.data()) + base + task.out_offset,
          static_cast<std::size_t>(task.covering.last - task.covering.first + 1));
      // A chunk wanted whole opens in place; a partial one, or one of another key, opens into
      // its own buffer and is sliced.
      if (task.covering.first == 0 && task.covering.last + 1 == size &&
          open_chunk_envelope_into(open, task.prepared, envelope, slot)) {
        return;
      }
      const BlobBytes plaintext =
          open_chunk_envelope(store, open, task.prepared, envelope, task.position);
      if (plaintext.size() != size) {
        throw BlobError::backend("chunk_dag chunk " + hex(open.chunk_sha) + " opened to " +
                                 number(plaintext.size()) + " bytes but the manifest says " +
                                 number(size));
      }
      std::copy(plaintext.begin() + static_cast<std::ptrdiff_t>(task.covering.first),
                plaintext.begin() + static_cast<std::ptrdiff_t>(task.covering.last) + 1,
                slot.begin());
    } catch (...) {
      task.error = std::current_exception();
    }
  };
  const auto address_error = [&](std::size_t i, const FetchedBody& body) {
    const ChunkOpen open = tasks[i].open(dag_sha, viewer_key_id, tier, stream_id, stream_keyed);
    const std::optional<ByteView> bytes = body.inline_bytes();
    if (!bytes) return std::exception_ptr{};  // the form's refusal is the open's
    try {
      check_chunk_address(open, *bytes);
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr{};
  };
  std::vector<std::exception_ptr>& address_errors = read.address_errors;
  address_errors.assign(tasks.size(), nullptr);
  std::vector<FetchedBody> own_bodies;
  std::vector<FetchedBody>& bodies = buffers ? buffers->bodies : own_bodies;
  if (bodies.size() < tasks.size()) bodies.resize(tasks.size());
  if (opens_in_parallel(tasks, buffers != nullptr)) {
    // Each chunk is two units of work over the same bytes, its address check and its opening,
    // which run on any two threads once its body is in; the opened bytes count only when the
    // address check passed (the refusals are weighed below, hash first).
    BodyFeed feed(bodies);
    const auto fetch = [&] {
      try {
        std::size_t begin = 0;
        while (begin < tasks.size()) {
          std::size_t end = begin;
          std::uint64_t bytes = 0;
          while (end < tasks.size() && (end == begin || bytes < kFetchBatchBytes)) {
            bytes += tasks[end].chunk->size;
            ++end;
          }
          fetch_bodies(store, tasks, begin, end, bodies);
          feed.publish(end);
          begin = end;
        }
      } catch (...) {
        feed.abandon();
        throw;
      }
    };
    // Unit 0 sizes the output (zeroing it costs about as much as reading the bodies), so that
    // it overlaps the first fetch; each unit after it is one chunk's check or opening.
    std::exception_ptr sizing_error;
    const auto unit = [&](std::size_t u) {
      if (u == 0) {
        try {
          out.resize(base + static_cast<std::size_t>(wanted));
          feed.output_sized();
        } catch (...) {
          sizing_error = std::current_exception();
          feed.abandon();
        }
        return;
      }
      const std::size_t i = (u - 1) / 2;
      if (!feed.wait_for(i)) return;
      if ((u - 1) % 2 == 0) {
        address_errors[i] = address_error(i, bodies[i]);
      } else if (feed.wait_for_output()) {
        open_body(i, bodies[i]);
      }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t units = 2 * tasks.size() + 1;
    const std::size_t helpers = std::min<std::size_t>(units, std::min(cores, kMaxOpenWorkers)) - 1;
    // Each unit is claimed by exactly one thread, so a unit writes its chunk's slots unlocked.
    std::atomic<std::size_t> next{0};
    const std::function<void()> drain = [&] {
      for (std::size_t u = next.fetch_add(1); u < units; u = next.fetch_add(1)) unit(u);
    };
    std::optional<OpenWorkers> own_workers;
    OpenWorkers& workers = buffers ? *buffers->workers : own_workers.emplace();
    workers.run(helpers, fetch, drain);
    if (sizing_error) std::rethrow_exception(sizing_error);
  } else {
    out.resize(base + static_cast<std::size_t>(wanted));
    if (!tasks.empty()) fetch_bodies(store, tasks, 0, tasks.size(), bodies);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // A sequential read checks the address before it opens, and stops at its first refusal.
      address_errors[i] = address_error(i, bodies[i]);
      if (address_errors[i]) break;
      open_body(i, bodies[i]);
      if (tasks[i].error) break;
    }
  }

}

// The answer of an opened page, on the thread that owns the read's context: the first refusal in
// chunk order is the read's, as if the chunks had opened one by one (a chunk's address check
// comes before its opening); else the stream positions of its chunks join the context.
void finish_page(const PageRead& read, ChunkReadContext& context) {
  for (std::size_t i = 0; i < read.tasks.size(); ++i) {
    if (i < read.address_errors.size() && read.address_errors[i]) {
      std::rethrow_exception(read.address_errors[i]);
    }
    if (read.tasks[i].error) std::rethrow_exception(read.tasks[i].error);
  }
  if (read.refused_before_bytes) std::rethrow_exception(read.refused_before_bytes);
  for (const ChunkTask& task : read.tasks) {
    if (task.position) context.positions.push_back(*task.position);
  }
}

// open_chunk_dag_range into any byte container, its chunk bodies read into `buffers` when the
// caller keeps them.
template <typename Out>
void open_dag_range_into(const SealedStore& store, const BlobHash& dag_sha,
                         const blob::ParsedManifest& manifest, std::string_view viewer_key_id,
                         CryptoTier tier, const std::optional<ByteView>& caller_aad,
                         std::uint64_t start, std::uint64_t end_inclusive,
                         ChunkReadContext& context, ReadBuffers* buffers, Out& out) {
  PageRead read = prepare_page(store, dag_sha, manifest, viewer_key_id, tier, caller_aad, start,
                               end_inclusive, context);
  open_prepared_page(store, dag_sha, viewer_key_id, tier, read, buffers, out);
  finish_page(read, context);
}

}  // namespace

void open_chunk_dag_range(const SealedStore& store, const BlobHash& dag_sha,
                          const blob::ParsedManifest& manifest, std::string_view viewer_key_id,
                          CryptoTier tier, const std::optional<ByteView>& caller_aad,
                          std::uint64_t start, std::uint64_t end_inclusive,
                          ChunkReadContext& context, BlobBytes& out) {
  open_dag_range_into(store, dag_sha, manifest, viewer_key_id, tier, caller_aad, start,
                      end_inclusive, context, nullptr, out);
}

namespace {

// A chunk_dag row's manifest as a read finds it: opened and checked against the row's tier when
// the DAG is sealed, and its plaintext size.
struct DagManifest {
  std::optional<blob::ParsedManifest> opened;  // a sealed DAG's manifest
  std::uint64_t total = 0;
};

DagManifest open_dag_manifest(const SealedStore& store, const BlobHash& sha256, CryptoTier tier,
                              std::string_view viewer_key_id,
                              const std::optional<ByteView>& caller_aad) {
  const bool sealed = tier != CryptoTier::Plaintext;
  std::optional<BlobBody> body = store.blobs.get_blob(sha256);
  if (!body) throw BlobError::not_held(sha256);
  DagManifest found;
  if (std::holds_alternative<blob_body::External>(*body)) {
    throw BlobError::backend("blob " + hex(sha256) +
                             " is a chunk_dag row but read back as an External reference");
  }
  if (std::holds_alternative<blob_body::Inline>(*body)) {
    if (!sealed) {
      throw BlobError::backend("blob " + hex(sha256) +
                               " is a plaintext chunk_dag row but read back as inline bytes");
    }
    const BlobBytes plaintext =
        open_sealed_row(store.blobs, store.cascade, sha256, tier, viewer_key_id, caller_aad);
    found.opened = blob::parse_chunk_dag_manifest(plaintext);
    if (!found.opened->chunk_tier || parse_crypto_tier(*found.opened->chunk_tier) != tier) {
      throw BlobError::backend("blob " + hex(sha256) + " is recorded at tier " + tier_name(tier) +
                               " but its manifest says " + optional_tier(found.opened->chunk_tier));
    }
    found.total = found.opened->total_size;
  } else {
    if (sealed) {
      throw BlobError::backend("blob " + hex(sha256) + " is recorded at tier " + tier_name(tier) +
                               " but the storage layer parsed its manifest as plaintext");
    }
    found.total = std::get<blob_body::ChunkDag>(*body).manifest.total_size;
  }
  return found;
}

// The opened pages of a root manifest one reader has already needed, by child index.
using OpenedPages = std::map<std::uint64_t, blob::ParsedManifest>;

// Appends plaintext start..=end (already clamped) of the sealed DAG whose manifest is `opened`
// to `out`; says whether any page read was stream-keyed. A root's pages are opened as they are
// needed, or taken from `pages` (and kept there) when the caller keeps them, as its `workspace` is.
template <typename Out>
bool read_sealed_dag_range(const SealedStore& store, const BlobHash& sha256,
                           const blob::ParsedManifest& opened, std::string_view viewer_key_id,
                           CryptoTier tier, const std::optional<ByteView>& caller_aad,
                           std::uint64_t start, std::uint64_t end, ChunkReadContext& context,
                           OpenedPages* pages, ReadBuffers* workspace, Out& out) {
  if (!opened.is_root()) {
    open_dag_range_into(store, sha256, opened, viewer_key_id, tier, caller_aad, start, end, context,
                        workspace, out);
    return opened.v == 4;
  }
  bool stream_keyed = false;
  for (const blob::ChildRange& child : blob::children_covering_range(opened.root(), start, end)) {
    std::optional<blob::ParsedManifest> fresh;
    const blob::ParsedManifest* page = nullptr;
    if (pages) {
      auto found = pages->find(child.child_index);
      if (found == pages->end()) {
        found = pages
                    ->emplace(child.child_index, open_manifest_child(store, opened, viewer_key_id,
                                                                     child.child_index, caller_aad))
                    .first;
      }
      page = &found->second;
    } else {
      fresh = open_manifest_child(store, opened, viewer_key_id, child.child_index, caller_aad);
      page = &*fresh;
    }
    stream_keyed = stream_keyed || page->v == 4;
    open_dag_range_into(store, sha256, *page, viewer_key_id, tier, caller_aad, child.start,
                        child.end, context, workspace, out);
  }
  return stream_keyed;
}

// What every range read of a blob checks before its bytes: the absent-blob verdict, the
// viewer's authorization, the tombstones, and that the row is not an External reference.
BlobHead authorized_head(const SealedStore& store, const BlobHash& sha256,
                         std::string_view viewer_key_id) {
  const std::optional<BlobHead> head = store.blobs.blob_head(sha256);
  if (!head) throw store.cascade.absent_blob_verdict(sha256, viewer_key_id);
  store.cascade.require_blob_dek_binding(sha256, *head, viewer_key_id);
  fold_blob_tombstones(store.directory, sha256);
  if (head->storage_kind == "s3" || head->storage_kind == "external_url") {
    throw BlobError::invalid_argument(
        "blob " + hex(sha256) +
        " is an External reference; persist does not dereference it \u2014 use get_blob to "
        "obtain the ref");
  }
  return *head;
}

}  // namespace

BlobBytes read_chunk_dag_as(const SealedStore& store, const BlobHash& sha256, const BlobHead& head,
                            std::string_view viewer_key_id,
                            const std::optional<ByteView>& caller_aad,
                            const std::optional<ByteRange>& range) {
  const CryptoTier tier = head.crypto_tier;
  const bool sealed = tier != CryptoTier::Plaintext;
  const DagManifest manifest = open_dag_manifest(store, sha256, tier, viewer_key_id, caller_aad);
  const std::uint64_t total = manifest.total;

  // The bounds come after the manifest opened, so a viewer who may not open it meets that
  // refusal, never the cap.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (range) {
    if (range->start >= total) throw BlobError::range_not_satisfiable(range->start, total);
    start = range->start;
    end = std::min(range->end_inclusive, total - 1);
  } else {
    if (total > kWholeReadCapBytes) {
      throw BlobError::invalid_argument(
          "blob " + hex(sha256) + " is a " + number(total) + "-byte chunk DAG, above the " +
          number(kWholeReadCapBytes) +
          "-byte whole-read cap; read it by range (read_blob_range_as) "
          "(BLOB_ENCRYPTION_AT_REST.md \u00a712.4)");
    }
    if (total == 0) return {};
    end = total - 1;
  }

  if (!sealed) {
    at_rest::refuse_plaintext_seal(sha256, caller_aad);
    std::optional<BlobRange> stored = store.blobs.get_blob_range(sha256, start, end);
    if (!stored) throw BlobError::not_held(sha256);
    if (std::holds_alternative<blob_range::External>(*stored)) {
      throw BlobError::invalid_argument("blob " + hex(sha256) + " is an External reference");
    }
    return std::move(std::get<blob_range::Bytes>(*stored).bytes);
  }

  BlobBytes out;
  out.reserve(static_cast<std::size_t>(end - start + 1));
  ChunkReadContext context;
  const bool stream_keyed =
      read_sealed_dag_range(store, sha256, *manifest.opened, viewer_key_id, tier, caller_aad, start,
                            end, context, nullptr, nullptr, out);
  if (stream_keyed && !range) {
    tally_stream_keyed_chunks(store, sha256, *manifest.opened, viewer_key_id, tier, caller_aad,
                              context);
  }
  return out;
}

BlobBytes read_blob_range_as(const SealedStore& store, const BlobHash& sha256,
                             std::string_view viewer_key_id, std::uint64_t start,
                             std::uint64_t end_inclusive,
                             const std::optional<ByteView>& caller_aad) {
  if (start > end_inclusive) throw BlobError::invalid_argument("range_start > range_end");
  const BlobHead head = authorized_head(store, sha256, viewer_key_id);
  if (head.storage_kind == "chunk_dag") {
    return read_chunk_dag_as(store, sha256, head, viewer_key_id, caller_aad,
                             ByteRange{start, end_inclusive});
  }
  const CryptoTier tier = head.crypto_tier;
  if (tier == CryptoTier::Plaintext) {
    at_rest::refuse_plaintext_seal(sha256, caller_aad);
    if (start >= head.size_bytes) throw BlobError::range_not_satisfiable(start, head.size_bytes);
    const std::uint64_t end = std::min(end_inclusive, head.size_bytes - 1);
    std::optional<BlobRange> stored = store.blobs.get_blob_range(sha256, start, end);
    if (!stored) throw BlobError::not_held(sha256);
    if (std::holds_alternative<blob_range::External>(*stored)) {
      throw BlobError::invalid_argument("blob " + hex(sha256) + " is an External reference");
    }
    return std::move(std::get<blob_range::Bytes>(*stored).bytes);
  }
  const std::uint64_t total = at_rest::sealed_plaintext_size(sha256, tier, head.size_bytes);
  if (start >= total) throw BlobError::range_not_satisfiable(start, total);
  const std::uint64_t end = std::min(end_inclusive, total - 1);
  const BlobBytes plaintext =
      open_sealed_row(store.blobs, store.cascade, sha256, tier, viewer_key_id, caller_aad);
  // The row may have changed between its head and its body: refuse rather than slice bytes of
  // another size.
  if (plaintext.size() != total) {
    throw BlobError::backend("blob " + hex(sha256) + " opened to " + number(plaintext.size()) +
                             " bytes but its row implies " + number(total));
  }
  return BlobBytes(plaintext.begin() + static_cast<std::ptrdiff_t>(start),
                   plaintext.begin() + static_cast<std::ptrdiff_t>(end) + 1);
}

namespace {

// One ranged read of a sealed DAG on its way through a reader: its pages found on the reader's
// thread, their bodies read and opened on a lane (by the reader's thread, or by a lane's thread
// when the read was started ahead), and answered on the reader's thread again.
struct SealedRead {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool text = false;  // answered as a string (read_string), else as bytes
  std::vector<PageRead> pages;
  std::exception_ptr stopped;  // finding the page after `pages` failed
  std::exception_ptr failed;   // the store or memory failed opening page `failed_page`
  std::size_t failed_page = 0;
  BlobBytes bytes;
  std::string str;
};

bool page_refused(const PageRead& page) {
  if (page.refused_before_bytes) return true;
  for (std::size_t i = 0; i < page.tasks.size(); ++i) {
    if (page.tasks[i].error || (i < page.address_errors.size() && page.address_errors[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The buffers of one read in progress and, once the reader reads ahead, the thread that runs
// reads started ahead on them. `job`, `cancelled` and `done` are guarded by the workspace's
// mutex; `job` is set and cleared by the reader's thread only, and while a job is set and not
// done its read and `buffers` belong to the lane's thread.
struct ReadLane {
  ReadBuffers buffers;
  std::unique_ptr<SealedRead> job;
  bool cancelled = false;
  bool done = false;
  std::thread thread;
};

// What a reader keeps from one read to the next beyond its context: the pool its reads open
// chunks on, and two lanes, so that the block after the one asked for is read, checked and
// opened while the asked one is still being opened or is being sent. At most one read runs
// ahead; it is handed out only when its very range is asked for next and every one of its chunks
// passed its checks, its refusal only then; a read that meets a refusal stops reading ahead for
// the reader's life. Dropping the workspace cancels a read ahead that has not started, waits for
// one in progress (one block) and joins the lanes' threads before the pool's.
struct ReaderWorkspace {
  OpenWorkers workers;  // declared first, so that it is dropped after the lanes' threads
  std::function<void(SealedRead&, ReadBuffers&)> open;  // the reader's opening of a read
  std::mutex mutex;
  std::condition_variable changed;
  std::array<ReadLane, 2> lanes;
  bool stopping = false;
  std::optional<std::uint64_t> next_start;  // where the last answered read ended, plus one
  bool refused = false;

  ReaderWorkspace() {
    for (ReadLane& lane : lanes) lane.buffers.workers = &workers;
  }
  ReaderWorkspace(const ReaderWorkspace&) = delete;
  ReaderWorkspace& operator=(const ReaderWorkspace&) = delete;
  ~ReaderWorkspace() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
      for (ReadLane& lane : lanes) lane.cancelled = true;
    }
    changed.notify_all();
    for (ReadLane& lane : lanes) {
      if (lane.thread.joinable()) lane.thread.join();
    }
  }

  void serve(ReadLane& lane) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || (lane.job && !lane.done); });
      if (stopping) return;
      if (!lane.cancelled) {
        SealedRead& job = *lane.job;
        lock.unlock();
        open(job, lane.buffers);
        lock.lock();
      }
      lane.done = true;
      changed.notify_all();
    }
  }

  // Starts `job` ahead on `lane` (free), starting its thread the first time. False when no
  // thread can be had: the read is then simply not made ahead.
  bool start(ReadLane& lane, std::unique_ptr<SealedRead> job) {
    if (!lane.thread.joinable()) {
      try {
        lane.thread = std::thread([this, &lane] { serve(lane); });
        // Named here rather than by the thread itself, so that it is named once it exists: a
        // process listing (and the tests) tells the reading-ahead threads from others.
        ::pthread_setname_np(lane.thread.native_handle(), "fenra-ahead");
      } catch (const std::system_error&) {
        return false;
      }
    }
    {
      const std::lock_guard lock(mutex);
      lane.job = std::move(job);
      lane.cancelled = false;
      lane.done = false;
    }
    changed.notify_all();
    return true;
  }

  // Waits until the lane's job is done (or skipped, when `cancel`) and takes it off the lane.
  std::unique_ptr<SealedRead> take(ReadLane& lane, bool cancel) {
    std::unique_lock lock(mutex);
    if (!lane.job) return nullptr;
    if (cancel) lane.cancelled = true;
    changed.wait(lock, [&] { return lane.done; });
    const bool skipped = lane.cancelled;
    std::unique_ptr<SealedRead> job = std::move(lane.job);
    if (skipped) return nullptr;
    return job;
  }
};

BlobRangeReader::BlobRangeReader(const SealedStore& store, const BlobHash& sha256,
                                 std::string viewer_key_id, std::optional<BlobBytes> caller_aad)
    : store_(store),
      sha256_(sha256),
      viewer_key_id_(std::move(viewer_key_id)),
      caller_aad_(std::move(caller_aad)),
      context_(std::make_unique<ChunkReadContext>()),
      workspace_(std::make_unique<ReaderWorkspace>()) {
  const BlobHead head = authorized_head(store_, sha256_, viewer_key_id_);
  tier_ = head.crypto_tier;
  if (head.storage_kind != "chunk_dag" || tier_ == CryptoTier::Plaintext) return;
  manifest_ = open_dag_manifest(store_, sha256_, tier_, viewer_key_id_, aad()).opened;
  workspace_->open = [this](SealedRead& read, ReadBuffers& buffers) {
    // Pages after a refused one are not read: a page-by-page read would have stopped there.
    for (std::size_t p = 0; p < read.pages.size(); ++p) {
      try {
        if (read.text) {
          open_prepared_page(store_, sha256_, viewer_key_id_, tier_, read.pages[p], &buffers,
                             read.str);
        } else {
          open_prepared_page(store_, sha256_, viewer_key_id_, tier_, read.pages[p], &buffers,
                             read.bytes);
        }
      } catch (...) {
        read.failed = std::current_exception();
        read.failed_page = p;
        return;
      }
      if (page_refused(read.pages[p])) return;
    }
  };
}

BlobRangeReader::~BlobRangeReader() = default;

std::optional<ByteView> BlobRangeReader::aad() const {
  if (!caller_aad_) return std::nullopt;
  return ByteView(*caller_aad_);
}

namespace {

// Finds the pages of start..=end of the sealed DAG `manifest` and their covered chunks, on the
// thread that owns `context`; a root's pages are opened as needed and kept in `pages`. Never
// throws a refusal: the first one met is kept in the read, for the answer to throw in its turn.
std::unique_ptr<SealedRead> prepare_read(const SealedStore& store, const BlobHash& sha256,
                                         const blob::ParsedManifest& manifest,
                                         std::string_view viewer_key_id, CryptoTier tier,
                                         const std::optional<ByteView>& caller_aad,
                                         std::uint64_t start, std::uint64_t end, bool text,
                                         ChunkReadContext& context, OpenedPages& pages) {
  auto read = std::make_unique<SealedRead>();
  read->start = start;
  read->end = end;
  read->text = text;
  try {
    if (!manifest.is_root()) {
      read->pages.push_back(prepare_page(store, sha256, manifest, viewer_key_id, tier, caller_aad,
                                         start, end, context));
      return read;
    }
    for (const blob::ChildRange& child :
         blob::children_covering_range(manifest.root(), start, end)) {
      auto found = pages.find(child.child_index);
      if (found == pages.end()) {
        found = pages
                    .emplace(child.child_index,
                             open_manifest_child(store, manifest, viewer_key_id, child.child_index,
                                                 caller_aad))
                    .first;
      }
      read->pages.push_back(prepare_page(store, sha256, found->second, viewer_key_id, tier,
                                         caller_aad, child.start, child.end, context));
      if (page_refused(read->pages.back())) break;
    }
  } catch (...) {
    read->stopped = std::current_exception();
  }
  return read;
}

bool through_cascade(const SealedRead& read) {
  for (const PageRead& page : read.pages) {
    for (const ChunkTask& task : page.tasks) {
      if (task.prepared.kind == PreparedChunk::Kind::AtRestGrant) return true;
    }
  }
  return false;
}

// The answer of an opened read, page after page, on the thread that owns `context`.
void finish_read(const SealedRead& read, ChunkReadContext& context) {
  for (std::size_t p = 0; p < read.pages.size(); ++p) {
    if (read.failed && read.failed_page == p) std::rethrow_exception(read.failed);
    finish_page(read.pages[p], context);
  }
  if (read.stopped) std::rethrow_exception(read.stopped);
}

}  // namespace

template <typename Out>
void BlobRangeReader::read_to(std::uint64_t start, std::uint64_t end_inclusive, Out& out) {
  if (!manifest_) {
    const BlobBytes bytes =
        read_blob_range_as(store_, sha256_, viewer_key_id_, start, end_inclusive, aad());
    out.assign(bytes.begin(), bytes.end());
    return;
  }
  if (start > end_inclusive) throw BlobError::invalid_argument("range_start > range_end");
  const std::uint64_t total = manifest_->total_size;
  if (start >= total) throw BlobError::range_not_satisfiable(start, total);
  const std::uint64_t end = std::min(end_inclusive, total - 1);
  constexpr bool text = std::is_same_v<Out, std::string>;
  ReaderWorkspace& work = *workspace_;

  // A read made ahead of this very range is its answer; one of another range is dropped.
  std::unique_ptr<SealedRead> read;
  std::size_t lane_of_read = 0;
  for (std::size_t l = 0; l < work.lanes.size(); ++l) {
    ReadLane& lane = work.lanes[l];
    if (!lane.job) continue;
    const bool wanted = lane.job->start == start && lane.job->end == end && lane.job->text == text;
    if (wanted) {
      lane_of_read = l;
    } else {
      (void)work.take(lane, true);
    }
  }
  const bool made_ahead = work.lanes[lane_of_read].job != nullptr;

  // The positions serve a whole read's order proof, which a ranged read never makes.
  context_->positions.clear();
  if (!made_ahead) {
    read = prepare_read(store_, sha256_, *manifest_, viewer_key_id_, tier_, aad(), start, end,
                        text, *context_, pages_);
  }
  // A reader read block after block reads the next block of the same length ahead, on the other
  // lane, while this one is opened or sent; its chunks' keys are found here, on this thread.
  ReadLane& ahead_lane = work.lanes[1 - lane_of_read];
  if (!work.refused && work.next_start == start && end + 1 < total) {
    const std::uint64_t next_end = std::min(total - 1, end + 1 + (end - start));
    std::unique_ptr<SealedRead> next = prepare_read(store_, sha256_, *manifest_, viewer_key_id_,
                                                    tier_, aad(), end + 1, next_end, text,
                                                    *context_, pages_);
    // A chunk that opens through the viewer cascade (which may reach the store) is opened on
    // this thread only, when its block is asked for.
    if (!through_cascade(*next)) (void)work.start(ahead_lane, std::move(next));
  }
  if (made_ahead) {
    read = work.take(work.lanes[lane_of_read], false);
  } else {
    work.open(*read, work.lanes[lane_of_read].buffers);
  }
  try {
    finish_read(*read, *context_);
  } catch (...) {
    work.refused = true;
    (void)work.take(ahead_lane, true);
    work.next_start.reset();
    throw;
  }
  work.next_start = end + 1;
  if constexpr (text) {
    out = std::move(read->str);
  } else {
    out = std::move(read->bytes);
  }
}
BlobBytes BlobRangeReader::read(std::uint64_t start, std::uint64_t end_inclusive) {
  BlobBytes out;
  read_to(start, end_inclusive, out);
  return out;
}

std::string BlobRangeReader::read_string(std::uint64_t start, std::uint64_t end_inclusive) {
  std::string out;
  read_to(start, end_inclusive, out);
  return out;
}

}  // namespace fenra::federation::sealed_read
