// Edges under their run loops over the in-process transport: a blob fetched from several
// holders at once with every chunk checked (a lying holder's bytes refused and the holder
// steered around, a silent one timed out), withdrawn blobs, and rows pulled end to end from
// the holders the claim index names: a whole blob and a plaintext chunk DAG, stored and
// announced, with the retry ledger taking what may pass later.

#include <gtest/gtest.h>

#include <thread>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/blob_swarm/store_gate.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/key_grants/admission.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::Digest32;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
Digest32 sha_of(const std::vector<std::uint8_t>& data) { return crypto::sha256(data); }

// A holder that answers every chunk it is asked for with bytes that are not the chunk.
class LyingSource final : public BlobChunkSource {
 public:
  ChunkRead read_chunk(const Digest32&, const Digest32& chunk, std::string_view) const override {
    ++asked;
    std::vector<std::uint8_t> forged(chunk.begin(), chunk.end());
    forged.push_back('!');
    return {ChunkRead::Kind::Bytes, std::move(forged), BlobChunkRefusal::Withdrawn};
  }
  std::optional<records::CohortScope> chunk_scope(const Digest32&) const override {
    return std::nullopt;
  }
  bool answers_scope() const override { return false; }
  mutable std::atomic<int> asked{0};
};

// A holder whose every blob was withdrawn.
class WithdrawnSource final : public BlobChunkSource {
 public:
  ChunkRead read_chunk(const Digest32&, const Digest32&, std::string_view) const override {
    return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::Withdrawn};
  }
  std::optional<records::CohortScope> chunk_scope(const Digest32&) const override {
    return std::nullopt;
  }
  bool answers_scope() const override { return false; }
};

// One node: its directory and blob store on one database (a holding claim references the
// node's registered key), SQLite or PostgreSQL; its outbound queue in SQLite; its identity and
// its edge.
struct Peer {
  std::filesystem::path folder;
  std::shared_ptr<store::postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<store::postgres::PostgresBackend> pg_backend;
  std::shared_ptr<store::sqlite::SqliteBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<const federation::BlobStorage> blobs;
  std::shared_ptr<federation::OutboundQueue> queue;
  testing::Node node;
  // The node's signer under its identity label, whose derived key id is the node's: what signs
  // the node's holding claims.
  std::shared_ptr<const records::LocalSigner> claims;
  std::shared_ptr<testing::InProcessTransport> transport;
  std::optional<Edge> edge;
};

class Swarm : public ::testing::Test {
 protected:
  // Whether the pulling node keeps its directory and blobs in PostgreSQL.
  virtual bool puller_on_postgres() const { return false; }

