// Chunk requests to holders reached at a scope-derived address, over two mesh transports on
// 127.0.0.1: B registers a derived address as its scoped destination, A asks B for chunks of a
// blob on it. The request rides a scoped link A dials to the derived address (never the link of
// the federation plane), the link is leased for the fetch and given back however it ends, and a
// second fetch reuses the idle link. A derived address nobody answers is no route after the
// scoped wait, and nothing else is tried. A holder behind a relay is asked on its identity-plane
// link, the request naming the derived address. On an armed holder the inbound link to its scope
// address is fixed on the scoped plane and no plain send rides it, and it serves a scoped blob by
// the scope of the link the request came on, answering on that link. The carrier choice from the
// path table is checked on its own, as a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "blob_swarm/scoped_fetch.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_destinations.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using blob_swarm::ChunkHolder;
using transport::MeshDestination;
using transport::MeshPathEntry;

// The chunk source of the blob store with the audiences a test sets per blob (none: the store's
// own answer).
class AudienceSource : public BlobChunkSource {
 public:
  explicit AudienceSource(std::shared_ptr<BlobChunkSource> inner) : inner_(std::move(inner)) {}
  void set(const records::Digest32& blob, records::CohortScope scope) {
    std::lock_guard lock(mutex_);
    scopes_.insert_or_assign(blob, std::move(scope));
  }
  ChunkRead read_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                       std::string_view requester_key_id) const override {
    return inner_->read_chunk(blob, chunk, requester_key_id);
  }
  std::optional<records::CohortScope> chunk_scope(const records::Digest32& blob) const override {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = scopes_.find(blob); it != scopes_.end()) return it->second;
    }
    return inner_->chunk_scope(blob);
  }
  bool answers_scope() const override { return true; }

 private:
  std::shared_ptr<BlobChunkSource> inner_;
  mutable std::mutex mutex_;
  std::map<records::Digest32, records::CohortScope> scopes_;
};

// A node on the mesh whose edge serves chunks from its SQLite blob store.
struct ServingNode {
  testing::ScratchFolder dir;
  std::unique_ptr<testing::Store> store;
  std::shared_ptr<federation::BlobStorage> blobs;
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::shared_ptr<AudienceSource> audiences;
  std::optional<Edge> edge;

  // `armed`: the edge arms scope-native addressing (its scope table goes to the transport).
  ServingNode(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section, bool armed = false,
              transport::MeshTransportConfig::Waits waits = {}) {
    store = testing::open_store(testing::Backend::Sqlite);
    {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      blobs = std::make_shared<store::sqlite::SqliteBlobStorage>(
          store::sqlite::open("sqlite:///" + (store->folder / "blobs.db").string(), false));
    }
    node = testing::make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path();
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.announce_app_data = {seed};
    config.waits = waits;
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
    audiences = std::make_shared<AudienceSource>(blob_storage_chunk_source(blobs));
    EdgeBuilder builder = EdgeBuilder()
                              .transport(mesh)
                              .directory(store->directory)
                              .outbound_queue(store->queue)
                              .local_signer(node.signer)
                              .blob_chunk_source(audiences);
    if (armed) builder = std::move(builder).scope_native_addressing(60s);
    edge.emplace(std::move(builder).build());
  }
};

