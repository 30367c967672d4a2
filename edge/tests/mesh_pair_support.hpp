// Two edges over the mesh transport on 127.0.0.1, for the tests that need real links: a
// storage folder each (the transport keeps its identity and path table there), a TCP server
// on one side and a TCP client dialling it on the other, each bound to the other's destination
// as a rooted peer whose signed route the other counts as verified.
#pragma once

#include <memory>
#include <optional>

#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::testing {

// One node on the mesh: its store and keys, its transport, and (unless asked not to) the edge
// built over them. The transport outlives nothing it was given: the node owns all of it.
struct MeshNode {
  ScratchFolder dir;
  std::unique_ptr<Store> store;
  Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::optional<Edge> edge;

  MeshNode(Backend backend, std::uint8_t seed, bravindle::interfaces::InterfaceConfig section,
           bool with_edge = true) {
    store = open_store(backend);
    node = make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path();
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.rooting_directory = every_route_verified();
    config.announce_app_data = {seed};
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
    if (with_edge)
      edge.emplace(EdgeBuilder()
                       .transport(mesh)
                       .directory(store->directory)
                       .outbound_queue(store->queue)
                       .local_signer(node.signer)
                       .own_key_record(node.record)
                       .build());
  }
};

// A on a TCP server, B dialling it; each binds the other as a rooted peer.
struct MeshPair {
  std::unique_ptr<MeshNode> a;
  std::unique_ptr<MeshNode> b;
};

inline MeshPair rooted_tcp_pair(Backend backend_a, std::uint8_t seed_a, Backend backend_b,
                                std::uint8_t seed_b, bool with_edges = true) {
  MeshPair pair;
  pair.a = std::make_unique<MeshNode>(backend_a, seed_a, tcp_server(), with_edges);
  pair.b = std::make_unique<MeshNode>(
      backend_b, seed_b, tcp_client(pair.a->mesh->tcp_server_port(0).value_or(0)), with_edges);
  pair.a->mesh->bind_peer(pair.b->node.key_id,
                          {pair.b->mesh->destination(), transport::BindingTier::Rooted});
  pair.b->mesh->bind_peer(pair.a->node.key_id,
                          {pair.a->mesh->destination(), transport::BindingTier::Rooted});
  return pair;
}

}  // namespace fenra::edge::testing
