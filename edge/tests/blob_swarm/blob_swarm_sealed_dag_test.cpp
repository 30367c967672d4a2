// Sealed chunk-DAG pulls: the chunk pipeline's bounds, batches and first failure over scripted
// fetches and adopts; and the pull of a DAG the engine sealed itself on each relational backend,
// adopted chunk by chunk, parked while this node holds no key for it and completed once the
// grant's wake runs it again.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "edge/tests/adopt_engine_double.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/key_wake.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/blob_swarm/sealed_dag.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/key_grants/admission.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::Digest32;
using Kind = PullOutcome::Kind;

// An edge over a memory store, for the puller's metrics and ledgers.
struct PullerEdge {
  PullerEdge() {
    store = testing::open_store(testing::Backend::Memory);
    node = testing::make_node(43, *store->directory);
    edge.emplace(EdgeBuilder()
                     .transport(std::make_shared<testing::InProcessTransport>("t"))
                     .directory(store->directory)
                     .outbound_queue(store->queue)
                     .local_signer(node.signer)
                     .build());
  }
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::optional<Edge> edge;
};

Digest32 digest_of(std::uint8_t n) {
  Digest32 out{};
  out.fill(n);
  return out;
}

records::Attestation pulled_row() {
  records::Attestation row;
  row.attestation_id = "row-1";
  row.attesting_key_id = "author";
  row.cohort_scope = "community";
  return row;
}

// Bytes of a given length for every fetch, always taken as verified; the concurrency peak of
// the fetches is kept. A fetch held for `hold` gives every fetch the limits let start the time
// to start beside it (a slow holder on purpose).
struct ScriptedFetch {
  std::function<VerifiedFetch(const Digest32&)> answer;
  std::chrono::milliseconds hold{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  VerifiedFetch operator()(const Digest32& sha) {
    const int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(hold);
    VerifiedFetch out = answer(sha);
    --in_flight;
    return out;
  }
};

VerifiedFetch verified(std::size_t length) {
  VerifiedFetch out;
  out.kind = VerifiedFetch::Kind::Verified;
  out.bytes.assign(length, 0x5a);
  return out;
}

class ChunkPipeline : public ::testing::Test {
 protected:
  std::optional<PullOutcome> run(std::vector<ChunkJob> jobs, const DagLimits& limits,
                                 ScriptedFetch& fetch, const BatchAdopt& adopt) {
    const DagPullContext context{*shared_, row_, digest_of(0xdd), "s1", 2};
    return fetch_and_adopt_chunks(std::move(jobs), limits,
                                  [&fetch](const Digest32& sha) { return fetch(sha); }, adopt,
                                  context);
  }
  // Every chunk adopted; the batches as (epoch, seqs) kept.
  BatchAdopt recording_adopt() {
    return [this](std::uint64_t epoch, std::vector<federation::blob::SealedChunk> chunks) {
      std::vector<std::uint64_t> seqs;
      std::vector<federation::ChunkSlotAnswer> answers;
      for (const auto& chunk : chunks) {
        seqs.push_back(chunk.seq);
        answers.emplace_back(crypto::sha256(chunk.envelope));
      }
      std::lock_guard lock(mutex_);
      batches_.emplace_back(epoch, std::move(seqs));
      return answers;
    };
  }
  std::uint64_t peak(std::string_view name) const {
    return edge_.edge->metrics().dag_pull_peaks.get(name);
  }
  std::uint64_t count(std::string_view name) const {
    return edge_.edge->metrics().dag_pull_counts.get(name);
  }

