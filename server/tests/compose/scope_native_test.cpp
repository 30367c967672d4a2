// Scope-native addressing on a served node: two nodes on 127.0.0.1 build their Edges as the
// node composition does (scope-native addressing armed, the node's chunk source answering
// scopes), key one room between their owners with a real MLS handshake, put the room into their
// scope address tables, and one fetches a community blob of the room from the other over the
// address the room derives for it. A blob of another room is withheld on that address. The
// composition's refusal of a build with no chunk source, and the seal pass of superseded
// epochs, are checked on their own.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "routes/chat/room_addresses.hpp"
#include "fenra/testing/eventually.hpp"
#include "compose/background_loops.hpp"
#include "compose/scope_seal_loop.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/assembly/edge_assembly.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_destinations.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::server::compose {
namespace {

using namespace std::chrono_literals;
namespace mls = edge::mls;
namespace et = edge::testing;
using records::CohortScope;

using test_support::eventually;

// People resolve to the nodes listed for them.
class RoomContacts final : public edge::rooms::ContactDirectory {
 public:
  // Filled by the test before the directory is used. A key counts as a user exactly when it has an
  // entry here.
  std::map<std::string, std::vector<std::string>> nodes;
  std::optional<std::string> identity_type(std::string_view key) const override {
    return nodes.contains(std::string(key)) ? std::optional<std::string>("user") : std::nullopt;
  }
  std::optional<std::string> owner_of(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> nodes_owned_by(std::string_view user) const override {
    // The lookup throws for a user who isn't listed, so every room member whose nodes are asked
    // for needs an entry in the table.
    return nodes.at(std::string(user));
  }
  bool request_key_body(std::string_view) const override { return false; }
  bool readable() const override { return true; }
};

// The node's blob store answering each blob's scope from the row that places it; here the
// placing rows are stood in for by a table the test fills.
class RoomBlobSource final : public edge::BlobChunkSource {
 public:
  // The inner source may be null when a test only needs something to wire in. No chunk may be read
  // then, since read_chunk forwards to it without a check.
  explicit RoomBlobSource(std::shared_ptr<edge::BlobChunkSource> inner) : inner_(std::move(inner)) {}
  void place(const records::Digest32& blob, CohortScope scope) {
    std::lock_guard lock(mutex_);
    // Placing a blob again replaces its earlier scope.
    scopes_.insert_or_assign(blob, std::move(scope));
  }
  edge::ChunkRead read_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                             std::string_view requester) const override {
    // Bytes are handed over without looking at the scope table. This class reports a blob's scope
    // through chunk_scope and leaves it to its caller to refuse a request.
    return inner_->read_chunk(blob, chunk, requester);
  }
  // Returns a copy made under the lock, so the answer stays valid if the blob is placed elsewhere
  // afterwards. A blob that was never placed has no scope.
  std::optional<CohortScope> chunk_scope(const records::Digest32& blob) const override {
    std::lock_guard lock(mutex_);
    if (const auto it = scopes_.find(blob); it != scopes_.end()) return it->second;
    return std::nullopt;
  }
  bool answers_scope() const override { return true; }

 private:
  std::shared_ptr<edge::BlobChunkSource> inner_;
  // The test places blobs while the edge's own threads ask for scopes. It is mutable so that the
  // const lookup can lock it.
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<records::Digest32, CohortScope> scopes_;
};

// The parts of the node composition's Edge over one mesh transport.
edge::assembly::EdgeParts node_edge_parts(const et::Store& store, const et::Node& node,
                                          std::shared_ptr<edge::transport::MeshTransport> mesh,
                                          std::shared_ptr<const edge::BlobChunkSource> source) {
  edge::assembly::EdgeParts parts;
  parts.config = edge::EdgeConfig::defaults();
  parts.directory = store.directory;
  parts.queue = store.queue;
  parts.author_signer = node.signer;
  parts.transports.push_back(std::move(mesh));
  parts.federation_key_id = node.key_id;
  parts.blob_chunk_source = std::move(source);
  // Setting this window is what arms scope-native addressing, and an armed edge needs a chunk
  // source. Passing a null source to this function therefore makes build_edge refuse.
  parts.scope_native_convergence = kScopeConvergence;
  return parts;
}

// Members are destroyed in reverse order, so the edge goes first, then the source and the mesh it
// uses, and the scratch folder holding the mesh's files goes last. Keep the edge at the end and
// the folder at the start when adding members.
struct ArmedNode {
  et::ScratchFolder dir;
  std::unique_ptr<et::Store> store;
  std::shared_ptr<federation::BlobStorage> blobs;
  et::Node node;
  std::shared_ptr<edge::transport::MeshTransport> mesh;
  std::shared_ptr<RoomBlobSource> source;
  // Optional because the edge can only be built at the end of the constructor, once the store, the
  // node, the mesh and the source exist.
  std::optional<edge::Edge> edge;

