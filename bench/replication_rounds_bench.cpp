// Rows applied per second by anti-entropy rounds from node A to node B, against bare admission
// of the same rows on B in the same run: the replicated attestation door called once per row
// on a fresh SQLite directory that already holds A's key. `ratio` is the rounds' throughput
// over the bare door's; the gap is the holdings sweeps, the frames' JSON both ways, the wants,
// the fetches by content hash on A and the bookkeeping of every apply. `rounds_per_s` counts
// the rounds B ran to take all rows (each delivers at most 512 KiB of bodies).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace {

namespace replication = fenra::edge::replication;
using fenra::federation::FederationDirectory;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 300;

struct Folder {
  std::filesystem::path path;
  Folder() {
    path = std::filesystem::temp_directory_path() /
           ("fenra-repl-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::shared_ptr<const FederationDirectory> open_directory(const Folder& folder) {
  fenra::base::log::Capture quiet;
  auto backend =
      fenra::store::sqlite::open("sqlite:///" + (folder.path / "node.db").string(), false);
  return fenra::store::sqlite::SqliteDirectory::create(backend);
}

// Frames go straight to the peer's registry, attributed to the sender.
class Wire final : public fenra::edge::EdgeTransport {
 public:
  explicit Wire(std::string self) : self_(std::move(self)) {}
  void connect(std::string peer, std::shared_ptr<replication::ReplicationRegistry> registry) {
    std::lock_guard lock(mutex_);
    peers_[std::move(peer)] = std::move(registry);
  }
  std::string transport_id() const override { return "bench"; }
  void listen(fenra::edge::InboundSender, std::stop_token) override {}
  fenra::edge::SendOutcome send(std::string_view to, std::span<const std::uint8_t> bytes) override {
    std::shared_ptr<replication::ReplicationRegistry> registry;
    {
      std::lock_guard lock(mutex_);
      const auto it = peers_.find(std::string(to));
      if (it != peers_.end()) registry = it->second;
    }
    if (!registry)
      throw fenra::edge::TransportError::no_route_to_peer(std::string(to), "-", false, {});
    registry->route_frame(bytes, self_);
    return {};
  }

 private:
  const std::string self_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<replication::ReplicationRegistry>> peers_;
};

// Node A: its key and kRows attestations it signed, in a directory of its own.
struct Origin {
  Folder folder;
  std::shared_ptr<const FederationDirectory> directory = open_directory(folder);
  fenra::engine::test::Identity identity = fenra::engine::test::make_identity("node", 61);
  std::string key_id;
  fenra::records::SignedKeyRecord key;
  std::vector<fenra::records::Attestation> rows;

  Origin() {
    fenra::base::log::Capture quiet;
    fenra::engine::EngineServices services;
    services.directory = directory;
    services.local_signer = identity.local;
    services.classical_signer = identity.classical;
    key_id = fenra::engine::register_self_federation_key(services, [](const std::string&) {},
                                                         {.identity_type = "node",
                                                          .identity_ref = "ref:bench",
                                                          .valid_until = std::nullopt,
                                                          .registration_envelope = std::nullopt,
                                                          .roles = {}});
    key.record = *directory->lookup_public_key(key_id);
    for (int i = 0; i < kRows; ++i) {
      fenra::engine::emit_attestation(
          services, *identity.local,
          fenra::engine::emit_input(
              "scores",
              fenra::engine::parse_envelope_core(fenra::base::json::parse(
                  R"({"dimension":"trust:bench)" + std::to_string(i) + R"(:v1"})")),
              "federation"),
          {});
    }
    rows = directory->list_attestations_by(key_id);
  }
};

Origin& origin() {
  static Origin* o = new Origin();
  return *o;
}

void BM_RoundsAgainstBareAdmission(benchmark::State& state) {
  Origin& a = origin();
  fenra::base::log::set_level(fenra::base::log::Level::kError);
  Clock::duration rounds_total{};
  Clock::duration bare_total{};
  std::uint64_t rounds_run = 0;
  for (auto _ : state) {
    // Bare admission: the replicated door, row by row, on a directory holding A's key.
    Folder bare_folder;
    const auto bare = open_directory(bare_folder);
    bare->apply_replicated_key_record(a.key);
    const auto bare_start = Clock::now();
    for (const auto& row : a.rows)
      bare->apply_replicated_attestation_synced(fenra::records::SignedAttestation{row}, a.key_id);
    bare_total += Clock::now() - bare_start;

    // Rounds: B, holding A's key, pulls the rows from A's responder.
    Folder b_folder;
    const auto b_dir = open_directory(b_folder);
    b_dir->apply_replicated_key_record(a.key);
    auto a_wire = std::make_shared<Wire>(a.key_id);
    auto b_wire = std::make_shared<Wire>("bench-b");
    replication::ReplicationRuntimeConfig a_config;
    a_config.directory = a.directory;
    a_config.transport = a_wire;
    a_config.local_key_id = a.key_id;
    auto a_rt = replication::ReplicationRuntime::start(a_config);
    replication::ReplicationRuntimeConfig b_config;
    b_config.directory = b_dir;
    b_config.transport = b_wire;
    b_config.local_key_id = "bench-b";
    b_config.cadence = std::chrono::milliseconds(1);
    b_config.round_timeout = std::chrono::seconds(5);
    auto metrics = std::make_shared<replication::ReplicationMetrics>();
    b_config.metrics = metrics;
    auto b_rt_holder = replication::ReplicationRuntime::start(b_config);
    b_wire->connect(a.key_id, a_rt->registry());
    a_wire->connect("bench-b", b_rt_holder->registry());
    const auto rounds_start = Clock::now();
    b_rt_holder->add_peer(a.key_id, replication::EnvelopeKind::attestation);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (metrics->replication_applied_total.get("attestation") < a.rows.size() &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto rounds_took = Clock::now() - rounds_start;
    rounds_total += rounds_took;
    rounds_run += b_rt_holder->recent_rounds().size();
    b_rt_holder->stop();
    a_rt->stop();
    if (metrics->replication_applied_total.get("attestation") != a.rows.size())
      state.SkipWithError("rounds did not bring every row");
    state.SetIterationTime(std::chrono::duration<double>(rounds_took).count());
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(a.rows.size());
  const double rounds_seconds = std::chrono::duration<double>(rounds_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  state.counters["rows_per_s_by_rounds"] = n / rounds_seconds;
  state.counters["rows_per_s_bare"] = n / bare_seconds;
  state.counters["rounds_per_s"] = static_cast<double>(rounds_run) / rounds_seconds;
  state.counters["ratio"] = bare_seconds / rounds_seconds;
  fenra::base::log::set_level(fenra::base::log::Level::kInfo);
}
BENCHMARK(BM_RoundsAgainstBareAdmission)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
