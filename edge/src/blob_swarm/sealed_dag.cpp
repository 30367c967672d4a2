// Sealed chunk-DAG pulls (see sealed_dag.hpp).

#include "fenra/edge/blob_swarm/sealed_dag.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/provenance.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using federation::BlobError;
using records::Digest32;
using Clock = std::chrono::steady_clock;
namespace sr = federation::sealed_read;

namespace {

constexpr std::string_view kPull = "fenra_edge::blob_swarm::pull";
constexpr std::string_view kDagAdopt = "fenra_edge::blob_swarm::dag_adopt";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at kMax instead of wrapping, since a wrapped cost would look small to the byte budget. For
// example kMax - 10 plus 16 gives kMax. The comparison subtracts first, so the test itself cannot
// overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
// Stops at zero, so 5 less 8 gives 0 and not a huge unsigned number.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t nanos_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

PullOutcome outcome_of(PullOutcome::Kind kind) { return PullOutcome::of(kind); }
PullOutcome store_failed(std::string text) {
  return PullOutcome::with_text(PullOutcome::Kind::StoreFailed, std::move(text));
}
PullOutcome awaiting_key(std::uint32_t attempts, bool retrying) {
  return PullOutcome::retried(PullOutcome::Kind::DagAwaitingKey, attempts, retrying);
}
PullOutcome fetch_failed(std::string reason, bool retrying) {
  return PullOutcome::fetch_failed(std::move(reason), retrying);
}

// ---- the engine's doors ----

class EngineSealedDags final : public SealedDagStore {
 public:
  explicit EngineSealedDags(std::shared_ptr<const engine::AdoptEngine> engine)
      : engine_(std::move(engine)) {}

  bool has_blob(const Digest32& address) const override {
    return engine_->blobs().has_blob(address);
  }
  std::vector<std::string> list_holders(const Digest32& address) const override {
    return engine_->blobs().list_holders(address);
  }
  bool adopt_manifest(federation::BlobBytes envelope,
                      const federation::blob::AdoptProvenance& provenance,
                      const federation::BlobBytes&, bool local_only) const override {
    // The envelope is stored verbatim; the associated data binds it again when it is opened.
    return engine::adopt_sealed_blob(*engine_, std::move(envelope), provenance,
                                     local_only ? engine::AdoptDisposition::LocalOnly
                                                : engine::AdoptDisposition::Announce)
        .announced;
  }
  federation::blob::ParsedManifest open_root_as(const Digest32& address, std::string_view viewer,
                                                const federation::BlobBytes& aad) const override {
    // The engine's open reads through every page of a root; the pages are not here yet.
    engine::resolve_sentinel_for_door(*engine_);
    const federation::at_rest::StoreViewerCascade cascade(engine_->blobs(), engine_->directory(),
                                                          engine_->audience());
    const sr::SealedStore sealed{engine_->blobs(), engine_->directory(), engine_->audience(),
                                 cascade};
    return sr::open_sealed_manifest(sealed, address, viewer, federation::at_rest::ByteView(aad))
        .manifest;
  }
  Digest32 adopt_page(const Digest32& root, std::uint64_t index, federation::BlobBytes envelope,
                      const federation::blob::AdoptProvenance& provenance) const override {
    return engine::adopt_sealed_manifest_child(*engine_, root, index, std::move(envelope),
                                               provenance);
  }
  engine::OpenedSealedManifest open_manifest_as(const Digest32& address, std::string_view viewer,
                                                const federation::BlobBytes& aad) const override {
    return engine::open_sealed_manifest_as(*engine_, address, viewer, aad);
  }
  federation::StreamChunks stream_chunks(std::string_view stream_id) const override {
    return engine_->blobs().stream_chunks(stream_id);
  }
  sr::SealedDagReadiness readiness(const Digest32& address, std::string_view viewer,
                                   const federation::BlobBytes& aad) const override {
    return engine::sealed_dag_readiness(*engine_, address, viewer, aad);
  }
  std::vector<federation::ChunkSlotAnswer> adopt_chunks(
      std::string_view stream_id, std::uint64_t epoch,
      std::vector<federation::blob::SealedChunk> chunks,
      const federation::blob::AdoptProvenance& provenance) const override {
    return engine::adopt_sealed_chunks(*engine_, stream_id, epoch, std::move(chunks), provenance);
  }
  engine::PromotedDag promote(const Digest32& address, std::string_view viewer,
                              const federation::BlobBytes& aad) const override {
    return engine::promote_adopted_manifest_to_dag(*engine_, address, viewer, aad);
  }