// A blob of one chunk per part: its root digest and its chunks' digests.
std::pair<records::Digest32, std::vector<records::Digest32>> store_chunked(
    federation::BlobStorage& blobs, const std::vector<std::string>& parts) {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  std::vector<records::Digest32> chunks;
  for (const std::string& part : parts) {
    chunks.push_back(crypto::sha256(testing::bytes_of(part)));
    manifest.chunks.push_back({chunks.back(), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
    bodies.emplace_back(
        federation::blob_body::Inline{std::vector<std::uint8_t>(part.begin(), part.end())});
  }
  blobs.put_blob_chunks(manifest, bodies);
  return {crypto::sha256(testing::bytes_of(federation::blob::manifest_canonical_json(manifest))),
          chunks};
}

MeshDestination derived(std::uint8_t fill) {
  MeshDestination out{};
  out.fill(fill);
  out[0] = 0xd0;
  return out;
}

// A scoped dial of A gives up on a derived address after this, not the hosts' 5 s: far more
// than an answer over loopback takes.
constexpr std::chrono::seconds kScopedWait{2};

transport::MeshTransportConfig::Waits scoped_wait() {
  transport::MeshTransportConfig::Waits waits;
  waits.scoped_establish = kScopedWait;
  return waits;
}

// A on a TCP server, B dialling it, both running their edges; they have announced and know
// each other's keys (a first opaque request introduced them).
class ScopedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<ServingNode>(81, testing::tcp_server(), false, scoped_wait());
    b_ = std::make_unique<ServingNode>(
        83, testing::tcp_client(a_->mesh->tcp_server_port(0).value_or(0)));
    a_->mesh->bind_peer(b_->node.key_id, {b_->mesh->destination(), transport::BindingTier::Rooted});
    b_->mesh->bind_peer(a_->node.key_id, {a_->mesh->destination(), transport::BindingTier::Rooted});
    b_->edge->register_opaque_handler(
        9, [](const records::OpaqueRequestWire& request, std::string_view) {
          return OpaqueAnswer{200, request.payload};
        });
    run_a_ = std::jthread([this] { run_edge(*a_->edge, shutdown_.subscribe(), runtime_); });
    run_b_ = std::jthread([this] { run_edge(*b_->edge, shutdown_.subscribe(), runtime_); });
    // The client connects, then each announces (again every 2 s) until A has a path to B.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto next_announce = std::chrono::steady_clock::now();
    while (!transport::path_entry(*a_->mesh, b_->mesh->destination())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "A never heard B's announce";
      if (std::chrono::steady_clock::now() >= next_announce) {
        a_->mesh->announce();
        b_->mesh->announce();
        next_announce += 2s;
      }
      std::this_thread::sleep_for(20ms);
    }
    const OpaqueAnswerReceived hello =
        send_opaque_request(*a_->edge, b_->node.key_id, 9, {1}, 60'000);
    ASSERT_EQ(hello.status, 200);
    ASSERT_TRUE(a_->store->directory->lookup_public_key(b_->node.key_id));
    ASSERT_TRUE(b_->store->directory->lookup_public_key(a_->node.key_id));
    registry_ = std::make_shared<transport::MeshScopedRegistry>(b_->mesh);
    records::CohortScope cohort;
    cohort.kind = records::CohortScope::Kind::Cohort;
    cohort.cohort_id = "c1";
    ASSERT_EQ(registry_->register_scoped_destination(member_, cohort), std::nullopt);
  }

  void TearDown() override {
    shutdown_.send();
    if (run_a_.joinable()) run_a_.join();
    if (run_b_.joinable()) run_b_.join();
  }

  base::log::Capture quiet_;
  std::unique_ptr<ServingNode> a_;
  std::unique_ptr<ServingNode> b_;
  engine::Runtime runtime_{{.worker_threads = 2}};
  ShutdownSender shutdown_;
  std::jthread run_a_;
  std::jthread run_b_;
  std::shared_ptr<transport::MeshScopedRegistry> registry_;
  const MeshDestination member_ = derived(0x5a);
};

TEST_F(ScopedFetch, AChunkIsAskedOnTheDerivedAddressOverALeasedScopedLinkThatIsReused) {
  const auto [root, chunks] = store_chunked(*b_->blobs, {"first chunk", "second chunk"});
  const ChunkHolder holder{b_->node.key_id, member_};
  const std::size_t federation_links = a_->mesh->live_link_count();

  const ChunkOutcome served = blob_swarm::fetch_blob_chunk(*a_->edge, holder, root, chunks[1], 30s);
  ASSERT_EQ(served.kind, ChunkOutcome::Kind::Bytes) << served.miss;
  EXPECT_EQ(std::string(served.bytes.begin(), served.bytes.end()), "second chunk");
  EXPECT_EQ(a_->edge->metrics().blob_scoped_carriers.get("send:derived_address"), 1u)
      << "B is one hop away: the derived address itself carries the request";
  EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty()) << "the lease is given back";
  const auto links = transport::scoped_links_to(*a_->mesh, member_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(transport::link_plane(*a_->mesh, links[0]), std::optional<bool>(true));
  EXPECT_EQ(a_->mesh->live_link_count(), federation_links + 1) << "a link of its own";
  // The answers on A's own scoped lane are unattributed by design, not a miss to warn of.
  for (const auto& event : quiet_.events()) {
    if (!event.message.starts_with("inbound frame UNATTRIBUTED")) continue;
    for (const auto& field : event.fields)
      EXPECT_FALSE(field.name == "link" && field.value == base::hex_encode(links[0]))
          << base::log::render(event);
  }
  EXPECT_TRUE(replication::testing::eventually(
      [&] { return b_->edge->metrics().blob_scoped_carriers.get("serve:reply_path") == 1u; }, 30s))
      << "B answered on the scoped link the request came on";

  // The idle scoped link carries the next request; a miss is an answer too.
  const ChunkOutcome missing = blob_swarm::fetch_blob_chunk(
      *a_->edge, holder, crypto::sha256(testing::bytes_of("no such blob")), chunks[0], 30s);
  EXPECT_EQ(missing.kind, ChunkOutcome::Kind::Miss);
  EXPECT_EQ(missing.miss, "NotHeld");
  EXPECT_EQ(transport::scoped_links_to(*a_->mesh, member_), links) << "reused, not redialled";
  EXPECT_EQ(a_->mesh->live_link_count(), federation_links + 1);
  EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty());

  // A plain send to B never rides the scoped link: it goes on the federation plane.
  const OpaqueAnswerReceived plain =
      send_opaque_request(*a_->edge, b_->node.key_id, 9, {2}, 60'000);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(transport::scoped_links_to(*a_->mesh, member_), links);
  EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty());
}

