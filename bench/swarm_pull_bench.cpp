// Chunks pulled per second by the blob puller from a holder, against the physical floor of the
// same work on the pulling node: each chunk's SHA-256 checked against its manifest entry and
// the chunks written to a SQLite blob store in one call. The pull is the whole road of one row
// naming a plaintext chunk DAG: the holders read from the claim index, the signed manifest and
// chunk requests and answers between two edges under their run loops (the in-process link),
// every answer checked against its digest and size, the chunks and the manifest stored and this
// node's holding claim signed. Unlinked (linked:0), each answer rides the holder's durable
// outbound queue, as on a transport without links; linked, it goes back on the request's link.
// `ratio` is the pull's chunk rate over the bare one's, at 16 KiB and 256 KiB chunks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"

namespace {

namespace edge = fenra::edge;
namespace federation = fenra::federation;
namespace swarm = fenra::edge::blob_swarm;
using fenra::records::Digest32;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunks = 16;

std::filesystem::path make_folder() {
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("fenra-pull-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(path);
  return path;
}

std::shared_ptr<fenra::store::sqlite::SqliteBackend> open_backend(
    const std::filesystem::path& folder) {
  fenra::base::log::Capture quiet;  // the migration runner logs every script it applies
  return fenra::store::sqlite::open("sqlite:///" + (folder / "node.db").string(), false);
}

// The in-process link of the tests, with one difference when `linked`: every frame arrives
// marked with a link of this transport, and an answer sent on that link goes straight back to
// the asker, as on a mesh link; unlinked, an answer takes the holder's durable outbound queue.
class Link final : public edge::EdgeTransport {
 public:
  explicit Link(bool linked) : linked_(linked) {}
  void connect(std::string key_id, std::shared_ptr<Link> peer) {
    std::lock_guard lock(mutex_);
    peers_[std::move(key_id)] = std::move(peer);
  }
  std::string transport_id() const override { return "inproc"; }
  void listen(edge::InboundSender sender, std::stop_token stop) override {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      {
        std::unique_lock lock(mailbox_.mutex);
        if (!mailbox_.ready.wait(lock, stop, [&] { return !mailbox_.frames.empty(); })) return;
        bytes = std::move(mailbox_.frames.front());
        mailbox_.frames.pop_front();
      }
      std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>> source;
      if (linked_) source.emplace("inproc", std::array<std::uint8_t, 16>{1});
      if (!sender.send({std::move(bytes), "inproc", std::nullopt, std::move(source), std::nullopt}))
        return;
    }
  }
  edge::SendOutcome send(std::string_view to, std::span<const std::uint8_t> bytes) override {
    std::shared_ptr<Link> peer;
    {
      std::lock_guard lock(mutex_);
      const auto found = peers_.find(std::string(to));
      if (found != peers_.end()) peer = found->second;
    }
    if (!peer) throw edge::TransportError::unreachable(std::string(to));
    {
      std::lock_guard lock(peer->mailbox_.mutex);
      peer->mailbox_.frames.emplace_back(bytes.begin(), bytes.end());
    }
    peer->mailbox_.ready.notify_all();
    return {};
  }
  edge::SendOutcome send_on_reply_route(std::string_view to,
                                        const std::pair<std::string, std::array<std::uint8_t, 16>>&,
                                        std::span<const std::uint8_t> bytes) override {
    return send(to, bytes);
  }

 private:
  const bool linked_;
  edge::testing::Mailbox mailbox_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Link>> peers_;  // guarded by mutex_
};

// One node on SQLite: its directory, blob store and outbound queue in one file, its identity,
// the signer of its holding claims, and its edge over the in-process link.
struct Node {
  std::filesystem::path folder = make_folder();
  std::shared_ptr<fenra::store::sqlite::SqliteBackend> backend = open_backend(folder);
  std::shared_ptr<const federation::FederationDirectory> directory =
      fenra::store::sqlite::SqliteDirectory::create(backend);
  std::shared_ptr<const federation::BlobStorage> blobs =
      std::make_shared<fenra::store::sqlite::SqliteBlobStorage>(backend);
  edge::testing::Node node;
  std::shared_ptr<const fenra::records::LocalSigner> claims;
  std::shared_ptr<Link> transport;
  std::optional<edge::Edge> link;