  void SetUp() override {
    if (puller_on_postgres() && store::postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    quiet_.emplace();
    puller_ = make_peer(31, nullptr, puller_on_postgres());
    honest_b_ = make_peer(33, nullptr);
    honest_c_ = make_peer(35, nullptr);
    liar_ = make_peer(37, lying_);
    gone_ = make_peer(39, std::make_shared<WithdrawnSource>());
    std::vector<Peer*> all{&puller_, &honest_b_, &honest_c_, &liar_, &gone_};
    for (Peer* a : all) {
      for (Peer* b : all) {
        if (a == b) continue;
        a->directory->put_public_key(b->node.record);
        a->transport->connect(b->node.key_id, b->transport);
      }
    }
    puller_.transport->connect("silent-holder", silent_);
    for (Peer* peer : all) {
      runs_.emplace_back([this, peer] { run_edge(*peer->edge, shutdown_.subscribe(), runtime_); });
    }
  }
  void TearDown() override {
    if (!quiet_) return;  // skipped
    if (HasFailure() && std::getenv("SWARM_DEBUG")) {
      for (const auto& event : quiet_->events()) {
        std::string line = event.message.substr(0, 160);
        for (const auto& field : event.fields)
          line += " " + field.name + "=" + field.value.value_or("").substr(0, 80);
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    shutdown_.send();
    for (auto& run : runs_) run.join();
    std::vector<Peer*> all{&puller_, &honest_b_, &honest_c_, &liar_, &gone_};
    for (Peer* peer : all) {
      peer->edge.reset();
      peer->blobs.reset();
      peer->directory.reset();
      peer->queue.reset();
      peer->backend.reset();
      peer->pg_backend.reset();
      peer->scratch.reset();
      std::error_code ignored;
      std::filesystem::remove_all(peer->folder, ignored);
    }
  }

  Peer make_peer(std::uint8_t seed, std::shared_ptr<const BlobChunkSource> source,
                 bool on_postgres = false) {
    Peer peer;
    peer.folder = test_support::make_temp_folder("fenra-swarm-");
    peer.backend = store::sqlite::open("sqlite:///" + (peer.folder / "node.db").string(), false);
    peer.queue = std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(peer.backend);
    if (on_postgres) {
      peer.scratch = std::make_shared<store::postgres::test::ScratchDatabase>("fenra_swarm");
      peer.pg_backend = store::postgres::PostgresBackend::open(peer.scratch->url());
      store::postgres::run_migrations(*peer.pg_backend);
      peer.directory = store::postgres::PostgresDirectory::create(peer.pg_backend);
      peer.blobs = std::make_shared<store::postgres::PostgresBlobStorage>(peer.pg_backend);
    } else {
      peer.directory = store::sqlite::SqliteDirectory::create(peer.backend);
      peer.blobs = std::make_shared<store::sqlite::SqliteBlobStorage>(peer.backend);
    }
    peer.node = testing::make_node(seed, *peer.directory);
    peer.claims = engine::test::make_identity("node", seed, true).local;
    peer.transport = std::make_shared<testing::InProcessTransport>("inproc");
    EdgeConfig config = EdgeConfig::defaults();
    config.outbound.poll_interval = std::chrono::milliseconds(20);
    if (!source) source = blob_storage_chunk_source(peer.blobs);
    peer.edge.emplace(EdgeBuilder()
                          .transport(peer.transport)
                          .config(config)
                          .directory(peer.directory)
                          .outbound_queue(peer.queue)
                          .local_signer(peer.node.signer)
                          .blob_chunk_source(std::move(source))
                          .build());
    return peer;
  }

  // A chunk DAG of `texts` stored on `peer`; answers the manifest and its address.
  // The swarm's view of a stored DAG's chunks, in manifest order.
  static std::vector<ManifestEntry> entries_of(const federation::ChunkManifest& manifest) {
    std::vector<ManifestEntry> entries;
    for (const auto& chunk : manifest.chunks) entries.push_back({chunk.sha256, chunk.size});
    return entries;
  }

  static std::pair<federation::ChunkManifest, Digest32> store_dag(
      Peer& peer, const std::vector<std::string>& texts) {
    federation::ChunkManifest manifest;
    std::vector<federation::BlobBody> bodies;
    for (const std::string& text : texts) {
      manifest.chunks.push_back(
          {sha_of(bytes(text)), static_cast<std::uint32_t>(text.size()), {}, {}});
      manifest.total_size += text.size();
      bodies.emplace_back(federation::blob_body::Inline{bytes(text)});
    }
    peer.blobs->put_blob_chunks(manifest, bodies);
    const std::string canonical = federation::blob::manifest_canonical_json(manifest);
    return {manifest, sha_of(bytes(canonical))};
  }

  // `body` stored whole on `holder` under its signed holding claim, at federation scope.
  static void store_claimed(Peer& holder, const std::vector<std::uint8_t>& body) {
    federation::blob::AttestedBlobWrite write;
    write.sha256 = sha_of(body);
    write.body = federation::blob_body::Inline{body};
    write.cohort_scope = "federation";
    write.attestation_id = federation::blob::random_claim_id();
    write.now = base::Instant::now();
    federation::blob::put_blob_attested(*holder.blobs, *holder.claims, write);
  }

  // `holder`'s signed holding claim for `sha`, written into `into`'s store as replication would
  // bring it; the bytes themselves are not left there.
  static void announce(Peer& into, const Peer& holder, const Digest32& sha,
                       federation::BlobBody body) {
    federation::blob::AttestedBlobWrite write;
    write.sha256 = sha;
    write.body = std::move(body);
    write.cohort_scope = "federation";
    write.attestation_id = federation::blob::random_claim_id();
    write.now = base::Instant::now();
    federation::blob::put_blob_attested(*into.blobs, *holder.claims, write);
    into.blobs->delete_blob(sha);
  }

  // An admitted row placing blobs at federation scope.
  static records::Attestation row_with(base::json::Value envelope) {
    records::Attestation row;
    row.attestation_id = "0b2c1f5e-8f57-4d3c-9a77-1d1f9a0b0c01";
    row.attesting_key_id = "author-key";
    row.attestation_type = "message";
    row.attestation_envelope = std::move(envelope);
    row.scrub_signature_classical = "sig";
    row.scrub_key_id = "author-key";
    row.cohort_scope = "federation";
    return row;
  }

  // Rows referencing a whole blob and a plaintext chunk DAG, pulled through the queue and the
  // puller from the holders the claim index names.
  void admitted_rows_are_pulled() {
    // A whole blob held by B and C (and claimed by the liar), and a plaintext DAG held by C.
    const std::vector<std::uint8_t> photo = bytes("the bytes of a whole photo");
    const Digest32 photo_sha = sha_of(photo);
    for (Peer* holder : {&honest_b_, &honest_c_}) store_claimed(*holder, photo);
    const auto [manifest, dag] = store_dag(honest_c_, {"page one", "page two", "page three"});
    announce(puller_, liar_, photo_sha, federation::blob_body::Inline{photo});
    announce(puller_, honest_b_, photo_sha, federation::blob_body::Inline{photo});
    announce(puller_, honest_c_, photo_sha, federation::blob_body::Inline{photo});
    const std::string manifest_text = federation::blob::manifest_canonical_json(manifest);
    announce(puller_, honest_c_, dag, federation::blob_body::Inline{bytes(manifest_text)});
    ASSERT_FALSE(puller_.blobs->has_blob(photo_sha));
    ASSERT_EQ(puller_.blobs->list_holders(photo_sha).size(), 3u);

    PullerConfig config;
    config.period = std::chrono::milliseconds(50);
    config.swarm.request_timeout = std::chrono::seconds(5);
    auto shared =
        std::make_shared<PullerShared>(config, *puller_.edge, puller_.blobs, puller_.claims);
    auto queue = std::make_shared<PullQueue>(config.queue_capacity);
    base::json::Object envelope{
        {"attachment", base::json::Object{{"community_key_id", ""},
                                          {"content_sha256", hex32(dag)},
                                          {"size", base::json::Value(std::uint64_t{26})},
                                          {"stream_id", "stream-1"}}},
        {"evidence_refs", base::json::Array{hex32(photo_sha)}}};
    const records::Attestation row = row_with(base::json::Value(std::move(envelope)));
    {
      BlobPuller puller(shared, queue);
      EXPECT_EQ(queue->offer_row(row), OfferAnswer::Queued);
      EXPECT_EQ(queue->offer_row(row_with(base::json::Value(base::json::Object{}))),
                OfferAnswer::NotABlobRow);
      // The liar's bytes for the whole blob fail the check; B and C are asked instead.
      ASSERT_TRUE(puller.wait_idle(std::chrono::seconds(60)));
    }
    ASSERT_TRUE(puller_.blobs->has_blob(photo_sha));
    EXPECT_EQ(puller_.blobs->get_blob(photo_sha),
              federation::BlobBody(federation::blob_body::Inline{photo}));
    ASSERT_TRUE(puller_.blobs->has_blob(dag));
    EXPECT_EQ(puller_.blobs->get_blob(dag),
              federation::BlobBody(federation::blob_body::ChunkDag{manifest}));
    for (const auto& chunk : manifest.chunks) EXPECT_TRUE(puller_.blobs->has_blob(chunk.sha256));
    // This node now announces both: its own claims stand beside the holders'.
    const auto holders = puller_.blobs->list_holders(dag);
    EXPECT_NE(std::find(holders.begin(), holders.end(), puller_.node.key_id), holders.end());
    EXPECT_EQ(puller_.edge->metrics().blob_holder_lookups.get("federation:claim_index"), 2u);

    // Pulled again, both are already held.
    EXPECT_EQ(pull_row(*shared, row, photo_sha, 0).kind, PullOutcome::Kind::AlreadyHeld);
    EXPECT_EQ(pull_row(*shared, row, dag, 0).kind, PullOutcome::Kind::AlreadyHeld);
  }

  SwarmScheduler scheduler(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    SwarmSettings settings;
    settings.request_timeout = timeout;
    return SwarmScheduler(*puller_.edge, settings);
  }

  std::string swarm_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const SwarmError& e) {
      return e.what();
    }
    return "no error";
  }

  std::optional<base::log::Capture> quiet_;
  std::shared_ptr<LyingSource> lying_ = std::make_shared<LyingSource>();
  Peer puller_, honest_b_, honest_c_, liar_, gone_;
  // A peer that takes requests and never answers.
  std::shared_ptr<testing::InProcessTransport> silent_ =
      std::make_shared<testing::InProcessTransport>("x");
  engine::Runtime runtime_{{.worker_threads = 2}};
  ShutdownSender shutdown_;
  std::vector<std::jthread> runs_;
};

TEST_F(Swarm, AChunkedBlobIsAssembledFromSeveralHoldersAndALiarIsSteeredAround) {
  const std::vector<std::string> texts{"alpha chunk", "bravo chunk", "charlie chunk",
                                       "delta chunk", "echo chunk",  "foxtrot chunk"};
  // Both honest holders keep the whole file; the liar answers anything.
  store_dag(honest_c_, texts);
  const auto [whole, address] = store_dag(honest_b_, texts);
  const std::vector<ManifestEntry> entries = entries_of(whole);
  std::string expected;
  for (const std::string& text : texts) expected += text;
  const FetchedBlob got =
      scheduler().fetch_blob(address, entries, whole.total_size,
                             {liar_.node.key_id, honest_b_.node.key_id, honest_c_.node.key_id});
  EXPECT_EQ(got.bytes, bytes(expected));
  EXPECT_EQ(got.disposition, StoreDisposition::Store);
  // The liar answered and was excluded at its first bad chunk: it was asked only what it was
  // given in the first dispatch round, never again after its bytes failed the check.
  EXPECT_GE(lying_->asked.load(), 1);
  EXPECT_LE(lying_->asked.load(), 4);

  // Holders that can only lie or never answer leave the chunk unreachable.
  const std::string hex = hex32(address);
  const std::string lied = swarm_error(
      [&] { scheduler().fetch_blob(address, entries, whole.total_size, {liar_.node.key_id}); });
  EXPECT_EQ(lied.rfind("no holders left for chunk ", 0), 0u) << lied;
  EXPECT_TRUE(lied.ends_with(" (blob " + hex + ")")) << lied;
  EXPECT_EQ(swarm_error([&] {
              scheduler(std::chrono::milliseconds(200))
                  .fetch_blob(address, entries, whole.total_size, {"silent-holder"});
            }).rfind("no holders left for chunk ", 0),
            0u);
  // A silent holder beside an honest one only costs its timeouts.
  const FetchedBlob around =
      scheduler(std::chrono::milliseconds(300))
          .fetch_blob(address, entries, whole.total_size, {"silent-holder", honest_c_.node.key_id});
  EXPECT_EQ(around.bytes, bytes(expected));
}

// A chunk may stand at several places of a manifest. The edge keeps one answer wait per
// (blob, chunk), so asking the same chunk twice at once would close the first wait and count a
// strike against a holder that did nothing wrong: the chunk is asked once and its bytes fill
// every place it stands at. One holder, asked up to four chunks at once, shows it.
TEST_F(Swarm, AChunkRepeatedInTheManifestIsAskedOnceAndFillsEveryPlace) {
  const std::vector<std::string> texts{"alpha chunk", "bravo chunk", "alpha chunk",
                                       "alpha chunk", "bravo chunk", "alpha chunk"};
  const auto [whole, address] = store_dag(honest_b_, texts);
  const std::vector<ManifestEntry> entries = entries_of(whole);
  std::string expected;
  for (const std::string& text : texts) expected += text;
  for (int round = 0; round < 3; ++round) {
    const FetchedBlob got =
        scheduler().fetch_blob(address, entries, whole.total_size, {honest_b_.node.key_id});
    EXPECT_EQ(got.bytes, bytes(expected)) << "round " << round;
  }
}

TEST_F(Swarm, TheFetchRefusesBadManifestsAndStopsOnAWithdrawal) {
  const Digest32 blob = sha_of(bytes("x"));
  struct Case {
    std::vector<ManifestEntry> chunks;
    std::uint64_t total;
    std::vector<std::string> holders;
    std::string text;
  };
  const std::string hex = hex32(blob);
  const std::vector<Case> cases{
      {{}, 0, {"h"}, "invalid manifest for blob " + hex + ": manifest has zero chunks"},
      {{{blob, 3}, {blob, 4}},
       8,
       {"h"},
       "invalid manifest for blob " + hex + ": chunk sizes sum to 7 but manifest total_size is 8"},
      {{{blob, 1}}, 1, {}, "no holders registered for blob " + hex},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swarm_error([&] { scheduler().fetch_blob(blob, c.chunks, c.total, c.holders); }),
              c.text);
  }
  EXPECT_EQ(swarm_error([&] {
              scheduler().fetch_blob(blob, {{blob, 1}}, 1, {gone_.node.key_id});
            }),
            "blob " + hex + " withdrawn or revoked federation-wide");
  // An armed store gate refuses a fetch that carries no meaning, and judges one that does
  // before anything is asked of a holder.
  SwarmScheduler gated = scheduler();
  gated.with_store_policy(PersistBlobStorePolicy::for_node(puller_.node.key_id, puller_.directory));
  EXPECT_EQ(swarm_error([&] {
              gated.fetch_blob(blob, {{blob, 1}}, 1, {honest_b_.node.key_id});
            }),
            "store gate refused blob " + hex + " on axis 0: ScopeUndeterminable");
  BlobMeaning open;
  open.blob = blob;
  const int asked = lying_->asked.load();
  EXPECT_EQ(swarm_error([&] {
              gated.fetch_blob_scoped(blob, {{blob, 1}}, 1, {liar_.node.key_id}, open);
            }),
            "store gate refused blob " + hex +
                " on axis 1: SenderNotApprovedForTier { content_kind: \"public\", sender: "
                "VerifiedOnly }");
  EXPECT_EQ(lying_->asked.load(), asked);
}