 private:
  // Shared ownership keeps the engine alive for as long as a pull can still use this store.
  const std::shared_ptr<const engine::AdoptEngine> engine_;
};

// ---- the pipeline ----

// What a fetch or an adopt thread hands back to the pipeline.
struct Completion {
  // Selects which fields count: fetched for a fetch, answers or whole_error for an adopt. The slot
  // indexes the jobs in the first case and the batches in the second.
  bool is_fetch = true;
  std::size_t slot = 0;  // the fetch's job or the adopt's batch
  VerifiedFetch fetched;
  std::vector<federation::ChunkSlotAnswer> answers;
  std::optional<std::string> whole_error;  // the adopt call failed as a whole
};

// Completions in arrival order; the pipeline thread takes them, the workers put them.
class Mailbox {
 public:
  // Called from the worker threads. The lock is released before the notify, so the woken pipeline
  // thread does not run straight into a held mutex.
  void put(Completion completion) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(completion));
    }
    arrived_.notify_one();
  }
  // Waits for one; when fetches and adopts are both ready a coin picks the kind taken first.
  Completion take(std::mt19937& coin) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and completions posted before the wait began. There is
    // no timeout, so the caller may only take while something is in flight.
    arrived_.wait(lock, [&] { return !ready_.empty(); });
    const bool has_fetch =
        std::any_of(ready_.begin(), ready_.end(), [](const Completion& c) { return c.is_fetch; });
    const bool has_adopt =
        std::any_of(ready_.begin(), ready_.end(), [](const Completion& c) { return !c.is_fetch; });
    // If only one kind is ready it is taken without a toss. When there is no fetch, the non-empty
    // queue must hold an adopt, so the search below always finds an entry; within a kind the
    // oldest comes first.
    const bool want_fetch = has_fetch && (!has_adopt || (coin() & 1u) == 0);
    const auto found = std::find_if(ready_.begin(), ready_.end(), [&](const Completion& c) {
      return c.is_fetch == want_fetch;
    });
    Completion out = std::move(*found);
    ready_.erase(found);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Completion> ready_;  // guarded by mutex_
};

// A chunk whose digest and length have been checked and which waits for a place in an adopt batch.
struct Arrived {
  ChunkJob job;
  federation::BlobBytes envelope;
};

std::string hex_of(const Digest32& digest) { return hex32(digest); }

}  // namespace

std::shared_ptr<const SealedDagStore> engine_sealed_dags(
    std::shared_ptr<const engine::AdoptEngine> engine) {
  // A null engine gives a null store, and pull_sealed_dag answers StoreFailed when it is given no
  // store.
  if (!engine) return nullptr;
  return std::make_shared<const EngineSealedDags>(std::move(engine));
}

// Raises a zero concurrency or batch size to one, so the pipeline can always move. The byte budget
// is taken as it is: even a budget of zero lets one fetch run at a time.
DagLimits DagLimits::of(const PullerConfig& config) {
  DagLimits limits;
  limits.in_flight_cap = std::max<std::uint64_t>(config.dag_chunk_concurrency, 1);
  limits.byte_budget = config.dag_in_flight_bytes;
  limits.batch = std::clamp<std::uint64_t>(config.dag_adopt_batch, 1, kAdoptBatchChunks);
  // Single-chunk batches may be adopted in parallel, up to the fetch cap; larger batches go one
  // after another. With a chunk concurrency of 8, a batch size of 1 allows 8 adopts at once, and a
  // larger batch size allows one.
  limits.adopt_concurrency = limits.batch == 1 ? limits.in_flight_cap : 1;
  return limits;
}