TEST_F(ScopedFetch, AnAnswerThatComesTooLateStillGivesTheLeaseBack) {
  const auto [root, chunks] = store_chunked(*b_->blobs, {"only chunk"});
  const ChunkHolder holder{b_->node.key_id, member_};
  // No wait at all: the answer is either already in (and taken) or the fetch times out; either
  // way the lease goes with the fetch.
  try {
    const ChunkOutcome outcome =
        blob_swarm::fetch_blob_chunk(*a_->edge, holder, root, chunks[0], 0ms);
    EXPECT_EQ(outcome.kind, ChunkOutcome::Kind::Bytes);
  } catch (const EdgeError& e) {
    EXPECT_EQ(std::string(e.what()), "config error: fetch_blob_chunk_scoped timeout after 0ns");
  }
  EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty());
  EXPECT_EQ(transport::scoped_links_to(*a_->mesh, member_).size(), 1u) << "kept for reuse";
}

TEST_F(ScopedFetch, LeaseFailuresSendNothingElsewhereAndHoldNoLease) {
  EXPECT_EQ(transport::MeshTransportConfig{}.waits.scoped_establish,
            transport::kScopedEstablishWait)
      << "what hosts run";
  const auto [root, chunks] = store_chunked(*b_->blobs, {"only chunk"});
  const std::uint64_t fetches_before =
      b_->edge->metrics().envelopes_received_total.get("BlobChunkFetch");
  struct Case {
    const char* name;
    ChunkHolder holder;
    std::string text;  // what the error text starts with
  };
  const MeshDestination silent = derived(0x77);
  const std::vector<Case> cases{
      {"a derived address nobody answers",
       {b_->node.key_id, silent},
       "config error: scope-native blob fetch lease: no route to peer: key_id=" + b_->node.key_id +
           " target_dest=" + base::hex_encode(silent) + " has_path=false known_paths=["},
      {"a holder the transport knows nothing of",
       {"stranger-key", member_},
       "config error: scope-native blob fetch lease: destination unreachable: scope-native send: "
       "no transport identity resolved for destination_key_id=stranger-key \u2014 cannot prove a "
       "link to its derived address (FenraEdge#499)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture logs;
    const auto started = std::chrono::steady_clock::now();
    try {
      (void)blob_swarm::fetch_blob_chunk(*a_->edge, c.holder, root, chunks[0], 30s);
      ADD_FAILURE() << "fetched";
    } catch (const EdgeError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text) << e.what();
    }
    EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty());
    EXPECT_TRUE(transport::scoped_links_to(*a_->mesh, *c.holder.derived_address).empty() ||
                *c.holder.derived_address == member_);
    EXPECT_FALSE(a_->edge->take_chunk_waiter({root, chunks[0]})) << "the waiter is removed";
    if (*c.holder.derived_address == silent) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, kScopedWait);
      const auto events = logs.events();
      const auto said = std::count_if(events.begin(), events.end(), [](const auto& event) {
        return event.level == base::log::Level::kError &&
               event.message.starts_with(
                   "scope-native send: derived destination did not establish.");
      });
      EXPECT_EQ(said, 1) << "logged once";
    }
  }
  EXPECT_EQ(b_->edge->metrics().envelopes_received_total.get("BlobChunkFetch"), fetches_before)
      << "nothing reached B by any other way";
}