  ArmedNode(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section) {
    // The store has to be opened first: the blob database lives in its folder, and make_node works
    // on its directory.
    store = et::open_store(et::Backend::Sqlite);
    {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      blobs = std::make_shared<store::sqlite::SqliteBlobStorage>(
          store::sqlite::open("sqlite:///" + (store->folder / "blobs.db").string(), false));
    }
    node = et::make_node(seed, *store->directory);
    edge::transport::MeshTransportConfig config;
    config.storage_dir = dir.path();
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.announce_app_data = {seed};
    mesh = std::make_shared<edge::transport::MeshTransport>(std::move(config));
    source = std::make_shared<RoomBlobSource>(edge::blob_storage_chunk_source(blobs));
    // The edge receives shared copies of the mesh and the source. The node keeps its own handles,
    // through which the test can still place blobs and inspect the transport.
    edge.emplace(edge::assembly::build_edge(node_edge_parts(*store, node, mesh, source)));
  }
};

// A blob of one chunk: its root digest and its chunk's digest.
std::pair<records::Digest32, records::Digest32> store_blob(federation::BlobStorage& blobs,
                                                           const std::string& text) {
  // The chunk is named by the SHA-256 of its bytes, and the manifest records that digest with the
  // size.
  const records::Digest32 chunk = crypto::sha256(et::bytes_of(text));
  federation::ChunkManifest manifest;
  manifest.chunks.push_back({chunk, static_cast<std::uint32_t>(text.size()), {}, {}});
  manifest.total_size = text.size();
  // One body for each chunk of the manifest, in the same order.
  std::vector<federation::BlobBody> bodies;
  bodies.emplace_back(
      federation::blob_body::Inline{std::vector<std::uint8_t>(text.begin(), text.end())});
  blobs.put_blob_chunks(manifest, bodies);
  // The blob's own digest is taken over the manifest's canonical JSON, not over the text. It must
  // come from the very manifest that was stored, or the blob could not be found by it.
  return {crypto::sha256(et::bytes_of(federation::blob::manifest_canonical_json(manifest))), chunk};
}

TEST(ScopeNativeNode, ACommunityBlobIsFetchedOverTheAddressItsRoomDerivesForTheHolder) {
  base::log::Capture quiet;
  ArmedNode a(101, et::tcp_server());
  // The second node dials the port on which the first one listens, so the first must be built
  // before it.
  ArmedNode b(103, et::tcp_client(a.mesh->tcp_server_port(0).value_or(0)));
  ASSERT_NE(a.edge->scope_lifecycle(), nullptr);
  ASSERT_NE(b.edge->scope_lifecycle(), nullptr);
  // The mesh and the edge of a node share one address table. Addresses installed through the
  // lifecycle are then the ones the transport works with.
  EXPECT_EQ(edge::transport::installed_scope_address_table(*b.mesh), b.edge->scope_address_table());

  // Each side is told which mesh destination belongs to the other's key, so that requests
  // addressed by key id can be routed in both directions.
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), edge::transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), edge::transport::BindingTier::Rooted});
  // Gives the first request below something to reach. It is registered before the run loops start,
  // so no request can arrive ahead of its handler.
  b.edge->register_opaque_handler(9, [](const records::OpaqueRequestWire&, std::string_view) {
    return edge::OpaqueAnswer{200, {}};
  });
  engine::Runtime runtime({.worker_threads = 2});
  edge::ShutdownSender shutdown;
  std::jthread run_a([&] { edge::run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { edge::run_edge(*b.edge, shutdown.subscribe(), runtime); });
  // Declared after the two threads, so it is destroyed before them and sends the shutdown first.
  // The threads then join as they are destroyed. In the reverse order the join would wait forever,
  // also when a failed assertion leaves the test early.
  struct Stop {
    edge::ShutdownSender& shutdown;
    ~Stop() { shutdown.send(); }
  } stop{shutdown};
  // Each announces again every two seconds until both have heard the other.
  auto next_announce = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        // One direction isn't enough: the fetch needs a path from A to B for the request and one
        // back for the answer.
        if (edge::transport::path_entry(*a.mesh, b.mesh->destination()) &&
            edge::transport::path_entry(*b.mesh, a.mesh->destination())) {
          return true;
        }
        if (std::chrono::steady_clock::now() >= next_announce) {
          a.mesh->announce();
          b.mesh->announce();
          next_announce += 2s;
        }
        return false;
      },
      60s))
      << "the two never heard each other";
  // A first request introduces A's key to B, which verifies A's chunk requests by it.
  ASSERT_EQ(edge::send_opaque_request(*a.edge, b.node.key_id, 9, {1}, 60'000).status, 200);

  // Alice (on A) founds the room, Bob (on B) joins it from her Welcome: one group, one epoch.
  const std::string room = "room-7";
  // Each member has a store of its own, so the two groups share nothing but what the handshake
  // carries between them.
  const auto alice_group = mls::CohortGroup::create(mls::new_in_memory_mls_store(), room, "alice", 4);
  // Only the public key package goes to Alice. The private material stays with Bob, who needs it
  // to open the Welcome.
  const mls::CohortKeyMaterial bob_material = mls::mint_cohort_key_material("bob");
  const mls::CohortCommit added = alice_group->add_member("bob", bob_material.key_package);
  ASSERT_TRUE(added.welcome);
  const auto bob_group = mls::CohortGroup::join(mls::new_in_memory_mls_store(), room,
                                                bob_material.material, *added.welcome, 4);
  // Addresses are derived for one epoch, so the groups must agree on it before either node fills
  // its table.
  ASSERT_EQ(alice_group->current_epoch(), bob_group->current_epoch());
  const std::uint64_t epoch = bob_group->current_epoch();

  RoomContacts contacts;
  contacts.nodes = {{"alice", {a.node.key_id}}, {"bob", {b.node.key_id}}};
  // Each node fills its own table from its own copy of the group, and no address is sent between
  // them. That the results agree below rests on the secret both groups hold.
  routes::chat::sync_room_addresses(a.edge->scope_lifecycle().get(), contacts, room, alice_group);
  routes::chat::sync_room_addresses(b.edge->scope_lifecycle().get(), contacts, room, bob_group);

  // A finds B's address in the room as scoped routing does, and it is the one B listens on.
  const CohortScope scope = CohortScope::cohort(room);
  const edge::blob_swarm::ContentScope content{edge::blob_swarm::ContentScope::Kind::Cohort, room,
                                               room};
  const auto route = edge::blob_swarm::resolve_holder_route(a.edge->scope_address_table().get(),
                                                            content, b.node.key_id);
  // The result is either a route or a refusal. The refusal text after the check is evaluated only
  // when the check fails, so reading that alternative is valid there.
  ASSERT_TRUE(std::holds_alternative<edge::blob_swarm::HolderRoute>(route))
      << edge::blob_swarm::refusal_text(std::get<edge::blob_swarm::ScopeRouteRefusal>(route));
  // A route may come without a destination, which is why the value is tested before it is
  // dereferenced.
  const auto address = std::get<edge::blob_swarm::HolderRoute>(route).destination;
  ASSERT_TRUE(address);
  EXPECT_EQ(b.edge->scope_address_table()->member_destination_at(scope, "cohort:" + room, epoch,
                                                                 b.node.key_id),
            std::optional<edge::DestinationHash>(*address))
      << "both nodes derive the same address for B from the room's secret";
  // Deriving the address is not enough; B's transport must also be listening on it, or the fetch
  // would reach nobody.
  EXPECT_TRUE(edge::transport::MeshScopedRegistry(b.mesh).node_listens_on(*address));

  // Both blobs are stored on B only, in the same way. They differ in the scope they are placed in,
  // so the different outcomes below come from the scope check.
  const auto [blob, chunk] = store_blob(*b.blobs, "a sealed body of room-7");
  b.source->place(blob, scope);
  const auto [other, other_chunk] = store_blob(*b.blobs, "a body of another room");
  b.source->place(other, CohortScope::cohort("room-8"));

  const edge::ChunkOutcome served = edge::blob_swarm::fetch_blob_chunk(
      *a.edge, {b.node.key_id, *address}, blob, chunk, 30s);
  ASSERT_EQ(served.kind, edge::ChunkOutcome::Kind::Bytes) << served.miss;
  EXPECT_EQ(std::string(served.bytes.begin(), served.bytes.end()), "a sealed body of room-7");
  // Read before the second fetch, which is sent to the same address and could raise this counter
  // again.
  EXPECT_EQ(a.edge->metrics().blob_scoped_carriers.get("send:derived_address"), 1u)
      << "asked on the room's address, not on B's federation address";

  const edge::ChunkOutcome withheld = edge::blob_swarm::fetch_blob_chunk(
      *a.edge, {b.node.key_id, *address}, other, other_chunk, 30s);
  // B answers with a reason instead of staying silent, so the refusal arrives as a miss naming the
  // policy and not as a timeout.
  EXPECT_EQ(withheld.kind, edge::ChunkOutcome::Kind::Miss);
  EXPECT_EQ(withheld.miss, "PolicyDenied");
  // The counter is raised on B's side by its own threads, possibly after A has its answer, so it
  // is polled instead of read once.
  EXPECT_TRUE(eventually(
      [&] { return b.edge->metrics().blob_serve_refusals.get("blob_serve_group_mismatch") == 1u; },
      45s));
}

TEST(ScopeNativeNode, TheCompositionRefusesAnArmedEdgeWithoutAChunkSourceAndLeavesTheMeshFree) {
  base::log::Capture quiet;
  et::ScratchFolder dir;
  const auto store = et::open_store(et::Backend::Memory);
  const et::Node node = et::make_node(105, *store->directory, false);
  // No interface is configured: nothing is sent in this test, which looks only at what building an
  // edge does to the transport.
  edge::transport::MeshTransportConfig config;
  config.storage_dir = dir.path();
  config.federation_key_id = node.key_id;
  const auto mesh = std::make_shared<edge::transport::MeshTransport>(std::move(config));
  try {
    (void)edge::assembly::build_edge(node_edge_parts(*store, node, mesh, nullptr));
    // Reached only if the build succeeds. It records the failure without leaving the test, so the
    // checks on the mesh still run.
    ADD_FAILURE() << "built";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Edge::build: config error: scope_native_addressing is "
                                          "armed but no BlobChunkSource is wired",
                                          0),
              0u)
        << e.what();
  }
  // The refused build must leave no table behind in the mesh, because the next build uses the same
  // transport.
  EXPECT_EQ(edge::transport::installed_scope_address_table(*mesh), nullptr);
  // The corrected build over the same transport arms it.
  const edge::Edge armed = edge::assembly::build_edge(node_edge_parts(
      *store, node, mesh, std::make_shared<RoomBlobSource>(nullptr)));
  EXPECT_EQ(edge::transport::installed_scope_address_table(*mesh), armed.scope_address_table());
  // The window set by the composition is 300 seconds, the limit that the seal pass cases step
  // across at 299 and 301.
  EXPECT_EQ(armed.scope_lifecycle()->convergence(), 300s);
}