  PullerEdge edge_;
  std::unique_ptr<PullerShared> shared_ =
      std::make_unique<PullerShared>(PullerConfig{}, *edge_.edge, nullptr, nullptr);
  const records::Attestation row_ = pulled_row();
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> batches_;  // guarded by mutex_
};

TEST_F(ChunkPipeline, TheLimitsAreReadFromTheConfiguration) {
  PullerConfig config;
  config.dag_chunk_concurrency = 0;
  config.dag_adopt_batch = 0;
  DagLimits limits = DagLimits::of(config);
  EXPECT_EQ(limits.in_flight_cap, 1u);
  EXPECT_EQ(limits.batch, 1u);
  EXPECT_EQ(limits.adopt_concurrency, 1u);
  config.dag_chunk_concurrency = 5;
  limits = DagLimits::of(config);
  EXPECT_EQ(limits.batch, 1u);
  EXPECT_EQ(limits.adopt_concurrency, 5u);  // no batching: up to the in-flight cap at once
  config.dag_adopt_batch = 500;
  limits = DagLimits::of(config);
  EXPECT_EQ(limits.batch, 64u);
  EXPECT_EQ(limits.adopt_concurrency, 1u);
}

TEST_F(ChunkPipeline, AnEmptyListEndsAtOnceWithItsPeaksWritten) {
  ScriptedFetch fetch{[](const Digest32&) { return verified(0); }};
  EXPECT_FALSE(run({}, DagLimits{}, fetch, recording_adopt()));
  EXPECT_EQ(edge_.edge->metrics().dag_pull_peaks.snapshot(),
            (std::map<std::string, std::uint64_t, std::less<>>{{"adopt_batch_peak", 0},
                                                               {"in_flight_peak", 0}}));
  EXPECT_TRUE(batches_.empty());
}

TEST_F(ChunkPipeline, TheByteBudgetAndTheCapBoundWhatIsInFlight) {
  struct Case {
    const char* what;
    std::uint64_t cap;
    std::uint64_t budget;
    std::uint64_t size;
    int peak;
  };
  // size + 36 is what each chunk charges.
  const std::vector<Case> cases = {
      {"a budget of 0: one at a time", 8, 0, 10, 1},
      {"a chunk above the budget: alone", 8, 100, 200, 1},
      {"the budget fits two", 8, 2 * 46, 10, 2},
      {"the cap binds first", 3, 1'000'000, 10, 3},
  };
  for (const Case& c : cases) {
    ScriptedFetch fetch{[&](const Digest32&) { return verified(c.size + 36); },
                        std::chrono::milliseconds(30)};
    std::vector<ChunkJob> jobs;
    for (std::uint64_t seq = 0; seq < 6; ++seq) jobs.push_back({digest_of(1), seq, c.size, 0});
    DagLimits limits;
    limits.in_flight_cap = c.cap;
    limits.byte_budget = c.budget;
    EXPECT_FALSE(run(std::move(jobs), limits, fetch, recording_adopt())) << c.what;
    EXPECT_EQ(fetch.peak.load(), c.peak) << c.what;
  }
  EXPECT_EQ(count("adopted"), 24u);
  EXPECT_EQ(peak("in_flight_peak"), 3u);
}

TEST_F(ChunkPipeline, BatchesFollowSeqOrderAndNeverMixEpochs) {
  // All three land before any adopt starts: the epoch changes at seq 4 and again at seq 5.
  ScriptedFetch fetch{[](const Digest32&) { return verified(46); }};
  std::vector<ChunkJob> jobs = {{digest_of(3), 3, 10, 1}, {digest_of(4), 4, 10, 2},
                                {digest_of(5), 5, 10, 1}};
  DagLimits limits;
  limits.batch = 64;
  EXPECT_FALSE(run(jobs, limits, fetch, recording_adopt()));
  using Batches = std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>;
  EXPECT_EQ(batches_, (Batches{{1, {3}}, {2, {4}}, {1, {5}}}));
  EXPECT_EQ(count("adopt_batches"), 3u);
  EXPECT_EQ(peak("adopt_batch_peak"), 1u);
  EXPECT_EQ(edge_.edge->metrics().stage_count_total.get("dag_fetch_wait"), 3u);
  EXPECT_EQ(edge_.edge->metrics().stage_count_total.get("dag_adopt"), 3u);
}

TEST_F(ChunkPipeline, TheFirstFailureIsTheOneReported) {
  const std::uint64_t s = 100;
  struct Case {
    const char* what;
    std::function<VerifiedFetch(const Digest32&)> answer;
    std::string debug;
    bool ledgered;
  };
  const std::string served = base::hex_encode(digest_of(1));
  const std::vector<Case> cases = {
      {"one byte short of the sealed size",
       [&](const Digest32&) { return verified(s + 35); },
       "DagRefused(ChunkMismatch { seq: 0, detail: \"135 bytes arrived but the manifest's size "
       "100 implies 136\" })",
       false},
      {"bytes that hash elsewhere",
       [](const Digest32&) {
         VerifiedFetch out;
         out.kind = VerifiedFetch::Kind::WrongDigest;
         out.digest = digest_of(9);
         return out;
       },
       "DagRefused(ChunkMismatch { seq: 0, detail: \"the bytes served for " + served +
           " hash to " + base::hex_encode(digest_of(9)) + "\" })",
       false},
      {"a fetch that may pass later",
       [](const Digest32&) {
         VerifiedFetch out;
         out.kind = VerifiedFetch::Kind::Unavailable;
         out.error = "no holder answered";
         return out;
       },
       "FetchFailed { reason: \"chunk seq 0: no holder answered\", retrying: true }", true},
  };
  for (const Case& c : cases) {
    shared_->retries.clear();
    // Two chunks fail; the budget lets one in flight at a time, so seq 0 fails first.
    ScriptedFetch fetch{c.answer};
    DagLimits limits;
    limits.byte_budget = 0;
    const auto failure =
        run({{digest_of(1), 0, s, 0}, {digest_of(2), 1, s, 0}}, limits, fetch, recording_adopt());
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->debug(), c.debug) << c.what;
    // After the first failure nothing new starts.
    EXPECT_EQ(fetch.peak.load(), 1) << c.what;
    EXPECT_EQ(shared_->retries.size(), c.ledgered ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(edge_.edge->metrics().blob_pull_refusals.get("dag_chunk_mismatch"), 2u);
}

TEST_F(ChunkPipeline, ARefusedSlotFailsThePullAndTheRestStayAdopted) {
  ScriptedFetch fetch{[](const Digest32&) { return verified(46); }};
  std::vector<ChunkJob> jobs;
  for (std::uint64_t seq = 0; seq < 3; ++seq) jobs.push_back({digest_of(7), seq, 10, 0});
  DagLimits limits;
  limits.batch = 64;
  const auto failure =
      run(jobs, limits, fetch, [](std::uint64_t, std::vector<federation::blob::SealedChunk> c) {
        std::vector<federation::ChunkSlotAnswer> answers;
        for (const auto& chunk : c) {
          if (chunk.seq == 1) {
            answers.emplace_back(federation::BlobError::invalid_argument("seq 1 is taken"));
          } else {
            answers.emplace_back(crypto::sha256(chunk.envelope));
          }
        }
        return answers;
      });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->debug(), "StoreFailed(\"adopt chunk seq 1: invalid argument: seq 1 is taken\")");
  EXPECT_EQ(count("adopted"), 2u);

  // A batch refused as a whole fails every chunk of it; the first is reported.
  const auto whole = run(jobs, limits, fetch, [](std::uint64_t, auto) -> std::vector<federation::ChunkSlotAnswer> {
    throw federation::BlobError::backend("the transaction failed");
  });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->debug(), "StoreFailed(\"adopt chunk seq 0: backend: the transaction failed\")");
}