TEST_F(Swarm, TheChunkFetcherTriesHoldersWithinItsBudget) {
  const auto [manifest, address] = store_dag(honest_c_, {"one", "two"});
  records::Attestation row = row_with(base::json::Value(base::json::Object{}));
  const BlobMeaning meaning{row.attestation_id, row.attesting_key_id, std::nullopt, {}, address};
  SwarmChunkFetcher fetcher(scheduler(std::chrono::milliseconds(300)), meaning,
                            {honest_b_.node.key_id, "silent-holder", honest_c_.node.key_id},
                            address, 8);
  // B misses (it holds nothing), the silent holder times out; C answers. Each failure is a
  // strike; the fetcher remembers them for the next address.
  const auto got = fetcher.fetch_chunk(manifest.chunks[1].sha256);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(got));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(got), bytes("two"));
  const VerifiedFetch verified = fetch_verified(fetcher, address);
  EXPECT_EQ(verified.kind, VerifiedFetch::Kind::Verified);
  EXPECT_EQ(read_manifest_wire(verified.bytes), manifest);

  // Self content, with no scope address table installed, is asked for at the holder's
  // federation address (the holder's serve gate judges the audience), not dropped unrouted.
  BlobMeaning own = meaning;
  own.scope = {ChunkScope::Kind::Scoped, "person", records::CohortScope::self_only()};
  SwarmChunkFetcher unrouted(scheduler(), own, {honest_c_.node.key_id}, address, 8);
  const auto routed = unrouted.fetch_chunk(manifest.chunks[0].sha256);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(routed))
      << std::get<std::string>(routed);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(routed), bytes("one"));

  // A lone holder that keeps missing is retired after three strikes.
  SwarmChunkFetcher lone(scheduler(), meaning, {honest_b_.node.key_id}, address, 8);
  const auto missed = lone.fetch_chunk(manifest.chunks[0].sha256);
  ASSERT_TRUE(std::holds_alternative<std::string>(missed));
  EXPECT_EQ(std::get<std::string>(missed), "no holders left for " +
                                               hex32(manifest.chunks[0].sha256) + ": " +
                                               honest_b_.node.key_id + ": chunk miss NotHeld");
  EXPECT_EQ(lone.holder_stats(honest_b_.node.key_id)->strikes, 3u);
  // A liar's bytes come back unchecked; the verified fetch names what they hash to.
  SwarmChunkFetcher lied(scheduler(), meaning, {liar_.node.key_id}, address, 8);
  const VerifiedFetch wrong = fetch_verified(lied, address);
  EXPECT_EQ(wrong.kind, VerifiedFetch::Kind::WrongDigest);
  std::vector<std::uint8_t> forged(address.begin(), address.end());
  forged.push_back('!');
  EXPECT_EQ(wrong.digest, sha_of(forged));
}

