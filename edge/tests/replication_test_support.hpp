#pragma once

// Shared by the replication tests: a mesh of nodes in one process, each with its own directory,
// its replication runtime and a transport that hands frame bytes straight to the peer's
// registry, attributed to the sending node, over the links the test draws (a missing link is
// the transport's "no route to peer").

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge::replication::testing {

using edge::testing::Backend;
using edge::testing::Node;
using edge::testing::Store;

class Mesh;

// One node's transport: sends reach the peer's registry at once (routing never waits), or fail
// with "no route" when the mesh has no link between the two nodes or the peer is down.
class MeshTransport final : public EdgeTransport {
 public:
  MeshTransport(Mesh& mesh, std::string self) : mesh_(mesh), self_(std::move(self)) {}
  std::string transport_id() const override { return "mesh-test"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view destination, std::span<const std::uint8_t> bytes) override;
  std::atomic<std::uint64_t> sends{0};
  std::atomic<std::uint64_t> sends_to_dead{0};
  // Sees every frame this node sends, with its destination; set before the runtime starts.
  std::function<void(const std::string&, std::span<const std::uint8_t>)> tap;

 private:
  Mesh& mesh_;
  const std::string self_;
};

enum class MeshBackend { Sqlite, Postgres };

struct MeshNode {
  std::optional<store::postgres::test::ScratchDatabase> scratch;  // the PostgreSQL database
  std::unique_ptr<Store> store;
  Node node;
  engine::test::Identity minting;  // the node's keys under the label its key id derives from
  std::shared_ptr<MeshTransport> transport;
  std::shared_ptr<ReplicationRuntime> runtime;
  std::shared_ptr<ReplicationMetrics> metrics = std::make_shared<ReplicationMetrics>();
  std::shared_ptr<EdgeMetrics> edge_metrics = std::make_shared<EdgeMetrics>();
  // Other keys whose rows this node publishes as its own, so that it relays them to peers it
  // shares no trust root with.
  std::vector<std::string> publishes;
  // The node seats members on replicated acceptances of its own proposals, signed by its key.
  bool seats = false;

  const federation::FederationDirectory& directory() const { return *store->directory; }

  // A federation-tier attestation this node authors (hybrid-signed) and stores.
  std::string emit(const std::string& type, const std::string& dimension,
                   const std::string& scope = "federation",
                   std::optional<std::string> attested = std::nullopt,
                   std::vector<std::string> subjects = {}) {
    engine::EngineServices services;
    services.directory = store->directory;
    services.local_signer = minting.local;
    services.classical_signer = minting.classical;
    return engine::emit_attestation(
        services, *minting.local,
        [&] {
          auto input = engine::emit_input(
              type,
              engine::parse_envelope_core(
                  base::json::parse(
                      R"({"dimension":")" + dimension +
                      (dimension.starts_with("trace:")
                           ? R"(","trace_id":"t-1","agent_id_hash":"h","trace":{}})"
                           // A node's trust edge carries the infrastructure scopes it grants,
                           // and its edge to itself (a root charter) a pre-rotation commitment.
                           : dimension == "trust:accepts:v1"
                                 ? R"(","scope":["infra:attest","infra:serve"])" +
                                       std::string(attested == node.key_id
                                                       ? R"(,"pre_rotation_commitment":")" +
                                                             std::string(64, 'c') + R"("})"
                                                       : "}")
                                 : R"("})"))),
              scope);
          input.attested_key_id = attested;
          input.subject_key_ids = subjects;
          return input;
        }(),
        {});
  }
};

class Mesh {
 public:
  explicit Mesh(MeshBackend backend = MeshBackend::Sqlite) : backend_(backend) {}
  ~Mesh() {
    for (auto& [name, n] : nodes_)
      if (n->runtime) n->runtime->stop();
  }