// ---- a DAG the engine sealed ----

template <typename Store>
class SealedDagPull : public store::test::StreamSealOnBackends<Store> {
 protected:
  void SetUp() override {
    store::test::StreamSealOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    node_ = edge_.node.key_id;
    store::test::put(this->dir(), store::test::admissible(node_, "agent"));
    aad_ = files::blob_aad(this->writer(), asserted_, files::ContentField::Body);
    shared_ = std::make_unique<PullerShared>(PullerConfig{}, *edge_.edge, nullptr, nullptr);
    shared_->key_register = std::make_shared<ParkedDagKeyRegister>(256);
    shared_->sealed_dags = engine_sealed_dags(
        std::make_shared<const edge::test::AdoptEngineDouble>(this->blobs(), this->dir(), node_));
  }

  // This node as a device of the community's member, publishing the store's content keys.
  void join_as_device() {
    const federation::ContentKemPublicKeys keys = this->blobs().load_or_init_content_kem_identity();
    records::IdentityOccurrence device;
    device.identity_key_id = "amy";
    device.occurrence_key_id = node_;
    device.device_class = "laptop";
    device.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    device.encryption_pubkeys =
        records::EncryptionPubkeys{keys.content_x25519_pubkey_b64, keys.content_ml_kem_768_pubkey_b64};
    this->dir().put_identity_occurrence_local(device);
  }