TEST_F(Swarm, AdmittedRowsArePulledFromTheHoldersTheClaimIndexNames) { admitted_rows_are_pulled(); }

// The same with the pulling node's directory and blobs in PostgreSQL.
class SwarmOnPostgres : public Swarm {
 protected:
  bool puller_on_postgres() const override { return true; }
};
TEST_F(SwarmOnPostgres, AdmittedRowsArePulledFromTheHoldersTheClaimIndexNames) {
  admitted_rows_are_pulled();
}

TEST_F(Swarm, APullThatMayPassLaterIsLedgeredAndARefusedOneIsNot) {
  PullerConfig config;
  config.swarm.request_timeout = std::chrono::milliseconds(300);
  PullerShared shared(config, *puller_.edge, puller_.blobs, puller_.claims);
  const std::vector<std::uint8_t> nobody = bytes("bytes nobody holds");
  const Digest32 unclaimed = sha_of(nobody);
  const records::Attestation row = row_with(base::json::Value(
      base::json::Object{{"evidence_refs", base::json::Array{hex32(unclaimed)}}}));

  // No holders yet: retried.
  PullOutcome outcome = pull_row(shared, row, unclaimed, 0);
  EXPECT_EQ(outcome.debug(), "NoHolders { attempts: 0, retrying: true }");
  ASSERT_EQ(shared.retries.size(), 1u);
  EXPECT_EQ(shared.retries.begin()->second.attempts, 1u);

  // A holder claimed but silent: the fetch fails and is retried with the next attempt number.
  announce(puller_, honest_b_, unclaimed, federation::blob_body::Inline{nobody});
  outcome = pull_row(shared, row, unclaimed, 1);
  EXPECT_EQ(outcome.kind, PullOutcome::Kind::FetchFailed);
  EXPECT_TRUE(outcome.retrying);
  EXPECT_EQ(outcome.text.rfind("no holders left for chunk ", 0), 0u) << outcome.text;
  EXPECT_EQ(shared.retries.at(unclaimed).attempts, 2u);
  // The last try is not retried.
  outcome = pull_row(shared, row, unclaimed, 4);
  EXPECT_FALSE(outcome.retrying);

  // Withdrawn federation-wide: refused for good.
  announce(puller_, gone_, unclaimed, federation::blob_body::Inline{nobody});
  shared.retries.clear();
  // B misses, the withdrawn holder stops the fetch; which is asked first is the table's order,
  // so both holders are kept only when the withdrawal decides.
  outcome = pull_row(shared, row, unclaimed, 0);
  if (outcome.kind == PullOutcome::Kind::Refused) {
    EXPECT_EQ(outcome.text, "withdrawn or revoked federation-wide");
    EXPECT_TRUE(shared.retries.empty());
  }

  // A row that says nothing about the blob, and one that is only a claim of possession.
  EXPECT_EQ(
      pull_row(shared, row_with(base::json::Value(base::json::Object{})), unclaimed, 0).debug(),
      "NoMeaning(DoesNotReference { sha256_hex: \"" + hex32(unclaimed) + "\" })");
  // A declared size the bytes do not have.
  const std::vector<std::uint8_t> sized = bytes("twelve bytes");
  const Digest32 sized_sha = sha_of(sized);
  store_claimed(honest_c_, sized);
  announce(puller_, honest_c_, sized_sha, federation::blob_body::Inline{sized});
  const records::Attestation declared = row_with(base::json::Value(base::json::Object{
      {"body", base::json::Object{{"community_key_id", ""},
                                  {"content_sha256", hex32(sized_sha)},
                                  {"size", base::json::Value(std::uint64_t{11})}}}}));
  EXPECT_EQ(pull_row(shared, declared, sized_sha, 0).debug(),
            "SizeMismatch { declared: 11, received: 12 }");
  EXPECT_FALSE(puller_.blobs->has_blob(sized_sha));
  EXPECT_EQ(puller_.edge->metrics().blob_pull_refusals.get("size_mismatch"), 1u);

  // A community_dek pointer without its epoch is refused before anyone is asked.
  const records::Attestation epochless = row_with(base::json::Value(
      base::json::Object{{"body", base::json::Object{{"community_key_id", "comm"},
                                                     {"content_sha256", hex32(sized_sha)},
                                                     {"tier", "community_dek"}}}}));
  EXPECT_EQ(pull_row(shared, epochless, sized_sha, 0).kind, PullOutcome::Kind::NoEpoch);
  EXPECT_EQ(puller_.edge->metrics().blob_pull_refusals.get("no_epoch"), 1u);

  // A DAG whose only holder serves bytes that are not the manifest is refused, not retried.
  const Digest32 dag = sha_of(bytes("a manifest nobody honest holds"));
  announce(puller_, liar_, dag,
           federation::blob_body::Inline{bytes("a manifest nobody honest holds")});
  const records::Attestation named = row_with(base::json::Value(
      base::json::Object{{"body", base::json::Object{{"community_key_id", ""},
                                                     {"content_sha256", hex32(dag)},
                                                     {"stream_id", "s"}}}}));
  shared.retries.clear();
  const PullOutcome refused = pull_row(shared, named, dag, 0);
  ASSERT_EQ(refused.kind, PullOutcome::Kind::DagRefused) << refused.debug();
  EXPECT_EQ(refused.dag->kind, DagRefusal::Kind::ManifestMismatch);
  EXPECT_EQ(refused.dag->detail.rfind("the bytes served at the pointer's address hash to ", 0), 0u);
  EXPECT_TRUE(shared.retries.empty());
  EXPECT_EQ(puller_.edge->metrics().blob_pull_refusals.get("dag_manifest_mismatch"), 1u);
}