  MeshNode& add(const std::string& name, std::uint8_t seed) {
    auto n = std::make_unique<MeshNode>();
    n->store = edge::testing::open_store(Backend::Sqlite);
    if (backend_ == MeshBackend::Postgres) {
      // The directory in a database of its own; the outbound queue stays in SQLite.
      n->scratch.emplace("fenra_repl");
      auto backend = store::postgres::PostgresBackend::open(n->scratch->url());
      {
        base::log::Capture quiet;
        store::postgres::run_migrations(*backend);
      }
      n->store->directory = store::postgres::PostgresDirectory::create(backend);
    }
    n->node = edge::testing::make_node(seed, *n->store->directory);
    n->minting = engine::test::make_identity("node", seed);
    n->transport = std::make_shared<MeshTransport>(*this, n->node.key_id);
    MeshNode& ref = *n;
    std::lock_guard lock(mutex_);
    by_key_[ref.node.key_id] = &ref;
    nodes_[name] = std::move(n);
    return ref;
  }
  MeshNode& operator[](const std::string& name) { return *nodes_.at(name); }

  void link(const std::string& a, const std::string& b) {
    std::lock_guard lock(mutex_);
    links_.insert({(*this)[a].node.key_id, (*this)[b].node.key_id});
    links_.insert({(*this)[b].node.key_id, (*this)[a].node.key_id});
  }

  // Starts the node's runtime with initiator planes toward `peers` on `kinds`.
  void start(const std::string& name, const std::vector<std::string>& peers,
             const std::vector<EnvelopeKind>& kinds, std::chrono::milliseconds cadence,
             std::chrono::milliseconds round_timeout = std::chrono::milliseconds(400)) {
    MeshNode& n = (*this)[name];
    ReplicationRuntimeConfig config;
    config.directory = n.store->directory;
    config.transport = n.transport;
    config.local_key_id = n.node.key_id;
    if (!n.publishes.empty()) {
      std::vector<std::string> keys = n.publishes;
      keys.push_back(n.node.key_id);
      config.publish_set = [keys] { return keys; };
    }
    if (n.seats) config.local_identities.emplace({n.node.signer});
    config.metrics = n.metrics;
    config.edge_metrics = n.edge_metrics;
    config.cadence = cadence;
    config.round_timeout = round_timeout;
    for (const auto& p : peers)
      for (EnvelopeKind k : kinds) config.peers.emplace_back((*this)[p].node.key_id, k);
    auto runtime = ReplicationRuntime::start(std::move(config));
    std::lock_guard lock(mutex_);
    n.runtime = std::move(runtime);
  }
  // Stops the node's runtime at once: frames toward it find no route until it starts again.
  void kill(const std::string& name) {
    std::shared_ptr<ReplicationRuntime> runtime;
    {
      std::lock_guard lock(mutex_);
      runtime = std::move((*this)[name].runtime);
    }
    if (runtime) runtime->stop();
  }

  // The registry a frame from `from` to `to` reaches; none without a link or a running runtime.
  std::shared_ptr<ReplicationRegistry> route(const std::string& from, const std::string& to,
                                             bool* dead) {
    std::lock_guard lock(mutex_);
    if (!links_.contains({from, to})) return nullptr;
    const auto it = by_key_.find(to);
    if (it == by_key_.end()) return nullptr;
    if (!it->second->runtime) {
      *dead = true;
      return nullptr;
    }
    return it->second->runtime->registry();
  }

 private:
  const MeshBackend backend_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<MeshNode>> nodes_;
  std::map<std::string, MeshNode*> by_key_;              // guarded by mutex_
  std::set<std::pair<std::string, std::string>> links_;  // guarded by mutex_
};

inline SendOutcome MeshTransport::send(std::string_view destination,
                                       std::span<const std::uint8_t> bytes) {
  bool dead = false;
  const auto registry = mesh_.route(self_, std::string(destination), &dead);
  if (!registry) {
    if (dead) sends_to_dead.fetch_add(1);
    throw TransportError::no_route_to_peer(std::string(destination), "-", false, {});
  }
  sends.fetch_add(1);
  if (tap) tap(std::string(destination), bytes);
  registry->route_frame(bytes, self_);
  return {};
}

// Polls `done` until it holds or `limit` passes. The default outlasts one transient refusal
// window (20 s): a row refused while its signer's Key was landing on another plane is asked
// for again when that window ends.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(45)) {
  return fenra::test_support::eventually(done, limit);
}

inline bool holds_attestation(const federation::FederationDirectory& directory,
                              const std::string& attester, const std::string& id) {
  for (const auto& a : directory.list_attestations_by(attester))
    if (a.attestation_id == id) return true;
  return false;
}

}  // namespace fenra::edge::replication::testing