  // Seals three chunks of stream "talk" under c1 and the row's associated data; keeps the
  // stored envelopes (the holder's copies) and leaves this store without the manifest and
  // without the chunks of `dropped`.
  void seal_and_lose(const std::vector<std::uint64_t>& dropped) {
    for (std::uint64_t seq = 0; seq < 3; ++seq) this->append("community", "talk", seq, "c1", aad_);
    const federation::blob::ScopedSealOutcome out = this->seal("community", "talk", "c1", aad_);
    dag_ = out.manifest_sha256;
    total_ = out.total_size;
    epoch_ = out.epoch.value_or(0);
    held_[dag_] = envelope(dag_);
    for (const federation::StreamChunk& chunk : this->blobs().stream_chunks("talk").chunks) {
      held_[chunk.chunk_sha] = envelope(chunk.chunk_sha);
      if (std::find(dropped.begin(), dropped.end(), chunk.seq) != dropped.end()) lose(chunk);
    }
    ASSERT_TRUE(this->blobs().delete_blob(dag_));
  }
  // Seals `count` chunks of "talk", enough that the chunk list takes pages under the store's
  // inline cap; keeps the holder's copies of the root, of each page (in index order in pages_)
  // and of the chunks, and leaves this store with neither the root nor its pages (they go with
  // it) nor the chunks of `dropped`. This node must be a device of the member already.
  void seal_paged_and_lose(std::uint64_t count, const std::vector<std::uint64_t>& dropped) {
    for (std::uint64_t seq = 0; seq < count; ++seq) this->append("community", "talk", seq, "c1", aad_);
    const federation::blob::ScopedSealOutcome out = this->seal("community", "talk", "c1", aad_);
    dag_ = out.manifest_sha256;
    total_ = out.total_size;
    epoch_ = out.epoch.value_or(0);
    held_[dag_] = envelope(dag_);
    const federation::blob::ParsedManifest root =
        federation::sealed_read::open_sealed_manifest(*this->sealed_, dag_, node_,
                                                      federation::at_rest::ByteView(aad_))
            .manifest;
    ASSERT_TRUE(root.is_root());
    // The holder serves each page as a chunk of the root it is related to; another root's
    // page is not one of this DAG's.
    const std::shared_ptr<BlobChunkSource> source = blob_storage_chunk_source(
        std::shared_ptr<const federation::BlobStorage>(&this->blobs(), [](const auto*) {}));
    for (const federation::blob::ManifestChild& child : root.children) {
      pages_.push_back(child.sha256);
      ChunkRead served = source->read_chunk(dag_, child.sha256, "peer");
      ASSERT_EQ(served.kind, ChunkRead::Kind::Bytes);
      EXPECT_EQ(served.bytes, envelope(child.sha256));
      held_[child.sha256] = std::move(served.bytes);
    }
    const ChunkRead foreign = source->read_chunk(pages_.front(), pages_.back(), "peer");
    EXPECT_EQ(foreign.kind, ChunkRead::Kind::Refused);
    EXPECT_EQ(foreign.refusal, BlobChunkRefusal::ChunkNotInNamedDag);
    for (const federation::StreamChunk& chunk : this->blobs().stream_chunks("talk").chunks) {
      held_[chunk.chunk_sha] = envelope(chunk.chunk_sha);
      if (std::find(dropped.begin(), dropped.end(), chunk.seq) != dropped.end()) lose(chunk);
    }
    ASSERT_TRUE(this->blobs().delete_blob(dag_));
    for (const Digest32& page : pages_) ASSERT_FALSE(this->blobs().has_blob(page));
  }
  // A chunk gone from this store as an eviction leaves it: its blob row is deleted, its place
  // in the stream's index stays.
  void lose(const federation::StreamChunk& chunk) {
    ASSERT_TRUE(this->blobs().delete_blob(chunk.chunk_sha));
  }
  federation::BlobBytes envelope(const Digest32& sha) const {
    const auto body = this->blobs().get_blob(sha);
    return std::get<federation::blob_body::Inline>(*body).bytes;
  }