// A registry that only records what the node listens on.
// The seal loop's thread retires while the test reads.
class ListeningRegistry final : public edge::ScopedDestinationRegistry {
 public:
  // Returns a copy made under the lock, so the test can compare it while another thread retires
  // addresses.
  std::set<edge::DestinationHash> listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
  }
  std::optional<std::string> register_scoped_destination(const edge::DestinationHash& address,
                                                         const CohortScope&) override {
    std::lock_guard lock(mutex_);
    listening_.insert(address);
    // No value means that the call succeeded; a string would carry the error. This registry never
    // fails, so no retirement is left unfinished.
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const edge::DestinationHash& address,
                                                       const CohortScope&) override {
    std::lock_guard lock(mutex_);
    listening_.erase(address);
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::set<edge::DestinationHash> listening_;  // guarded by mutex_
};

TEST(ScopeSealPass, ASupersededEpochIsRetiredOnlyOnceItsConvergenceWindowHasPassed) {
  auto registry = std::make_shared<ListeningRegistry>();
  auto lifecycle = std::make_shared<edge::ScopeLifecycle>(
      "node-me", kScopeConvergence,
      std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver()), registry);
  const CohortScope scope = CohortScope::cohort("room-1");
  // The two epochs get different secrets, so the node derives a different address for each and the
  // test can tell them apart.
  std::array<std::uint8_t, 32> first{}, second{};
  first.fill(1);
  second.fill(2);
  const auto installed =
      lifecycle->install_scope(scope, {"cohort:room-1", {"node-me", "node-bob"}, 3, first});
  const auto t0 = std::chrono::steady_clock::now();
  // Moves the scope from epoch 3 to epoch 4 at a given time. Because the time is an argument, the
  // test can step past the window without sleeping.
  const auto advanced =
      lifecycle->advance_scope(scope, {"cohort:room-1", {"node-me", "node-bob"}, 4, second}, t0);
  // Both addresses are live after the advance, so a member still on epoch 3 can reach this node
  // during the window.
  ASSERT_EQ(registry->listening(),
            (std::set<edge::DestinationHash>{installed.own_address, advanced.own_address}));

  struct Case {
    std::chrono::seconds after;
    edge::SealOutcome outcome;
    bool logged;
  };
  // The cases share one lifecycle and depend on their order: the pass at 400 seconds finds nothing
  // because the one at 301 has already sealed epoch 3.
  const Case cases[] = {
      {299s, {0, 0}, false},  // inside the window: both addresses stay
      {301s, {1, 0}, true},   // past it: the superseded one goes
      {400s, {0, 0}, false},  // nothing left to seal, nothing said
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    base::log::Capture capture;
    // The outcome holds the sealed epochs and the addresses that could not be retired, in that
    // order: {1, 0} is logged as sealed=1 unretired=0.
    EXPECT_EQ(run_scope_seal_pass(*lifecycle, t0 + c.after), c.outcome);
    const auto lines = capture.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "INFO fenra_server::compose: " + std::string(kScopeSealed) +
                              " sealed=1 unretired=0");
    } else {
      // The first line is read only when the check fails, and then there is at least one, so an
      // empty capture is no problem.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
  EXPECT_EQ(registry->listening(), std::set<edge::DestinationHash>{advanced.own_address});
}