// The calling thread runs the loop and alone changes the counters, the arrived list and the
// batches; workers only call fetch or adopt and post a completion. Both callbacks must therefore
// bear calls from several threads at once. The first failure is the one returned. After it no new
// fetch starts, but running work is drained and chunks that have arrived are still adopted, so
// that a later run can skip them.
std::optional<PullOutcome> fetch_and_adopt_chunks(std::vector<ChunkJob> jobs,
                                                  const DagLimits& limits, const ChunkFetch& fetch,
                                                  const BatchAdopt& adopt,
                                                  const DagPullContext& context) {
  EdgeMetrics& metrics = context.shared.edge.metrics();
  const std::string blob_hex = hex_of(context.blob);
  // The limits are clamped again here because a caller may pass ones that did not come from
  // DagLimits::of; a cap of zero adopts would leave arrived chunks waiting with nothing in flight.
  const std::uint64_t in_flight_cap = std::max<std::uint64_t>(limits.in_flight_cap, 1);
  const std::uint64_t batch_size = std::clamp<std::uint64_t>(limits.batch, 1, kAdoptBatchChunks);
  const std::uint64_t adopt_concurrency = std::max<std::uint64_t>(limits.adopt_concurrency, 1);

  Mailbox mailbox;
  std::mt19937 coin(std::random_device{}());
  std::vector<std::thread> workers;
  // A worker that cannot get a thread of its own runs here: its completion is posted all the
  // same, so the loop's accounting holds and every started thread is still joined.
  const auto spawn = [&workers](std::function<void()> task) {
    try {
      // The thread gets a copy of the task, so the task is still intact for the inline call when
      // no thread can be started.
      workers.emplace_back(task);
    } catch (const std::system_error&) {
      task();
    }
  };
  std::size_t next_job = 0;
  std::uint64_t fetches_in_flight = 0;
  std::uint64_t adopts_in_flight = 0;
  // Start times by job index, kept only while the fetch runs, for the fetch timing.
  std::map<std::size_t, Clock::time_point> fetch_started;
  struct Batch {
    std::vector<ChunkJob> chunks;
    Clock::time_point started;
  };
  // Batches are added and never removed during the pull, so the slot carried by an adopt's
  // completion keeps pointing at its own batch.
  std::vector<Batch> batches;
  std::vector<Arrived> arrived;
  std::uint64_t arrived_bytes = 0;
  // Bytes charged to the budget from the start of a fetch until the fetch fails or its adopt is
  // answered. It therefore covers envelopes being fetched, waiting and being adopted. Charge and
  // release both use the job's size plus the overhead, so they cancel out exactly.
  std::uint64_t reserved = 0;
  std::uint64_t in_flight_peak = 0;
  std::uint64_t batch_peak = 0;
  std::optional<PullOutcome> failure;

  for (;;) {
    // 1. Start fetches within the cap and the byte budget; one alone always starts.
    while (next_job < jobs.size() && !failure) {
      const ChunkJob& job = jobs[next_job];
      const std::uint64_t cost = saturating_add(job.size, kSealedChunkOverhead);
      // With a budget of 100 and two chunks costing 60 each, the first starts and the second
      // waits, because 120 is over. The test is skipped when no fetch is running, since a chunk
      // larger than the whole budget could otherwise never start.
      if (fetches_in_flight > 0 &&
          (saturating_add(reserved, cost) > limits.byte_budget ||
           fetches_in_flight >= in_flight_cap)) {
        break;
      }
      reserved = saturating_add(reserved, cost);
      const std::size_t slot = next_job++;
      // Counted before the worker starts, because the inline fallback finishes the fetch and posts
      // its completion before spawn returns.
      ++fetches_in_flight;
      fetch_started[slot] = Clock::now();
      const Digest32 sha = job.sha;
      spawn([&mailbox, &fetch, slot, sha] {
        Completion done;
        done.is_fetch = true;
        done.slot = slot;
        // An exception leaving a thread's function would end the process, so it becomes an
        // Unavailable result. The loop then treats a throwing fetch like a holder that did not
        // answer, retry included.
        try {
          done.fetched = fetch(sha);
        } catch (const std::exception& e) {
          done.fetched.kind = VerifiedFetch::Kind::Unavailable;
          done.fetched.error = e.what();
        }
        mailbox.put(std::move(done));
      });
    }
    // 2.
    in_flight_peak = std::max(in_flight_peak, fetches_in_flight);
    // 3. Start adopt batches.
    while (adopts_in_flight < adopt_concurrency && !arrived.empty()) {
      // A short batch waits as long as running fetches may still fill it. With a batch size of 4
      // and 3 chunks here, it waits while a fetch runs and goes out with 3 if that last fetch
      // fails. Reaching the byte limit sends it early.
      if (fetches_in_flight > 0 && arrived_bytes < kAdoptBatchBytes &&
          arrived.size() < batch_size) {
        break;
      }
      // Fetches finish in any order, so the waiting chunks are sorted again and the batch takes
      // the lowest sequence numbers first.
      std::stable_sort(arrived.begin(), arrived.end(),
                       [](const Arrived& a, const Arrived& b) { return a.job.seq < b.job.seq; });
      // The first chunk is taken whatever its size, so an envelope above kAdoptBatchBytes is still
      // adopted, in a batch of its own.
      std::size_t take = 1;
      std::uint64_t bytes = arrived.front().envelope.size();
      while (take < arrived.size() && take < batch_size &&
             bytes + arrived[take].envelope.size() <= kAdoptBatchBytes) {
        bytes += arrived[take].envelope.size();
        ++take;
      }
      // One adopt call carries one epoch, so the batch is cut at the first change. Chunks with
      // epochs 7, 7, 8 give a batch of two, and the third stays in arrived for a later batch.
      const std::uint64_t epoch = arrived.front().job.epoch;
      std::size_t same_epoch = 1;
      while (same_epoch < take && arrived[same_epoch].job.epoch == epoch) ++same_epoch;
      take = same_epoch;
      Batch batch;
      std::vector<federation::blob::SealedChunk> chunks;
      std::uint64_t batch_bytes = 0;
      for (std::size_t i = 0; i < take; ++i) {
        // The size is read before the envelope is moved out two lines down; after the move it
        // could no longer be relied on.
        batch_bytes += arrived[i].envelope.size();
        batch.chunks.push_back(arrived[i].job);
        chunks.push_back({arrived[i].job.seq, std::move(arrived[i].envelope), arrived[i].job.size});
      }
      arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(take));
      arrived_bytes = saturating_sub(arrived_bytes, batch_bytes);
      batch_peak = std::max<std::uint64_t>(batch_peak, take);
      batch.started = Clock::now();
      // The index the batch is about to get; the worker sends it back so that the answers can be
      // matched to these chunks.
      const std::size_t slot = batches.size();
      batches.push_back(std::move(batch));
      ++adopts_in_flight;
      // std::function needs a copyable task, and spawn copies it. The shared pointer lets those
      // copies share one set of envelopes, of which only the run that happens moves the contents
      // out.
      auto run = std::make_shared<std::vector<federation::blob::SealedChunk>>(std::move(chunks));
      spawn([&mailbox, &adopt, slot, epoch, run] {
        Completion done;
        done.is_fetch = false;
        done.slot = slot;
        // A throw here means the call gave no answer for any slot, so the text is later used as
        // the refusal of each chunk in the batch.
        try {
          done.answers = adopt(epoch, std::move(*run));
        } catch (const std::exception& e) {
          done.whole_error = e.what();
        }
        mailbox.put(std::move(done));
      });
    }
    // 4.
    if (fetches_in_flight == 0 && adopts_in_flight == 0) break;
    // 5.
    Completion done = mailbox.take(coin);
    if (done.is_fetch) {
      // 6. A fetch of job J completed.
      --fetches_in_flight;
      const ChunkJob& job = jobs[done.slot];
      add_stage_timing(metrics, "dag_fetch_wait", nanos_since(fetch_started[done.slot]));
      fetch_started.erase(done.slot);
      // The length an envelope must have: a chunk the manifest lists with 1000 bytes has to arrive
      // as 1000 plus kSealedChunkOverhead.
      const std::uint64_t expected = saturating_add(job.size, kSealedChunkOverhead);
      VerifiedFetch& got = done.fetched;
      if (got.kind == VerifiedFetch::Kind::Verified && got.bytes.size() == expected) {
        // The reservation is not released here, because the envelope stays in memory until its
        // adopt is answered.
        arrived_bytes = saturating_add(arrived_bytes, got.bytes.size());
        arrived.push_back({job, std::move(got.bytes)});
        continue;
      }
      // No adopt will follow for this chunk, so its reservation is released now.
      reserved = saturating_sub(reserved, expected);
      // Later failures do not replace the first one and do not schedule a second retry.
      if (failure) continue;
      switch (got.kind) {
        case VerifiedFetch::Kind::Verified:
          // The digest matched but the length did not, so the manifest's size does not agree with
          // the bytes it names. Fetching them again would bring the same bytes, so the DAG is
          // refused without a retry.
          failure = refuse_dag(metrics, context.row, blob_hex,
                               DagRefusal::chunk_mismatch(
                                   job.seq, std::to_string(got.bytes.size()) +
                                                " bytes arrived but the manifest's size " +
                                                std::to_string(job.size) + " implies " +
                                                std::to_string(expected)));
          break;
        case VerifiedFetch::Kind::WrongDigest:
          failure = refuse_dag(metrics, context.row, blob_hex,
                               DagRefusal::chunk_mismatch(job.seq, "the bytes served for " +
                                                                       hex_of(job.sha) +
                                                                       " hash to " +
                                                                       hex_of(got.digest)));
          break;
        case VerifiedFetch::Kind::Unavailable: {
          // Only an unavailable chunk schedules a retry here, as another attempt may reach a
          // holder that has it.
          const bool retrying =
              schedule_retry(context.shared, context.row, context.blob, context.attempts);
          failure = fetch_failed("chunk seq " + std::to_string(job.seq) + ": " + got.error,
                                 retrying);
          break;
        }
      }
      continue;
    }
    // 7. An adopt of batch b answered.
    --adopts_in_flight;
    const Batch& batch = batches[done.slot];
    // The adopt is over, whether it succeeded or not, so the whole batch is released from the
    // budget.
    for (const ChunkJob& chunk : batch.chunks) {
      reserved = saturating_sub(reserved, saturating_add(chunk.size, kSealedChunkOverhead));
    }
    const std::uint64_t elapsed = nanos_since(batch.started);
    add_stage_timing(metrics, "dag_adopt", elapsed);
    metrics.dag_pull_counts.add("adopt_batches");
    std::uint64_t first_seq = kMax;
    for (const ChunkJob& chunk : batch.chunks) first_seq = std::min(first_seq, chunk.seq);
    log::debug(kDagAdopt, "DAG pull: one adopt batch returned (FenraPersist#957)",
               {{"first_seq", first_seq},
                {"chunks", static_cast<std::uint64_t>(batch.chunks.size())},
                {"elapsed_us", elapsed / 1000}});
    // Answers belong to chunks by position. If 3 chunks get 2 answers, the first two are judged by
    // their own answers and the third counts as refused.
    for (std::size_t i = 0; i < batch.chunks.size(); ++i) {
      std::optional<std::string> refusal = done.whole_error;
      if (!refusal) {
        if (i >= done.answers.size()) {
          refusal = "the adopt answered " + std::to_string(done.answers.size()) +
                    " slots for " + std::to_string(batch.chunks.size()) + " chunks";
        } else if (const auto* error = std::get_if<BlobError>(&done.answers[i])) {
          refusal = error->what();
        }
      }
      if (!refusal) {
        metrics.dag_pull_counts.add("adopted");
        continue;
      }
      log::warn(kPull, "DAG pull: persist refused a chunk's adopt",
                {{"blob", blob_hex},
                 {"stream_id", context.stream_id},
                 {"seq", batch.chunks[i].seq},
                 {"error", *refusal}});
      // Each refused chunk is logged above, but only the first failure of the pull decides the
      // outcome.
      if (!failure) {
        failure = store_failed("adopt chunk seq " + std::to_string(batch.chunks[i].seq) + ": " +
                               *refusal);
      }
    }
  }
  // The workers hold references to the mailbox, fetch and adopt, so all are joined before those go
  // away. Every completion has been taken by now, so little is left for a thread to do.
  for (std::thread& worker : workers) worker.join();
  metrics.dag_pull_peaks.raise("in_flight_peak", in_flight_peak);
  metrics.dag_pull_peaks.raise("adopt_batch_peak", batch_peak);
  return failure;
}