TEST_F(ScopedFetch, FramesGoByChannelOrResourceAndAnOversizeOneFailsWithItsLeaseGiven) {
  const ChunkHolder holder{b_->node.key_id, member_};
  struct Case {
    const char* name;
    std::size_t bytes;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"a frame of one message rides the channel", 200, std::nullopt},
      {"a frame of many messages goes as a resource", 200'000, std::nullopt},
      {"one byte over the frame cap", transport::kMaxMeshFrameBytes + 1,
       "config error: scope-native blob fetch send: envelope too large: 8388609 bytes > 8388608"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> frame(c.bytes, 0x42);
    try {
      const auto lease = blob_swarm::send_scope_native(
          *a_->mesh, holder, blob_swarm::ScopedCarrier::DerivedAddress, frame);
      EXPECT_FALSE(c.error) << "sent";
      ASSERT_TRUE(lease) << "the derived address is held by a lease";
      EXPECT_EQ(transport::leased_scoped_links(*a_->mesh),
                std::vector<transport::MeshLinkId>{lease->link()});
    } catch (const EdgeError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(std::string(e.what()), *c.error);
    }
    EXPECT_TRUE(transport::leased_scoped_links(*a_->mesh).empty());
    EXPECT_EQ(transport::scoped_links_to(*a_->mesh, member_).size(), 1u) << "one link throughout";
  }

  // At the channel's edge: the longest frame of eight messages rides the channel, one byte
  // more (nine messages) goes straight to the resource path, with no stall on the way.
  const auto links = transport::scoped_links_to(*a_->mesh, member_);
  ASSERT_EQ(links.size(), 1u);
  const std::size_t mdu = transport::channel_fragment_size(*a_->mesh, links[0]);
  ASSERT_GT(mdu, 0u);
  const auto messages = [&](std::size_t bytes) {
    const std::vector<std::uint8_t> frame(bytes, 0x42);
    const auto fragments = transport::fragment_frame(frame, mdu);
    return fragments ? fragments->size() : 0u;
  };
  std::size_t eight = 8 * mdu;
  while (messages(eight) > 8) --eight;
  while (messages(eight + 1) == 8) ++eight;
  ASSERT_EQ(messages(eight), 8u);
  ASSERT_EQ(messages(eight + 1), 9u);
  base::log::set_level(base::log::Level::kTrace);
  for (const std::size_t bytes : {eight, eight + 1}) {
    SCOPED_TRACE(bytes);
    quiet_.clear();
    const std::vector<std::uint8_t> frame(bytes, 0x42);
    EXPECT_TRUE(blob_swarm::send_scope_native(*a_->mesh, holder,
                                              blob_swarm::ScopedCarrier::DerivedAddress, frame));
    std::size_t channel_first = 0, stalls = 0;
    for (const auto& event : quiet_.events()) {
      if (event.message ==
          "scoped frame delivered as link PACKET(s), Channel-first (FenraEdge#739)")
        ++channel_first;
      if (event.message ==
          "scoped Channel-first send stalled; trying the Resource path (FenraEdge#739)")
        ++stalls;
    }
    EXPECT_EQ(channel_first, bytes == eight ? 1u : 0u);
    EXPECT_EQ(stalls, 0u);
  }
  base::log::set_level(base::log::Level::kInfo);
}

// B armed, holding a scope address of a group with A: the link A dials to it is on the scoped
// plane at both ends, and a plain send from B to A does not ride it back (B dials A on the
// identity plane), though the link is attributed to A on B's side.
TEST(ScopedPlanes, AnInboundLinkToAScopeAddressIsScopedAndCarriesNoPlainSend) {
  base::log::Capture quiet;
  ServingNode a(85, testing::tcp_server());
  ServingNode b(87, testing::tcp_client(a.mesh->tcp_server_port(0).value_or(0)), true);
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), transport::BindingTier::Rooted});
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });
  struct Stop {
    ShutdownSender& shutdown;
    ~Stop() { shutdown.send(); }
  } stop{shutdown};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto next_announce = std::chrono::steady_clock::now();
  while (!transport::path_entry(*a.mesh, b.mesh->destination()) ||
         !transport::path_entry(*b.mesh, a.mesh->destination())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the two never heard each other";
    if (std::chrono::steady_clock::now() >= next_announce) {
      a.mesh->announce();
      b.mesh->announce();
      next_announce += 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::array<std::uint8_t, 32> secret{};
  secret.fill(9);
  const ScopeRegistration installed = b.edge->scope_lifecycle()->install_scope(
      records::CohortScope::cohort("room-5"),
      {"cohort:room-5", {b.node.key_id, a.node.key_id}, 1, secret});

  const auto key = transport::peer_transport_key(*a.mesh, b.node.key_id);
  ASSERT_TRUE(key) << "A heard B's announce";
  const transport::ScopedLinkLease lease =
      transport::scoped_dial_task(*a.mesh, b.node.key_id, installed.own_address, *key);
  EXPECT_EQ(transport::link_plane(*a.mesh, lease.link()), std::optional<bool>(true));
  EXPECT_TRUE(replication::testing::eventually(
      [&] { return transport::link_plane(*b.mesh, lease.link()) == std::optional<bool>(true); },
      30s))
      << "B fixed the inbound link on the scoped plane";
  EXPECT_TRUE(replication::testing::eventually(
      [&] { return b.mesh->link_peer(lease.link()) == a.node.key_id; }, 30s))
      << "A identified itself on the link";
  EXPECT_EQ(transport::leased_scoped_links(*a.mesh),
            std::vector<transport::MeshLinkId>{lease.link()});
  // A replication frame on the scoped lane is an identity-plane frame: B drops it.
  const std::vector<std::uint8_t> replication{'F', 'R', 'P', 'L', 1, 2, 3, 4};
  EXPECT_FALSE(transport::send_on_link_channel(*a.mesh, lease.link(), {replication}).stalled);
  EXPECT_TRUE(replication::testing::eventually(
      [&] {
        for (const auto& event : quiet.events())
          for (const auto& field : event.fields)
            if (field.name == "reason" && field.value == "identity_frame_on_scoped_link")
              return true;
        return false;
      },
      30s))
      << "B dropped the replication frame";
  const std::size_t before = b.mesh->live_link_count();
  EXPECT_EQ(b.mesh->send(a.node.key_id, std::vector<std::uint8_t>{1, 2, 3}).kind,
            SendOutcome::Kind::Delivered);
  EXPECT_EQ(b.mesh->live_link_count(), before + 1) << "B dialled A on the identity plane";
}

// B armed, holding a scope address of room-5 with A. A chunk of a room-5 blob asked on the
// scoped link to that address is served on that link; the same blob asked on the identity plane,
// and a room-6 blob asked on the room-5 link, are withheld: the arrival the link proves decides.
TEST(ScopedHolder, AnArmedHolderServesByTheScopeOfTheLinkTheRequestCameOn) {
  base::log::Capture quiet;
  ServingNode a(93, testing::tcp_server());
  ServingNode b(95, testing::tcp_client(a.mesh->tcp_server_port(0).value_or(0)), true);
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), transport::BindingTier::Rooted});
  b.edge->register_opaque_handler(9,
                                  [](const records::OpaqueRequestWire& request, std::string_view) {
                                    return OpaqueAnswer{200, {}};
                                  });
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });
  struct Stop {
    ShutdownSender& shutdown;
    ~Stop() { shutdown.send(); }
  } stop{shutdown};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto next_announce = std::chrono::steady_clock::now();
  while (!transport::path_entry(*a.mesh, b.mesh->destination()) ||
         !transport::path_entry(*b.mesh, a.mesh->destination())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the two never heard each other";
    if (std::chrono::steady_clock::now() >= next_announce) {
      a.mesh->announce();
      b.mesh->announce();
      next_announce += 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(send_opaque_request(*a.edge, b.node.key_id, 9, {1}, 60'000).status, 200);
  std::array<std::uint8_t, 32> secret{};
  secret.fill(11);
  const ScopeRegistration installed = b.edge->scope_lifecycle()->install_scope(
      records::CohortScope::cohort("room-5"),
      {"cohort:room-5", {b.node.key_id, a.node.key_id}, 1, secret});
  const auto [room5, room5_chunks] = store_chunked(*b.blobs, {"room five chunk"});
  const auto [room6, room6_chunks] = store_chunked(*b.blobs, {"room six chunk"});
  b.audiences->set(room5, records::CohortScope::cohort("room-5"));
  b.audiences->set(room6, records::CohortScope::cohort("room-6"));

  struct Case {
    const char* name;
    std::optional<records::ScopeDiscriminator> address;
    records::Digest32 blob;
    records::Digest32 chunk;
    std::optional<std::string> bytes;  // served; else withheld under `refusal`
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"the room's blob on the room's link", installed.own_address, room5, room5_chunks[0],
       "room five chunk", ""},
      {"the room's blob on the identity plane", std::nullopt, room5, room5_chunks[0], std::nullopt,
       "blob_serve_group_mismatch"},
      {"another room's blob on the room's link", installed.own_address, room6, room6_chunks[0],
       std::nullopt, "blob_serve_group_mismatch"},
  };
  std::uint64_t served = 0;
  std::uint64_t withheld = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkOutcome outcome =
        blob_swarm::fetch_blob_chunk(*a.edge, {b.node.key_id, c.address}, c.blob, c.chunk, 30s);
    if (c.bytes) {
      ASSERT_EQ(outcome.kind, ChunkOutcome::Kind::Bytes) << outcome.miss;
      EXPECT_EQ(std::string(outcome.bytes.begin(), outcome.bytes.end()), *c.bytes);
      ++served;
    } else {
      EXPECT_EQ(outcome.kind, ChunkOutcome::Kind::Miss);
      EXPECT_EQ(outcome.miss, "PolicyDenied");
      ++withheld;
    }
    EXPECT_EQ(b.edge->metrics().blob_serve_refusals.get("blob_serve_group_mismatch"), withheld);
    // Every answer, a refusal too, goes back on the link its request came on.
    EXPECT_TRUE(replication::testing::eventually(
        [&] {
          return b.edge->metrics().blob_scoped_carriers.get("serve:reply_path") ==
                 served + withheld;
        },
        30s));
  }
  EXPECT_EQ(b.edge->metrics().blob_scoped_carriers.get("serve:reply_queued_fallback"), 0u);
  const auto links = transport::scoped_links_to(*a.mesh, installed.own_address);
  ASSERT_EQ(links.size(), 1u) << "both scoped requests rode one scoped link";
  EXPECT_EQ(transport::link_plane(*b.mesh, links[0]), std::optional<bool>(true));
  EXPECT_TRUE(transport::leased_scoped_links(*a.mesh).empty());
}

// A and B reach each other only through R, a transport node: A's path to B is relayed, so the
// request goes on B's identity-plane link and names the derived address inside it. B holds no
// such address and refuses it by name: the discriminator arrived.
TEST(ScopedRelayed, ARelayedHolderIsAskedOnItsIdentityLinkNamingTheDerivedAddress) {
  base::log::Capture quiet;
  transport::MeshTransportConfig relay_config;
  relay_config.interfaces.push_back(testing::tcp_server());
  relay_config.federation_key_id = "relay";
  relay_config.enable_transport = true;
  testing::ListeningMesh relay(std::move(relay_config));
  const std::uint16_t port = relay.transport->tcp_server_port(0).value_or(0);
  ServingNode a(89, testing::tcp_client(port));
  ServingNode b(91, testing::tcp_client(port));
  a.mesh->bind_peer(b.node.key_id, {b.mesh->destination(), transport::BindingTier::Rooted});
  b.mesh->bind_peer(a.node.key_id, {a.mesh->destination(), transport::BindingTier::Rooted});
  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });
  struct Stop {
    ShutdownSender& shutdown;
    ~Stop() { shutdown.send(); }
  } stop{shutdown};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto next_announce = std::chrono::steady_clock::now();
  while (!transport::path_entry(*a.mesh, b.mesh->destination()) ||
         !transport::path_entry(*b.mesh, a.mesh->destination())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "R never forwarded the announces";
    if (std::chrono::steady_clock::now() >= next_announce) {
      a.mesh->announce();
      b.mesh->announce();
      next_announce += 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto path = transport::path_entry(*a.mesh, b.mesh->destination());
  ASSERT_TRUE(path->next_hop) << "relayed";
  ASSERT_GE(path->hops, 2);
  b.edge->register_opaque_handler(9,
                                  [](const records::OpaqueRequestWire& request, std::string_view) {
                                    return OpaqueAnswer{200, {}};
                                  });
  ASSERT_EQ(send_opaque_request(*a.edge, b.node.key_id, 9, {1}, 60'000).status, 200);

  const auto [root, chunks] = store_chunked(*b.blobs, {"relayed chunk"});
  const ChunkOutcome answer =
      blob_swarm::fetch_blob_chunk(*a.edge, {b.node.key_id, derived(0x3c)}, root, chunks[0], 30s);
  EXPECT_EQ(answer.kind, ChunkOutcome::Kind::Miss);
  EXPECT_EQ(answer.miss, "PolicyDenied");
  EXPECT_EQ(a.edge->metrics().blob_scoped_carriers.get("send:identity_link"), 1u);
  EXPECT_EQ(b.edge->metrics().blob_serve_refusals.get("blob_serve_discriminator_unheld"), 1u)
      << "B read the derived address from the request";
  EXPECT_TRUE(transport::scoped_links_to(*a.mesh, derived(0x3c)).empty()) << "no scoped dial";
  EXPECT_TRUE(transport::leased_scoped_links(*a.mesh).empty());
}

TEST(ScopedCarrierChoice, ThePathTableDecidesTheCarrier) {
  const MeshDestination relay = derived(0x11);
  const MeshDestination other = derived(0x22);
  using Kind = blob_swarm::PathChoice::Kind;
  struct Case {
    const char* name;
    std::vector<std::optional<MeshPathEntry>> entries;
    blob_swarm::PathChoice choice;
    blob_swarm::ScopedCarrier carrier;
    std::string_view reason;
  };
  const std::vector<Case> cases{
      {"no entry at all",
       {std::nullopt, std::nullopt},
       {},
       blob_swarm::ScopedCarrier::DerivedAddress,
       "send:path_unknown_derived"},
      {"one hop",
       {std::nullopt, MeshPathEntry{1, std::nullopt}},
       {Kind::Direct, 1, std::nullopt},
       blob_swarm::ScopedCarrier::DerivedAddress,
       "send:derived_address"},
      {"relayed, the fewest hops",
       {MeshPathEntry{3, relay}, MeshPathEntry{2, other}},
       {Kind::Forwarded, 2, other},
       blob_swarm::ScopedCarrier::IdentityLink,
       "send:identity_link"},
      {"a tie keeps the earlier",
       {MeshPathEntry{2, relay}, MeshPathEntry{2, other}},
       {Kind::Forwarded, 2, relay},
       blob_swarm::ScopedCarrier::IdentityLink,
       "send:identity_link"},
      {"a direct path anywhere wins",
       {MeshPathEntry{3, relay}, MeshPathEntry{1, other}},
       {Kind::Direct, 1, std::nullopt},
       blob_swarm::ScopedCarrier::DerivedAddress,
       "send:derived_address"},
      {"the fewest direct hops",
       {MeshPathEntry{1, std::nullopt}, MeshPathEntry{0, std::nullopt}},
       {Kind::Direct, 0, std::nullopt},
       blob_swarm::ScopedCarrier::DerivedAddress,
       "send:derived_address"},
      {"far and no next hop",
       {MeshPathEntry{2, std::nullopt}, MeshPathEntry{4, std::nullopt}},
       {},
       blob_swarm::ScopedCarrier::DerivedAddress,
       "send:path_unknown_derived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const blob_swarm::PathChoice choice = blob_swarm::choose_path(c.entries);
    EXPECT_EQ(choice, c.choice) << blob_swarm::path_choice_text(choice);
    const blob_swarm::CarrierChoice carrier = blob_swarm::carrier_for(choice);
    EXPECT_EQ(carrier.carrier, c.carrier);
    EXPECT_EQ(carrier.reason, c.reason);
  }
  EXPECT_EQ(blob_swarm::path_choice_text({Kind::Direct, 1, std::nullopt}), "Direct { hops: 1 }");
  EXPECT_EQ(blob_swarm::path_choice_text({Kind::Forwarded, 2, relay}),
            "Forwarded { hops: 2, next_hop: " + base::hex_encode(relay) + " }");
  EXPECT_EQ(blob_swarm::path_choice_text({}), "Unknown");
}

}  // namespace
}  // namespace fenra::edge