TEST(ScopeSealLoop, TheLoopSealsOnItsCadenceAndStopsWhenDestroyed) {
  auto registry = std::make_shared<ListeningRegistry>();
  // With a window of zero the superseded epoch is due as soon as the scope advances. The wait
  // below then depends only on the loop's cadence.
  auto lifecycle = std::make_shared<edge::ScopeLifecycle>(
      "node-me", 0ns, std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver()),
      registry);
  const CohortScope scope = CohortScope::cohort("room-2");
  std::array<std::uint8_t, 32> first{}, second{};
  first.fill(3);
  second.fill(4);
  (void)lifecycle->install_scope(scope, {"cohort:room-2", {"node-me"}, 1, first});
  const auto advanced = lifecycle->advance_scope(scope, {"cohort:room-2", {"node-me"}, 2, second},
                                                 std::chrono::steady_clock::now());
  base::log::Capture quiet;
  {
    ScopeSealLoop loop(lifecycle, 50ms);
    // Two addresses are live at first, and the loop's thread retires one. The generous limit
    // covers a slow machine; with a pass every 50 ms the wait normally ends early.
    EXPECT_TRUE(eventually([&] { return registry->listening().size() == 1; }, 10s));
  }
  // The loop was destroyed at the end of the block, so its thread no longer changes the registry.
  // The address that remains must be the one of epoch 2, not merely some single address.
  EXPECT_EQ(registry->listening(), std::set<edge::DestinationHash>{advanced.own_address});
}

}  // namespace
}  // namespace fenra::server::compose