// ---- the pull ----

namespace {

// Both recognises the refusal that means a key wrap is missing and marks where the blob's digest
// begins in it. It has to match the error's wording exactly; with any other text the pull ends as
// StoreFailed instead of waiting for the key.
constexpr std::string_view kNoWrapPrefix = " holds no key_grant for blob ";

// The decoder's message for a chunk sha text that is not 32 hexadecimal bytes; none when it is.
std::optional<std::string> hex32_refusal(std::string_view text) {
  // Characters are checked before the length, so a short text with a bad character reports that
  // character and its position.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return "Invalid character '" + std::string(1, c) + "' at position " + std::to_string(i);
    }
  }
  // 63 valid digits are reported as an odd number, and 62 as an invalid length.
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  if (text.size() != 64) return std::string("Invalid string length");
  return std::nullopt;
}

// What the error of a promotion that waits on one chunk's key names.
KeyWait wait_of_key_error(std::string_view text) {
  // Cuts off the error's lead-in at the last closing bracket, colon and space; a text without that
  // mark is read from its start.
  const std::size_t colon = text.rfind("): ");
  const std::string_view need = colon == std::string_view::npos ? text : text.substr(colon + 3);
  constexpr std::string_view kContent = "key_grant:content:v1 for ";
  constexpr std::string_view kStream = "key_grant:stream:v1 for stream ";
  if (need.starts_with(kContent)) {
    key_wait::Content wait;
    // A digest that does not decode leaves the address list empty instead of raising an error.
    if (const auto sha = decode_hex32(need.substr(kContent.size()))) wait.addresses.push_back(*sha);
    return wait;
  }
  // Also the result for a text of neither form, with no epochs in it.
  key_wait::StreamEpochs wait;
  if (need.starts_with(kStream)) {
    const std::string_view rest = need.substr(kStream.size());
    // The last occurrence is used, so a stream id that itself contains the word is kept whole. The
    // text \"key_grant:stream:v1 for stream s1 epoch 4\" gives stream s1 and epoch 4, the 7 below
    // being the length of the separator with both its spaces.
    const std::size_t at = rest.rfind(" epoch ");
    if (at != std::string_view::npos) {
      // stoull throws on text that is not a number or is too large. The wait then names no epoch,
      // and the pull still ends as waiting for a key.
      try {
        wait.epochs.emplace_back(std::string(rest.substr(0, at)),
                                 std::stoull(std::string(rest.substr(at + 7))));
      } catch (const std::exception&) {
      }
    }
  }
  return wait;
}