TEST_F(Swarm, ARetryComesDueOnThePullersTickAndAScopedHolderIsNeverAskedOnTheFederationAddress) {
  const std::vector<std::uint8_t> late = bytes("bytes whose holder shows up late");
  const Digest32 sha = sha_of(late);
  PullerConfig config;
  config.period = std::chrono::milliseconds(200);
  config.swarm.request_timeout = std::chrono::seconds(5);
  auto shared =
      std::make_shared<PullerShared>(config, *puller_.edge, puller_.blobs, puller_.claims);
  auto queue = std::make_shared<PullQueue>(config.queue_capacity);
  const records::Attestation row = row_with(
      base::json::Value(base::json::Object{{"evidence_refs", base::json::Array{hex32(sha)}}}));
  {
    BlobPuller puller(shared, queue);
    ASSERT_EQ(queue->offer_row(row), OfferAnswer::Queued);
    // Nobody holds it yet: the ledger keeps it, due a period later.
    const auto ledgered = [&] {
      std::lock_guard lock(shared->retry_mutex);
      return shared->retries.size() == 1;
    };
    ASSERT_TRUE(fenra::test_support::eventually(ledgered, std::chrono::seconds(20)));
    EXPECT_FALSE(puller_.blobs->has_blob(sha));
    store_claimed(honest_b_, late);
    announce(puller_, honest_b_, sha, federation::blob_body::Inline{late});
    fenra::test_support::eventually([&] { return puller_.blobs->has_blob(sha); },
                                    std::chrono::seconds(20));
  }
  EXPECT_TRUE(puller_.blobs->has_blob(sha));

  // A holder reachable only at its scope-derived address: this node has no Reticulum transport,
  // so nothing is sent.
  const std::size_t sent = puller_.transport->sent();
  try {
    fetch_blob_chunk(*puller_.edge, {honest_b_.node.key_id, records::ScopeDiscriminator{7}}, sha,
                     sha, std::chrono::seconds(1));
    ADD_FAILURE() << "a scoped holder was asked";
  } catch (const EdgeError& e) {
    EXPECT_NE(std::string(e.what()).find("resolved to a scope-derived address but this node has "
                                         "no Reticulum transport"),
              std::string::npos);
  }
  EXPECT_EQ(puller_.transport->sent(), sent);
}

