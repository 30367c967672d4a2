// Two fresh edges, each under its own run loop with a mesh transport on 127.0.0.1 (a TCP
// server on one, a TCP client on the other): they announce and root each other, A's
// first-contact request carrying its key record reaches B over the mesh, B admits A's key and
// answers with its own, and A's waiter completes with B's key admitted from the answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "bravindle/std/interface_config.hpp"
#include "edge_test_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("fenra_mesh_edges_" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

struct Peer {
  TempDir dir;
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::optional<Edge> edge;
};

std::unique_ptr<Peer> make_peer(Backend backend, std::uint8_t seed,
                                bravindle::interfaces::InterfaceConfig section) {
  auto peer = std::make_unique<Peer>();
  peer->store = testing::open_store(backend);
  peer->node = testing::make_node(seed, *peer->store->directory);
  transport::MeshTransportConfig config;
  config.storage_dir = peer->dir.path;
  config.interfaces.push_back(std::move(section));
  config.federation_key_id = peer->node.key_id;
  config.announce_app_data = {std::uint8_t(seed)};
  peer->mesh = std::make_shared<transport::MeshTransport>(std::move(config));
  peer->edge.emplace(EdgeBuilder()
                         .transport(peer->mesh)
                         .directory(peer->store->directory)
                         .outbound_queue(peer->store->queue)
                         .local_signer(peer->node.signer)
                         .own_key_record(peer->node.record)
                         .build());
  return peer;
}

TEST(TransportMeshEdges, FirstContactOverTheMeshIsAdmittedAndAnswered) {
  base::log::Capture quiet;
  bravindle::interfaces::InterfaceConfig server;
  server.name = "backbone";
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  auto a = make_peer(Backend::Memory, 61, server);
  bravindle::interfaces::InterfaceConfig client;
  client.name = "uplink";
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = a->mesh->tcp_server_port(0).value_or(0);
  auto b = make_peer(Backend::Sqlite, 63, client);

  a->mesh->bind_peer(b->node.key_id, {b->mesh->destination(), transport::BindingTier::Rooted});
  b->mesh->bind_peer(a->node.key_id, {a->mesh->destination(), transport::BindingTier::Rooted});
  b->edge->register_opaque_handler(
      7, [](const records::OpaqueRequestWire& request, std::string_view) {
        OpaqueAnswer answer{200, request.payload};
        std::reverse(answer.payload.begin(), answer.payload.end());
        return answer;
      });

  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a->edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b->edge, shutdown.subscribe(), runtime); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client connects
  a->mesh->announce();
  b->mesh->announce();

  ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id)) << "strangers at first";
  records::OpaqueRequestWire body;
  body.kind = 7;
  body.payload = {1, 2, 3};
  body.key_record = a->node.record;
  const auto bytes =
      build_signed_envelope(a->edge->signers(),
                            {b->node.key_id, records::MessageType::OpaqueRequest,
                             codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                            a->edge->config().max_body_bytes);
  const auto [sent, digest] = reread_own_envelope(bytes);
  OneShot<OpaqueReply> answer;
  a->edge->register_opaque_waiter(digest, {b->node.key_id, "reticulum-rs", answer});
  ASSERT_EQ(a->mesh->send(b->node.key_id, bytes).kind, SendOutcome::Kind::Delivered);

  const std::optional<OpaqueReply> reply = answer.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(reply) << "no answer over the mesh";
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload, (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(b->edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);
  EXPECT_TRUE(b->store->directory->lookup_public_key(a->node.key_id)) << "B admitted A's key";
  EXPECT_EQ(reply->introductions.keys_admitted, std::vector<std::string>{b->node.key_id});
  EXPECT_TRUE(a->store->directory->lookup_public_key(b->node.key_id)) << "A admitted B's key";
  EXPECT_EQ(a->mesh->live_link_count(), 1u) << "the answer rode the request's link";

  shutdown.send();
  run_a.join();
  run_b.join();
}

}  // namespace
}  // namespace fenra::edge
