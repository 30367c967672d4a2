// The first replication rounds between two nodes that have just met over the mesh transport
// (a TCP server on one, a TCP client on the other, 127.0.0.1). Each node roots the other's
// frames through its own directory: a frame counts as the peer's only once the peer's
// hybrid-signed transport destination has reached that directory. Each node starts rounds on
// every plane at once, before either holds the other's route.

#include <gtest/gtest.h>

#include <thread>

#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using replication::EnvelopeKind;
using replication::RoundResult;
using Clock = std::chrono::steady_clock;

// One node on the mesh whose attribution gate reads its own directory, with its own route
// published there and its replication runtime fed by the frames its transport receives.
struct Node {
  testing::ScratchFolder dir;
  std::unique_ptr<testing::Store> store = testing::open_store(testing::Backend::Sqlite);
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::shared_ptr<replication::ReplicationRuntime> runtime;
  frame_router::FrameRoutes routes;
  InboundChannel channel;
  std::jthread listener;
  std::thread router;

  Node(std::uint8_t seed, bravindle::interfaces::InterfaceConfig section) {
    node = testing::make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path();
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.rooting_directory = transport::rooting_directory_over(store->directory);
    config.announce_app_data = {seed};
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
    std::array<std::uint8_t, 32> pqc_seed{};
    pqc_seed.fill(static_cast<std::uint8_t>(seed + 1));  // make_node's ML-DSA-65 seed
    const transport::FederationSigner signer{
        node.key_id, node.classical,
        std::make_shared<keyring::MlDsa65SoftwareSigner>(
            keyring::MlDsa65SoftwareSigner::from_bytes(pqc_seed, node.key_id))};
    const auto view = transport::directory_view(store->directory);
    transport::OwnRouteFlags flags;
    const auto published = transport::publish_own_route(
        {signer, mesh->destination(), mesh->transport_public_keys(), 0, *view}, flags);
    if (published.kind != transport::OwnRouteOutcome::Kind::Emitted)
      throw std::runtime_error("own route not published");
  }

  void start(const std::string& peer, const std::vector<EnvelopeKind>& kinds) {
    replication::ReplicationRuntimeConfig config;
    config.directory = store->directory;
    config.transport = mesh;
    config.local_key_id = node.key_id;
    for (const EnvelopeKind kind : kinds) config.peers.emplace_back(peer, kind);
    runtime = replication::ReplicationRuntime::start(std::move(config));
    listener = std::jthread(
        [this, sender = channel.sender()](std::stop_token stop) { mesh->listen(sender, stop); });
    // The edge's replication ingest, with the registry as its route.
    routes.set_registry_route([registry = runtime->registry()](std::span<const std::uint8_t> bytes,
                                                               const std::string& peer) {
      return registry->route_frame(bytes, peer);
    });
    router = std::thread([this] {
      while (auto frame = channel.receive())
        frame_router::ingest_replication_frame(*frame, &routes, nullptr);
    });
  }

  std::optional<RoundResult> first_round(EnvelopeKind kind) const {
    for (const RoundResult& round : runtime->recent_rounds())
      if (round.kind == kind) return round;
    return std::nullopt;
  }

  ~Node() {
    if (runtime) runtime->stop();
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
    if (router.joinable()) router.join();
  }
};

struct Pair {
  std::unique_ptr<Node> a = std::make_unique<Node>(81, testing::tcp_server());
  std::unique_ptr<Node> b =
      std::make_unique<Node>(83, testing::tcp_client(a->mesh->tcp_server_port(0).value_or(0)));
  Pair() {
    // Each knows the other's key, as peering leaves two nodes, and binds the other's
    // destination as an announce that proved the key would.
    a->store->directory->put_public_key(b->node.record);
    b->store->directory->put_public_key(a->node.record);
    a->mesh->bind_peer(b->node.key_id, {b->mesh->destination(), transport::BindingTier::Rooted});
    b->mesh->bind_peer(a->node.key_id, {a->mesh->destination(), transport::BindingTier::Rooted});
  }
};

// Rounds on a plane whose frames the receiver can only take from an attributed sender start
// together with the planes that carry the routes; they still complete at once, well inside
// the round timeout, instead of waiting it out for frames the receiver dropped.
TEST(ReplicationFirstRounds, RoundsStartedBeforeTheRoutesArriveCompleteWithoutTheTimeout) {
  base::log::Capture quiet;
  Pair pair;
  const std::vector<EnvelopeKind> kinds = {EnvelopeKind::attestation, EnvelopeKind::community,
                                           EnvelopeKind::transport_destination, EnvelopeKind::key};
  const auto started = Clock::now();
  pair.a->start(pair.b->node.key_id, kinds);
  pair.b->start(pair.a->node.key_id, kinds);

  for (Node* node : {pair.a.get(), pair.b.get()}) {
    for (const EnvelopeKind kind : kinds) {
      ASSERT_TRUE(replication::testing::eventually(
          [&] { return node->first_round(kind).has_value(); }, 20s))
          << replication::envelope_kind_token(kind);
      const RoundResult round = *node->first_round(kind);
      EXPECT_EQ(round.result, RoundResult::Kind::Completed)
          << replication::envelope_kind_token(kind) << " " << round.text;
    }
  }
  const auto took = Clock::now() - started;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  // Each node now attributes the other's frames by the route it received.
  EXPECT_TRUE(pair.b->store->directory->list_signed_transport_destinations_for(pair.a->node.key_id)
                  .size() == 1);
  EXPECT_TRUE(pair.a->store->directory->list_signed_transport_destinations_for(pair.b->node.key_id)
                  .size() == 1);
}

// First contact opens links both ways, a peer's dial on one side and this node's on the
// other. Every own announce pushed on them reaches a side that can take it: none is refused
// for want of an identity its link proved, and each node's announce lands on the other's
// accepted links. A push that opened for nothing would cost the peer a refusal each link.
TEST(ReplicationFirstRounds, NoAnnouncePushedAtFirstContactIsRefused) {
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  {
    Pair pair;
    const std::vector<EnvelopeKind> kinds = {EnvelopeKind::attestation, EnvelopeKind::community,
                                             EnvelopeKind::transport_destination,
                                             EnvelopeKind::key};
    pair.a->start(pair.b->node.key_id, kinds);
    pair.b->start(pair.a->node.key_id, kinds);
    for (Node* node : {pair.a.get(), pair.b.get()})
      for (const EnvelopeKind kind : kinds)
        ASSERT_TRUE(replication::testing::eventually(
            [&] { return node->first_round(kind).has_value(); }, 20s))
            << replication::envelope_kind_token(kind);
  }
  base::log::set_level(base::log::Level::kInfo);
  std::size_t announce_refusals = 0;
  std::size_t announces_served = 0;
  std::size_t links_identified = 0;
  for (const auto& event : capture.events()) {
    if (event.message == "own announce served on link-up, first on the link (FenraEdge#627)")
      ++announces_served;
    if (event.message == "link_identified") ++links_identified;
    if (event.message !=
        "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)")
      continue;
    for (const auto& field : event.fields)
      if (field.name == "reason" && field.value && field.value->starts_with("announce_frame_"))
        ++announce_refusals;
  }
  EXPECT_EQ(announce_refusals, 0u);
  ASSERT_GE(links_identified, 2u) << "both nodes dialled";
  // One push per link, from the side that dialled and identified it.
  EXPECT_EQ(announces_served, links_identified);
}

}  // namespace
}  // namespace fenra::edge