  records::Attestation row() const {
    records::Attestation out;
    out.attestation_id = "file-row";
    out.attesting_key_id = this->writer();
    out.cohort_scope = "community";
    out.asserted_at = asserted_;
    out.attestation_envelope = base::json::Value(
        base::json::Object{{"body", files::blob_pointer_json(pointer())}, {"community_key_id", "c1"}});
    return out;
  }
  BlobPointer pointer() const {
    BlobPointer p;
    p.community_key_id = "c1";
    p.tier = "community_dek";
    p.content_sha256 = base::hex_encode(dag_);
    p.stream_id = "talk";
    p.epoch = epoch_;
    p.size = total_;
    return p;
  }
  // The holder's copies, checked as fetch_verified checks them; `spoil` alters one address's.
  ChunkFetch holder(std::optional<Digest32> spoil = std::nullopt) {
    return [this, spoil](const Digest32& sha) {
      ++fetched_;
      VerifiedFetch out;
      const auto found = held_.find(sha);
      if (found == held_.end()) {
        out.kind = VerifiedFetch::Kind::Unavailable;
        out.error = "not held";
        return out;
      }
      federation::BlobBytes bytes = found->second;
      if (spoil && *spoil == sha) bytes.back() ^= 1;
      const Digest32 got = crypto::sha256(bytes);
      if (got != sha) {
        out.kind = VerifiedFetch::Kind::WrongDigest;
        out.digest = got;
        return out;
      }
      out.kind = VerifiedFetch::Kind::Verified;
      out.bytes = std::move(bytes);
      return out;
    };
  }
  PullOutcome pull(const ChunkFetch& fetch, std::uint32_t attempts = 0) {
    return pull_sealed_dag(*shared_, row(), attempts, dag_, pointer(), StoreDisposition::LocalOnly,
                           fetch);
  }
  federation::BlobBytes read_as_node() const { return this->read(dag_, total_, node_, aad_); }

  PullerEdge edge_;
  std::string node_;
  const base::Instant asserted_ = base::parse_rfc3339("2026-03-01T12:00:00.250Z");
  federation::BlobBytes aad_;
  std::unique_ptr<PullerShared> shared_;
  Digest32 dag_{};
  std::uint64_t total_ = 0;
  std::uint64_t epoch_ = 0;
  std::map<Digest32, federation::BlobBytes> held_;
  std::vector<Digest32> pages_;
  int fetched_ = 0;
};

TYPED_TEST_SUITE(SealedDagPull, store::test::BlobBackends,
                 store::test::BlobBackendNames);

TYPED_TEST(SealedDagPull, TheManifestAndTheMissingChunksAreAdoptedAndPromoted) {
  this->join_as_device();
  this->seal_and_lose({0, 2});
  ASSERT_FALSE(this->blobs().has_blob(this->dag_));

  const PullOutcome stored = this->pull(this->holder());
  EXPECT_EQ(stored.debug(), "Stored { announced: false }");
  // The manifest and the two lost chunks were fetched; the held one was skipped.
  EXPECT_EQ(this->fetched_, 3);
  const EdgeMetrics& metrics = this->edge_.edge->metrics();
  EXPECT_EQ(metrics.dag_pull_counts.get("skipped_held"), 1u);
  EXPECT_EQ(metrics.dag_pull_counts.get("adopted"), 2u);
  EXPECT_EQ(this->blobs().blob_head(this->dag_)->storage_kind, "chunk_dag");
  EXPECT_EQ(this->read_as_node(), this->joined(0, 2));

  // Whole now: a second pull touches no chunk.
  EXPECT_EQ(this->pull(this->holder()).kind, Kind::AlreadyHeld);
  EXPECT_EQ(this->fetched_, 3);

  // A promoted DAG that lost a chunk here is repaired from the holder.
  this->lose(this->blobs().stream_chunks("talk").chunks.at(1));
  EXPECT_EQ(this->pull(this->holder()).debug(), "Stored { announced: false }");
  EXPECT_EQ(this->read_as_node(), this->joined(0, 2));
}