TEST_F(Swarm, AParkedPullWokenByAnAdmittedKeyGrantSetIsPulledOnThePullersNextTick) {
  const std::vector<std::uint8_t> body = bytes("bytes waiting on a key grant");
  const Digest32 sha = sha_of(body);
  store_claimed(honest_b_, body);
  announce(puller_, honest_b_, sha, federation::blob_body::Inline{body});

  PullerConfig config;
  config.period = std::chrono::milliseconds(50);
  config.swarm.request_timeout = std::chrono::seconds(5);
  auto shared =
      std::make_shared<PullerShared>(config, *puller_.edge, puller_.blobs, puller_.claims);
  shared->key_register = std::make_shared<ParkedDagKeyRegister>(256);
  auto queue = std::make_shared<PullQueue>(config.queue_capacity);
  const records::Attestation row = row_with(
      base::json::Value(base::json::Object{{"evidence_refs", base::json::Array{hex32(sha)}}}));
  const Digest32 address = sha_of(bytes("the manifest's address"));
  shared->key_register->park(sha, row, key_wait::Content{{address}});

  federation::key_grants::KeyGrantAdmission admission;
  admission.axis = federation::key_grants::key_grant_axis::Content{hex32(address), "self", "owner"};
  {
    BlobPuller puller(shared, queue);
    // A set that wrote no wrap for this node wakes nothing: several ticks pass, nothing is pulled.
    admission.wraps_written = 0;
    wake_for_admitted_set(*shared->key_register, admission);
    // Six ticks of the puller (which shows none of them): a row woken by mistake would be
    // pulled on the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(puller_.blobs->has_blob(sha));
    EXPECT_EQ(shared->key_register->size(), 1u);
    // One wrap for this node: the next tick pulls the parked row, and the finished pull leaves
    // the register.
    admission.wraps_written = 1;
    wake_for_admitted_set(*shared->key_register, admission);
    fenra::test_support::eventually(
        [&] { return puller_.blobs->has_blob(sha) && shared->key_register->size() == 0; },
        std::chrono::seconds(20));
  }
  EXPECT_TRUE(puller_.blobs->has_blob(sha));
  EXPECT_EQ(shared->key_register->size(), 0u);
}