std::string seq_list(const std::vector<std::uint64_t>& seqs) {
  std::string out = "[";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(seqs[i]);
  }
  return out + "]";
}

std::string chunk_keys_word(const sr::SealedDagReadiness& ready) {
  return ready.stream_epoch_keys ? "stream_epoch" : "content";
}

// What a pull without a wrap waits for: the community epoch key, or the content key of the
// manifest and, when the refusal names one of its pages, of that page too.
KeyWait wait_of_no_wrap(const Digest32& address, const std::optional<BlobPointer>& pointer,
                        federation::CryptoTier tier, std::string_view text) {
  // The pointer must be present here: the caller returns early without one and derives the tier
  // from it.
  if (tier == federation::CryptoTier::CommunityDek) return key_wait::CommunityEpoch{pointer->epoch};
  key_wait::Content wait{{address}};
  const std::size_t at = text.find(kNoWrapPrefix);
  if (at != std::string_view::npos) {
    // 64 characters are the hexadecimal form of a 32-byte digest. A shorter or malformed rest does
    // not decode and adds nothing.
    const auto named = decode_hex32(text.substr(at + kNoWrapPrefix.size(), 64));
    // The refusal may name the manifest itself, which is in the list already and is not added
    // twice.
    if (named && *named != address) wait.addresses.push_back(*named);
  }
  return wait;
}

// Brings in the pages of the paged root at `root` that are not held here, one at a time in
// index order: each fetched from the holders, held to the address the root lists for it (a page
// is content-addressed, so that address is its parent's digest of it) and adopted under the root
// at its index. The root is first held to the pointer and to the chunk count cap on what its
// children declare, so a root that cannot pass costs no page fetch. A page that cannot be had or
// is not what the root names ends the pull before anything is promoted; pages adopted before it
// stay, as adopted chunks do, and the next run fetches only the rest. Answers the pull's end, or
// none once every page is held.
std::optional<PullOutcome> bring_in_pages(PullerShared& shared, const records::Attestation& row,
                                          std::uint32_t attempts, const Digest32& root,
                                          const federation::blob::ParsedManifest& manifest,
                                          const BlobPointer& pointer,
                                          const federation::blob::AdoptProvenance& provenance,
                                          const SealedDagStore& store, const ChunkFetch& fetch) {
  EdgeMetrics& metrics = shared.edge.metrics();
  const std::string blob_hex = hex_of(root);
  // A missing stream id in the pointer is compared as an empty string, and the check decides
  // whether that passes.
  if (auto refusal = check_dag_root(pointer.stream_id.value_or(""), pointer.size, manifest,
                                    federation::kMaxChunksPerEpoch)) {
    return refuse_dag(metrics, row, blob_hex, std::move(*refusal));
  }
  for (std::uint64_t index = 0; index < manifest.children.size(); ++index) {
    const Digest32& page = manifest.children[index].sha256;
    const std::string name = "manifest child " + std::to_string(index);
    try {
      // Pages kept from an earlier run are skipped, which is what lets a retry continue where the
      // last one stopped.
      if (store.has_blob(page)) continue;
    } catch (const std::exception& e) {
      return store_failed(std::string("has_blob: ") + e.what());
    }
    VerifiedFetch got = fetch(page);
    switch (got.kind) {
      case VerifiedFetch::Kind::Unavailable:
        // The retry is scheduled for the root and not the page, so the next run starts the pull
        // again and comes back to this page by way of the root. Wrong bytes and store errors
        // schedule nothing here.
        return fetch_failed(name + ": " + got.error, schedule_retry(shared, row, root, attempts));
      case VerifiedFetch::Kind::WrongDigest:
        return refuse_dag(metrics, row, blob_hex,
                          DagRefusal::manifest_mismatch("the bytes served for " + name + " (" +
                                                        hex_of(page) + ") hash to " +
                                                        hex_of(got.digest)));
      case VerifiedFetch::Kind::Verified:
        break;
    }
    try {
      // Root and index go along with the envelope so that the store can tie the page to its place
      // in the root.
      store.adopt_page(root, index, std::move(got.bytes), provenance);
    } catch (const std::exception& e) {
      return store_failed("adopt " + name + ": " + e.what());
    }
  }
  return std::nullopt;
}

}  // namespace