  Node(std::uint8_t seed, bool linked) : transport(std::make_shared<Link>(linked)) {
    fenra::base::log::Capture quiet;
    node = edge::testing::make_node(seed, *directory);
    claims = fenra::engine::test::make_identity("node", seed, true).local;
    edge::EdgeConfig config = edge::EdgeConfig::defaults();
    config.outbound.poll_interval = std::chrono::milliseconds(20);
    link.emplace(
        edge::EdgeBuilder()
            .transport(transport)
            .config(config)
            .directory(directory)
            .outbound_queue(
                std::make_shared<fenra::store::sqlite::queue::SqliteOutboundQueue>(backend))
            .local_signer(node.signer)
            .blob_chunk_source(edge::blob_storage_chunk_source(blobs))
            .build());
  }
  ~Node() {
    link.reset();
    blobs.reset();
    directory.reset();
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// A DAG of kChunks random chunks of `chunk_bytes` each: its manifest, its bodies and its address.
struct Dag {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  std::string canonical;
  Digest32 address{};
};

Dag random_dag(std::mt19937_64& rng, std::size_t chunk_bytes) {
  Dag dag;
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::vector<std::uint8_t> bytes(chunk_bytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    dag.manifest.chunks.push_back(
        {fenra::crypto::sha256(bytes), static_cast<std::uint32_t>(bytes.size()), {}, {}});
    dag.manifest.total_size += bytes.size();
    dag.bodies.emplace_back(federation::blob_body::Inline{std::move(bytes)});
  }
  dag.canonical = federation::blob::manifest_canonical_json(dag.manifest);
  dag.address = fenra::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(dag.canonical.data()), dag.canonical.size()));
  return dag;
}

// `holder`'s signed claim for the manifest, written into `into`'s store as replication brings
// it; the manifest's bytes are not left there.
void announce(const Node& into, const Node& holder, const Dag& dag) {
  federation::blob::AttestedBlobWrite write;
  write.sha256 = dag.address;
  write.body = federation::blob_body::Inline{{dag.canonical.begin(), dag.canonical.end()}};
  write.cohort_scope = "federation";
  write.attestation_id = federation::blob::random_claim_id();
  write.now = fenra::base::Instant::now();
  federation::blob::put_blob_attested(*into.blobs, *holder.claims, write);
  into.blobs->delete_blob(dag.address);
}

// An admitted row whose attachment is the DAG, at federation scope.
fenra::records::Attestation row_naming(const Dag& dag, std::size_t n) {
  fenra::records::Attestation row;
  row.attestation_id = "0b2c1f5e-8f57-4d3c-9a77-" + std::to_string(100000000000 + n);
  row.attesting_key_id = "author-key";
  row.attestation_type = "message";
  row.attestation_envelope = fenra::base::json::Value(fenra::base::json::Object{
      {"attachment",
       fenra::base::json::Object{{"community_key_id", ""},
                                 {"content_sha256", edge::hex32(dag.address)},
                                 {"size", fenra::base::json::Value(dag.manifest.total_size)},
                                 {"stream_id", "stream-" + std::to_string(n)}}}});
  row.scrub_signature_classical = "sig";
  row.scrub_key_id = "author-key";
  row.cohort_scope = "federation";
  return row;
}

void BM_SwarmPullAgainstDigestAndStoreWrite(benchmark::State& state) {
  fenra::base::log::set_level(fenra::base::log::Level::kError);
  const bool linked = state.range(1) != 0;
  Node puller(41, linked);
  Node holder(43, linked);
  Node bare(45, linked);  // a store of its own, so the bare writes never meet the pulled rows
  for (Node* a : {&puller, &holder}) {
    for (Node* b : {&puller, &holder}) {
      if (a == b) continue;
      a->directory->put_public_key(b->node.record);
      a->transport->connect(b->node.key_id, b->transport);
    }
  }
  fenra::engine::Runtime runtime({.worker_threads = 2});
  edge::ShutdownSender shutdown;
  std::vector<std::jthread> runs;
  for (Node* n : {&puller, &holder})
    runs.emplace_back([&, n] { edge::run_edge(*n->link, shutdown.subscribe(), runtime); });

  swarm::PullerConfig config;
  config.swarm.request_timeout = std::chrono::seconds(10);
  swarm::PullerShared shared(config, *puller.link, puller.blobs, puller.claims);

  std::mt19937_64 rng(7);
  Clock::duration pull_total{};
  Clock::duration bare_total{};
  std::size_t n = 0;
  for (auto _ : state) {
    const Dag dag = random_dag(rng, static_cast<std::size_t>(state.range(0)));
    holder.blobs->put_blob_chunks(dag.manifest, dag.bodies);
    announce(puller, holder, dag);
    const auto row = row_naming(dag, n++);

    // Bare: every chunk's digest checked against its entry, then the chunks and manifest
    // written in one call, as the pull writes them.
    const auto bare_start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
      const auto& body = std::get<federation::blob_body::Inline>(dag.bodies[i]);
      if (fenra::crypto::sha256(body.bytes) != dag.manifest.chunks[i].sha256 ||
          body.bytes.size() != dag.manifest.chunks[i].size)
        state.SkipWithError("a chunk does not match its entry");
    }
    bare.blobs->put_blob_chunks(dag.manifest, dag.bodies);
    bare_total += Clock::now() - bare_start;

    const auto pull_start = Clock::now();
    const swarm::PullOutcome outcome = swarm::pull_row(shared, row, dag.address, 0);
    const auto pull_took = Clock::now() - pull_start;
    pull_total += pull_took;
    if (outcome.kind != swarm::PullOutcome::Kind::Stored) {
      state.SkipWithError(("the pull ended " + outcome.debug()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(pull_took).count());
  }
  shutdown.send();
  for (auto& run : runs) run.join();
  const double chunks = static_cast<double>(state.iterations()) * kChunks;
  const double pull_seconds = std::chrono::duration<double>(pull_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  state.counters["chunks_per_s_pulled"] = chunks / pull_seconds;
  state.counters["chunks_per_s_bare"] = chunks / bare_seconds;
  state.counters["ratio"] = bare_seconds / pull_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(chunks * static_cast<double>(state.range(0))));
  fenra::base::log::set_level(fenra::base::log::Level::kInfo);
}
BENCHMARK(BM_SwarmPullAgainstDigestAndStoreWrite)
    ->ArgNames({"chunk_bytes", "linked"})
    ->ArgsProduct({{16 * 1024, 256 * 1024}, {0, 1}})
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