TYPED_TEST(SealedDagPull, BytesThatAreNotWhatTheManifestNamesAreRefused) {
  this->join_as_device();
  this->seal_and_lose({1});
  Digest32 lost{};  // the copy of the chunk at seq 1, the one this store lost
  for (const auto& [sha, bytes] : this->held_) {
    if (sha != this->dag_ && !this->blobs().has_blob(sha)) lost = sha;
  }

  // A manifest served spoiled is refused before anything is stored.
  PullOutcome refused = this->pull(this->holder(this->dag_));
  ASSERT_EQ(refused.kind, Kind::DagRefused);
  EXPECT_EQ(refused.dag->kind, DagRefusal::Kind::ManifestMismatch);
  EXPECT_FALSE(this->blobs().has_blob(this->dag_));

  // A chunk served spoiled: the manifest stays adopted, the DAG is not promoted.
  refused = this->pull(this->holder(lost));
  ASSERT_EQ(refused.kind, Kind::DagRefused);
  EXPECT_EQ(refused.dag->kind, DagRefusal::Kind::ChunkMismatch);
  EXPECT_EQ(refused.dag->first, 1u);
  EXPECT_EQ(this->blobs().blob_head(this->dag_)->storage_kind, "inline");
  // The engine promotes only over every chunk held as the manifest names it.
  const edge::test::AdoptEngineDouble engine(this->blobs(), this->dir(), this->node_);
  try {
    engine::promote_adopted_manifest_to_dag(engine, this->dag_, this->node_, this->aad_);
    ADD_FAILURE() << "promoted without seq 1";
  } catch (const federation::BlobError& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid argument: chunk seq 1 (" + base::hex_encode(lost) +
                  ") of stream talk is not held: fetch it by that sha and adopt it at "
                  "(stream_id, seq) with plaintext_size 24 before promoting (adopt_sealed_chunk)");
  }

  // A pointer that promises another size is refused against the opened manifest.
  BlobPointer wrong = this->pointer();
  wrong.size = this->total_ + 1;
  refused = pull_sealed_dag(*this->shared_, this->row(), 0, this->dag_, wrong,
                            StoreDisposition::LocalOnly, this->holder());
  EXPECT_EQ(refused.debug(), "DagRefused(TotalSizeMismatch { declared: " +
                                 std::to_string(this->total_ + 1) +
                                 ", manifest: " + std::to_string(this->total_) + " })");
  // Without a typed pointer there is no provenance; nothing is fetched.
  const int before = this->fetched_;
  EXPECT_EQ(pull_sealed_dag(*this->shared_, this->row(), 0, this->dag_, std::nullopt,
                            StoreDisposition::LocalOnly, this->holder())
                .debug(),
            "StoreFailed(\"sealed tier without a typed pointer \u2014 cannot form a provenance\")");
  EXPECT_EQ(this->fetched_, before);
}