PullOutcome pull_sealed_dag(PullerShared& shared, const records::Attestation& row,
                            std::uint32_t attempts, const Digest32& address,
                            const std::optional<BlobPointer>& pointer,
                            StoreDisposition disposition, SwarmChunkFetcher& fetcher) {
  // Wraps the swarm fetcher in a callback that checks digests. The callback keeps a reference to
  // the fetcher and is called from several threads; they are joined before the pull returns.
  return pull_sealed_dag(shared, row, attempts, address, pointer, disposition,
                         [&fetcher](const Digest32& at) { return fetch_verified(fetcher, at); });
}

// Works in steps that can be repeated: hold the manifest, open it, check it, bring in the chunks
// not held, make sure of the keys, then promote. What one run adopts stays in the store, so a
// later run finds it and fetches only the rest. Promotion comes last, so the manifest does not
// become a chunk_dag before its chunks have been brought in. A DAG already promoted takes the
// repair path and ends before the promotion.
PullOutcome pull_sealed_dag(PullerShared& shared, const records::Attestation& row,
                            std::uint32_t attempts, const Digest32& address,
                            const std::optional<BlobPointer>& pointer,
                            StoreDisposition disposition, const ChunkFetch& fetch) {
  EdgeMetrics& metrics = shared.edge.metrics();
  const std::string blob_hex = hex_of(address);
  const std::string& viewer = shared.edge.local_key_id();
  if (!shared.sealed_dags) {
    return store_failed("no sealed adoption door is wired to adopt a sealed DAG");
  }
  const SealedDagStore& store = *shared.sealed_dags;

  // 1. Prepare.
  if (!pointer) {
    return store_failed("sealed tier without a typed pointer \u2014 cannot form a provenance");
  }
  const federation::CryptoTier tier = pointer_tier(*pointer);
  auto derived =
      pulled_provenance(row, address, pointer->epoch, tier, pointer->community_key_id);
  // The derivation gives either a provenance or the text of its refusal; the text ends the pull
  // before anything is fetched.
  if (auto* refusal = std::get_if<std::string>(&derived)) return store_failed(std::move(*refusal));
  const auto provenance = std::get<federation::blob::AdoptProvenance>(std::move(derived));
  // The same associated data goes to each later open, readiness read and promotion. It is built
  // from the row's signer and time and the pointer's content field, and a field word that is not
  // recognised counts as Body.
  const federation::BlobBytes aad =
      files::blob_aad(row.attesting_key_id, row.asserted_at,
                      files::content_field_of_word(pointer->content_field)
                          .value_or(files::ContentField::Body));

  // 2. Hold the manifest.
  bool announced = false;
  bool held = false;
  try {
    held = store.has_blob(address);
  } catch (const std::exception& e) {
    return store_failed(std::string("has_blob: ") + e.what());
  }
  if (held) {
    try {
      const std::vector<std::string> holders = store.list_holders(address);
      // Nothing is adopted on this path, so whether the blob is announced is read from the holders
      // list: it is if this node is among them. The outcome then reports the same fact as after a
      // fresh adopt.
      announced = std::find(holders.begin(), holders.end(), viewer) != holders.end();
    } catch (const std::exception& e) {
      return store_failed(std::string("list_holders: ") + e.what());
    }
  } else {
    VerifiedFetch got = fetch(address);
    switch (got.kind) {
      case VerifiedFetch::Kind::Unavailable:
        return fetch_failed("manifest: " + got.error,
                            schedule_retry(shared, row, address, attempts));
      case VerifiedFetch::Kind::WrongDigest:
        // The bytes served are not what the pointer names, so this is a refusal and not a retry.
        return refuse_dag(metrics, row, blob_hex,
                          DagRefusal::manifest_mismatch(
                              "the bytes served at the pointer's address hash to " +
                              hex_of(got.digest)));
      case VerifiedFetch::Kind::Verified:
        break;
    }
    try {
      announced = store.adopt_manifest(
          std::move(got.bytes), provenance, aad,
          adopt_local_only(provenance, disposition == StoreDisposition::LocalOnly));
    } catch (const std::exception& e) {
      return store_failed(std::string("adopt manifest: ") + e.what());
    }
  }

  // 3. Open the manifest as this node; a paged root's pages are brought in first.
  engine::OpenedSealedManifest opened;
  // Remembered for the error handling below, where the same kind of store error means something
  // else once the root is known to have pages.
  bool paged = false;
  try {
    const federation::blob::ParsedManifest root = store.open_root_as(address, viewer, aad);
    if (root.is_root()) {
      paged = true;
      if (auto ended = bring_in_pages(shared, row, attempts, address, root, *pointer, provenance,
                                      store, fetch)) {
        return std::move(*ended);
      }
    }
    // The full open comes after the pages are in, since for a paged root it reads through all of
    // them.
    opened = store.open_manifest_as(address, viewer, aad);
  } catch (const BlobError& e) {
    const std::string text = e.what();
    // Only this wording under NotGranted means that a wrap may still arrive. Any other NotGranted
    // falls through to StoreFailed.
    if (e.kind() == BlobError::Kind::NotGranted && text.find(kNoWrapPrefix) != std::string::npos) {
      KeyWait wait = wait_of_no_wrap(address, pointer, tier, text);
      // The row is parked under the key it waits for and also given to the retry schedule. Without
      // a key register the retry is all that brings the pull back.
      if (shared.key_register) shared.key_register->park(address, row, std::move(wait));
      const bool retrying = schedule_retry(shared, row, address, attempts);
      log::debug(kPull,
                 "DAG pull: the manifest is held but this node holds no wrap for it yet \u2014 "
                 "waiting on the key_grant (FenraEdge#717)",
                 {{"blob", blob_hex}, {"attestation_id", row.attestation_id}, {"retrying", retrying}});
      return awaiting_key(attempts, retrying);
    }
    // A page that does not fit its root (or is itself a root: pages go one level deep) is the
    // DAG's fault, not the store's.
    const bool page_misfit = paged && e.kind() == BlobError::Kind::Backend &&
                             e.detail().starts_with("chunk_dag manifest");
    if (e.kind() == BlobError::Kind::InvalidArgument || page_misfit) {
      return refuse_dag(metrics, row, blob_hex, DagRefusal::manifest_mismatch(e.detail()));
    }
    return store_failed("open_sealed_manifest_as: " + text);
  } catch (const std::exception& e) {
    return store_failed(std::string("open_sealed_manifest_as: ") + e.what());
  }

  // The readiness report, or the StoreFailed its read ends the pull with.
  const auto read_readiness = [&]() -> std::variant<sr::SealedDagReadiness, PullOutcome> {
    try {
      return store.readiness(address, viewer, aad);
    } catch (const std::exception& e) {
      return store_failed(std::string("sealed_dag_readiness: ") + e.what());
    }
  };

  // 4. A promoted DAG is repaired, or already whole.
  const bool repair = opened.storage_kind == "chunk_dag";
  if (repair) {
    auto read = read_readiness();
    if (auto* failed = std::get_if<PullOutcome>(&read)) return std::move(*failed);
    const sr::SealedDagReadiness& ready = std::get<sr::SealedDagReadiness>(read);
    // Only the presence of the chunks counts here; keys are not looked at on this exit.
    if (ready.held) return outcome_of(PullOutcome::Kind::AlreadyHeld);
    log::info(kPull,
              "DAG repair: the promoted DAG is missing chunks here \u2014 fetching them "
              "(FenraEdge#763)",
              {{"blob", blob_hex},
               {"attestation_id", row.attestation_id},
               {"not_held", seq_list(ready.not_held)}});
  }

  // 5. Check the manifest against the pointer and the store's caps.
  ManifestShape shape;
  shape.stream_id = opened.stream_id;
  for (const engine::OpenedChunk& chunk : opened.chunks) shape.chunks.emplace_back(chunk.seq, chunk.size);
  shape.total_size = opened.total_size;
  shape.max_chunks = opened.chunk_count_cap;
  shape.max_chunk_bytes = opened.inline_bytes_cap;
  shape.chunk_overhead = kSealedChunkOverhead;
  if (auto refusal = check_dag_manifest(pointer->stream_id.value_or(""), pointer->size, shape)) {
    return refuse_dag(metrics, row, blob_hex, std::move(*refusal));
  }
  const std::string stream_id = opened.stream_id.value_or("");

  // 6. What is held already.
  std::map<std::uint64_t, Digest32> stored;
  try {
    for (const federation::StreamChunk& chunk : store.stream_chunks(stream_id).chunks) {
      stored[chunk.seq] = chunk.chunk_sha;
    }
  } catch (const std::exception& e) {
    return store_failed(std::string("stream_chunks: ") + e.what());
  }
  std::vector<ChunkJob> jobs;
  std::uint64_t skipped = 0;
  for (const engine::OpenedChunk& chunk : opened.chunks) {
    // Checked first because the decode below is dereferenced without a test.
    if (auto bad = hex32_refusal(chunk.sha256_hex)) {
      return refuse_dag(metrics, row, blob_hex,
                        DagRefusal::manifest_mismatch("chunk seq " + std::to_string(chunk.seq) +
                                                      " sha is not 32 hex bytes: " + *bad));
    }
    const Digest32 sha = *decode_hex32(chunk.sha256_hex);
    // A chunk counts as held only when the same digest sits at the same sequence number. Another
    // digest at that number means the chunk is queued for fetching.
    if (const auto found = stored.find(chunk.seq); found != stored.end() && found->second == sha) {
      ++skipped;
      continue;
    }
    // A chunk without an epoch of its own is adopted under epoch 0.
    jobs.push_back({sha, chunk.seq, chunk.size, chunk.epoch.value_or(0)});
  }
  metrics.dag_pull_counts.add("skipped_held", skipped);
  // Fetches start in sequence order. Arrivals can still be out of order and are sorted again
  // before each batch.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const ChunkJob& a, const ChunkJob& b) { return a.seq < b.seq; });

  // 7. Bring in the chunks.
  const DagPullContext context{shared, row, address, stream_id, attempts};
  const BatchAdopt adopt = [&](std::uint64_t epoch,
                               std::vector<federation::blob::SealedChunk> chunks) {
    return store.adopt_chunks(stream_id, epoch, std::move(chunks), provenance);
  };
  // With every chunk held the job list is empty, and the call returns at once without a failure.
  if (auto failed =
          fetch_and_adopt_chunks(std::move(jobs), DagLimits::of(shared.config), fetch, adopt,
                                 context)) {
    return std::move(*failed);
  }

  // 8. Keys: a community epoch key covers every chunk; the other tiers wait on each one.
  if (tier != federation::CryptoTier::CommunityDek) {
    auto read = read_readiness();
    if (auto* failed = std::get_if<PullOutcome>(&read)) return std::move(*failed);
    const sr::SealedDagReadiness& ready = std::get<sr::SealedDagReadiness>(read);
    if (ready.missing.empty()) {
      // No key is missing any more, so the record kept for the earlier keyless runs is dropped.
      forget_keyless(shared, address);
    } else {
      key_wait::StreamEpochs streams;
      key_wait::Content contents;
      for (const sr::ReadinessMissing& missing : ready.missing) {
        if (const auto* stream = std::get_if<sr::readiness_missing::Stream>(&missing)) {
          streams.epochs.emplace_back(stream->stream_id, stream->epoch);
        } else if (const auto* content = std::get_if<sr::readiness_missing::Content>(&missing)) {
          contents.addresses.push_back(content->chunk_sha256);
        }
      }
      // A wait holds one kind of key. If any stream epoch is missing the wait names the stream
      // epochs, otherwise the content addresses.
      KeyWait wait = streams.epochs.empty() ? KeyWait(std::move(contents)) : KeyWait(std::move(streams));
      if (shared.key_register) shared.key_register->park(address, row, std::move(wait));
      const bool progress = note_keyless(shared, address, ready.missing.size());
      // Progress since the last run restarts the attempts at zero, so a pull whose keys come in
      // bit by bit is not given up for the runs it took. Without progress the count carries on.
      const bool retrying = schedule_retry(shared, row, address, progress ? 0 : attempts);
      // Once no further run is scheduled, the record of missing keys would have no reader, so it
      // is removed.
      if (!retrying) forget_keyless(shared, address);
      log::info(kPull,
                "DAG pull: every chunk is held but this node holds no key for some yet \u2014 "
                "not promoted, waiting on their key_grant sets (FenraEdge#779, #797)",
                {{"blob", blob_hex},
                 {"attestation_id", row.attestation_id},
                 {"stream_id", stream_id},
                 {"chunk_count", static_cast<std::uint64_t>(opened.chunks.size())},
                 {"chunk_keys", chunk_keys_word(ready)},
                 {"missing", static_cast<std::uint64_t>(ready.missing.size())},
                 {"retrying", retrying}});
      return awaiting_key(attempts, retrying);
    }
  }

  // 9. A repair ends once the DAG is whole and opens here again.
  if (repair) {
    auto read = read_readiness();
    if (auto* failed = std::get_if<PullOutcome>(&read)) return std::move(*failed);
    const sr::SealedDagReadiness& ready = std::get<sr::SealedDagReadiness>(read);
    // The report's keys are per content and per stream epoch; a community epoch key covers
    // every chunk and opening the manifest proved it held, so there being whole is enough.
    if (ready.held && (ready.readable || tier == federation::CryptoTier::CommunityDek)) {
      log::info(kPull, "DAG repaired: every chunk is held and opens here again (FenraEdge#763)",
                {{"blob", blob_hex}, {"attestation_id", row.attestation_id}, {"stream_id", stream_id}});
      PullOutcome stored_outcome = outcome_of(PullOutcome::Kind::Stored);
      stored_outcome.announced = announced;
      return stored_outcome;
    }
    return store_failed("DAG repair: still not whole after the fetch (not held " +
                        seq_list(ready.not_held) + ")");
  }

  // 10. Promote.
  const auto promote_started = Clock::now();
  engine::PromotedDag promoted;
  try {
    promoted = store.promote(address, viewer, aad);
  } catch (const BlobError& e) {
    add_stage_timing(metrics, "dag_promote", nanos_since(promote_started));
    // The store found the DAG incomplete although the chunks were brought in, so it is refused as
    // missing a chunk and not retried.
    if (e.kind() == BlobError::Kind::InvalidArgument) {
      return refuse_dag(metrics, row, blob_hex, DagRefusal::chunk_missing(e.detail()));
    }
    // A key can still be found missing here. The community tier in particular skips step 8, so
    // this is the first place where such a wait shows up. The error text is parsed for the key to
    // wait on.
    if (e.kind() == BlobError::Kind::ChunkKeyNotYetGranted) {
      if (shared.key_register) shared.key_register->park(address, row, wait_of_key_error(e.what()));
      return awaiting_key(attempts, schedule_retry(shared, row, address, attempts));
    }
    return store_failed(std::string("promote_adopted_manifest_to_dag: ") + e.what());
  } catch (const std::exception& e) {
    add_stage_timing(metrics, "dag_promote", nanos_since(promote_started));
    return store_failed(std::string("promote_adopted_manifest_to_dag: ") + e.what());
  }
  add_stage_timing(metrics, "dag_promote", nanos_since(promote_started));
  log::info(kPull,
            "DAG pulled: the manifest row is a chunk_dag and reads as the file (FenraEdge#717)",
            {{"blob", blob_hex},
             {"attestation_id", row.attestation_id},
             {"stream_id", stream_id},
             {"chunk_count", promoted.chunk_count},
             {"total_size", promoted.total_size},
             {"promoted", promoted.promoted},
             {"announced", announced}});
  // The announced flag comes from step 2, when the manifest was adopted or found held; promotion
  // does not change it.
  PullOutcome stored_outcome = outcome_of(PullOutcome::Kind::Stored);
  stored_outcome.announced = announced;
  return stored_outcome;
}

}  // namespace fenra::edge::blob_swarm