// A community's group that this node's scope lifecycle has not formed yet: no holder can be
// addressed until the group is installed, and then only its members (none here, as a device
// that has not joined yet).
class LateGroupTable final : public ScopeAddressTable {
 public:
  std::variant<records::ScopeDiscriminator, ScopeRouteRefusal> lookup(
      const ContentScope&, std::string_view, std::string_view) const override {
    ScopeRouteRefusal refusal;
    refusal.kind = members == 0 ? ScopeRouteRefusalKind::GroupNotInstalled
                                : ScopeRouteRefusalKind::HolderNotInGroup;
    refusal.current_epoch = 1;
    return refusal;
  }
  std::vector<InstalledGroup> installed_groups() const override {
    if (members == 0) return {};
    return {{"cohort", "comm-1", 1, members.load()}};
  }
  std::atomic<std::uint64_t> members{0};
};

TEST_F(Swarm, APullWhoseGroupFormsAfterItsTriesRanOutIsStartedAgainWhenTheGroupChanges) {
  const std::vector<std::uint8_t> body = bytes("bytes of a community whose group forms late");
  const Digest32 sha = sha_of(body);
  store_claimed(honest_b_, body);
  announce(puller_, honest_b_, sha, federation::blob_body::Inline{body});

  PullerConfig config;
  config.period = std::chrono::milliseconds(50);
  config.max_attempts = 2;  // the first try and one retry
  config.durability_interval.reset();
  config.swarm.request_timeout = std::chrono::seconds(5);
  auto shared =
      std::make_shared<PullerShared>(config, *puller_.edge, puller_.blobs, puller_.claims);
  auto table = std::make_shared<LateGroupTable>();
  shared->scope_table = table;
  auto queue = std::make_shared<PullQueue>(config.queue_capacity);
  records::Attestation row = row_with(base::json::Value(base::json::Object{
      {"attachment", base::json::Object{{"community_key_id", "comm-1"},
                                        {"content_sha256", hex32(sha)}}}}));
  row.cohort_scope = "community";
  // Each try that reaches the holders drops the one holder it cannot address.
  const auto routings = [&] {
    std::size_t count = 0;
    for (const auto& event : quiet_->events()) {
      if (event.message.rfind("blob holder DROPPED", 0) != 0) continue;
      for (const auto& field : event.fields)
        if (field.name == "blob_sha" && field.value == hex32(sha)) ++count;
    }
    return count;
  };
  const auto settled = [&](std::size_t tries) {
    return fenra::test_support::eventually(
        [&] {
          std::lock_guard lock(shared->retry_mutex);
          return routings() == tries && shared->retries.empty() && shared->pulls_pending == 0;
        },
        std::chrono::seconds(20));
  };
  {
    BlobPuller puller(shared, queue);
    ASSERT_EQ(queue->offer_row(row), OfferAnswer::Queued);
    // Both tries fail before the group exists, and the ledger lets the pull go.
    ASSERT_TRUE(settled(2)) << routings();
    // The group is installed: the pull starts again with a fresh budget of tries.
    table->members = 1;
    ASSERT_TRUE(settled(4)) << routings();
    // While the table stays as it is, nothing wakes the pull again.
    EXPECT_TRUE(take_scope_woken(*shared, {}).empty());
    // A member joins at the same epoch: started again.
    table->members = 2;
    ASSERT_TRUE(settled(6)) << routings();
  }
  EXPECT_FALSE(puller_.blobs->has_blob(sha));
  EXPECT_EQ(shared->scope_waits.size(), 1u);

  // A pull that ends for good leaves nothing waiting.
  const records::Attestation unreferenced = row_with(base::json::Value(base::json::Object{}));
  EXPECT_EQ(run_pull_job(*shared, unreferenced, sha, 0).kind, PullOutcome::Kind::NoMeaning);
  EXPECT_TRUE(shared->scope_waits.empty());
}