TYPED_TEST(SealedDagPull, APagedManifestIsBroughtInPageByPageEachHeldToItsRoot) {
  this->join_as_device();
  this->seal_paged_and_lose(120, {0, 60, 119});
  const std::size_t pages = this->pages_.size();
  ASSERT_GE(pages, 3u);
  const auto page_held = [this](std::size_t index) {
    return this->blobs().has_blob(this->pages_.at(index));
  };

  // A root that promises another size than the pointer is refused before any page is fetched.
  BlobPointer wrong = this->pointer();
  wrong.size = this->total_ + 1;
  EXPECT_EQ(pull_sealed_dag(*this->shared_, this->row(), 0, this->dag_, wrong,
                            StoreDisposition::LocalOnly, this->holder())
                .debug(),
            "DagRefused(TotalSizeMismatch { declared: " + std::to_string(this->total_ + 1) +
                ", manifest: " + std::to_string(this->total_) + " })");
  EXPECT_EQ(this->fetched_, 1);  // the root alone
  EXPECT_FALSE(page_held(0));

  // A holder without the second page: the pull fails for a retry, naming it; the first page
  // stays adopted, no later page is asked for and nothing is promoted.
  auto second = this->held_.extract(this->pages_[1]);
  EXPECT_EQ(this->pull(this->holder()).debug(),
            "FetchFailed { reason: \"manifest child 1: not held\", retrying: true }");
  EXPECT_EQ(this->fetched_, 3);
  EXPECT_TRUE(page_held(0));
  EXPECT_FALSE(page_held(2));
  EXPECT_EQ(this->blobs().blob_head(this->dag_)->storage_kind, "inline");
  this->held_.insert(std::move(second));

  // A holder serving a third page that is not the one the root names: refused, never adopted.
  const PullOutcome refused = this->pull(this->holder(this->pages_[2]));
  ASSERT_EQ(refused.kind, Kind::DagRefused);
  EXPECT_EQ(refused.dag->kind, DagRefusal::Kind::ManifestMismatch);
  EXPECT_EQ(refused.dag->detail.rfind("the bytes served for manifest child 2 (" +
                                          base::hex_encode(this->pages_[2]) + ") hash to ",
                                      0),
            0u)
      << refused.dag->detail;
  EXPECT_TRUE(page_held(1));
  EXPECT_FALSE(page_held(2));
  EXPECT_EQ(this->blobs().blob_head(this->dag_)->storage_kind, "inline");

  // A whole holder: only the pages still missing, then the lost chunk of each page's run; the
  // DAG is promoted and reads as the file.
  const int before = this->fetched_;
  EXPECT_EQ(this->pull(this->holder()).debug(), "Stored { announced: false }");
  EXPECT_EQ(this->fetched_ - before, static_cast<int>(pages - 2) + 3);
  EXPECT_EQ(this->blobs().blob_head(this->dag_)->storage_kind, "chunk_dag");
  EXPECT_EQ(this->read_as_node(), this->joined(0, 119));
  EXPECT_EQ(this->pull(this->holder()).kind, Kind::AlreadyHeld);
}

TYPED_TEST(SealedDagPull, APullWithoutAKeyParksAndTheGrantsWakeCompletesIt) {
  // Sealed before this node became a device of the member: no wrap names it yet.
  this->seal_and_lose({0, 1, 2});
  this->join_as_device();

  const PullOutcome waiting = this->pull(this->holder(), 1);
  EXPECT_EQ(waiting.debug(), "DagAwaitingKey { attempts: 1, retrying: true }");
  EXPECT_EQ(this->shared_->key_register->size(), 1u);
  EXPECT_EQ(this->shared_->retries.count(this->dag_), 1u);
  // The manifest is kept for the next run; no chunk was fetched.
  EXPECT_TRUE(this->blobs().has_blob(this->dag_));
  EXPECT_EQ(this->fetched_, 1);

  // The grant arrives; an admitted set for another epoch wakes nothing, this epoch's does.
  const records::EncryptionPubkeys keys{
      this->blobs().load_or_init_content_kem_identity().content_x25519_pubkey_b64,
      this->blobs().load_or_init_content_kem_identity().content_ml_kem_768_pubkey_b64};
  federation::at_rest::rewrap_member_epochs_to_device(this->blobs(), "c1", {"amy-phone"},
                                                      this->node_, this->writer(), false, keys);
  federation::key_grants::KeyGrantAdmission admission;
  admission.wraps_written = 1;
  admission.axis =
      federation::key_grants::key_grant_axis::Epoch{"c1", this->writer(), this->epoch_ + 1};
  wake_for_admitted_set(*this->shared_->key_register, admission);
  EXPECT_TRUE(this->shared_->key_register->take_woken({}).empty());
  admission.axis = federation::key_grants::key_grant_axis::Epoch{"c1", this->writer(), this->epoch_};
  wake_for_admitted_set(*this->shared_->key_register, admission);
  const auto woken = this->shared_->key_register->take_woken({});
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].first, this->dag_);

  // The woken pull finds the manifest held and brings in every chunk.
  EXPECT_EQ(pull_sealed_dag(*this->shared_, woken[0].second, 0, this->dag_, this->pointer(),
                            StoreDisposition::LocalOnly, this->holder())
                .debug(),
            "Stored { announced: false }");
  EXPECT_EQ(this->fetched_, 4);
  EXPECT_EQ(this->read_as_node(), this->joined(0, 2));
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