TEST_F(Swarm, AHolderWhoseServeGateRefusesThePeerIsSteeredAround) {
  // C keeps a community blob whose community it cannot name and is scope-native: the blob's
  // audience cannot be told, so no arrival proves membership of it and C withholds it.
  std::shared_ptr<store::sqlite::SqliteBackend> backend;
  {
    base::log::Capture quiet;
    backend = store::sqlite::open("sqlite::memory:", true);
  }
  auto storage = std::make_shared<store::sqlite::SqliteBlobStorage>(backend);
  const std::vector<std::uint8_t> own = bytes("a note for my own devices");
  const Digest32 sha = sha_of(own);
  storage->store_blob_local(sha, federation::blob_body::Inline{own}, std::nullopt, "community",
                            federation::CryptoTier::Plaintext, std::nullopt);
  honest_b_.blobs->store_blob_local(sha, federation::blob_body::Inline{own}, std::nullopt,
                                    "federation", federation::CryptoTier::Plaintext, std::nullopt);
  EdgeConfig config = EdgeConfig::defaults();
  config.outbound.poll_interval = std::chrono::milliseconds(20);
  auto transport = std::make_shared<testing::InProcessTransport>("inproc");
  Edge scoped = EdgeBuilder()
                    .transport(transport)
                    .config(config)
                    .directory(honest_c_.directory)
                    .outbound_queue(honest_c_.queue)
                    .local_signer(honest_c_.node.signer)
                    .blob_chunk_source(blob_storage_chunk_source(storage))
                    .scope_addressing(std::make_shared<testing::NoDerivedAddresses>())
                    .build();
  // C's key now answers through the scope-native edge.
  puller_.transport->connect(honest_c_.node.key_id, transport);
  transport->connect(puller_.node.key_id, puller_.transport);
  ShutdownSender stop;
  std::jthread run([&] { run_edge(scoped, stop.subscribe(), runtime_); });

  const std::string hex = hex32(sha);
  EXPECT_EQ(swarm_error([&] {
              scheduler().fetch_blob(sha, {{sha, own.size()}}, own.size(), {honest_c_.node.key_id});
            }),
            "no holders left for chunk " + hex + " (blob " + hex + ")");
  EXPECT_EQ(scoped.metrics().blob_serve_refusals.get("blob_serve_scope_undeterminable"), 1u);
  // Beside a holder that serves it, the refusing holder only costs its one answer.
  const FetchedBlob got = scheduler().fetch_blob(sha, {{sha, own.size()}}, own.size(),
                                                 {honest_c_.node.key_id, honest_b_.node.key_id});
  EXPECT_EQ(got.bytes, own);
  stop.send();
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
