/*
 * Builds both transports in the constructor, in an order that matters: A must be listening before
 * B's config can name its port, and both must exist before either can be bound to the other. Two
 * threads then move received frames into the inboxes until destruction stops them.
 */
#pragma once

// Two mesh transports joined over TCP on 127.0.0.1, each bound to the other as a rooted peer:
// A ("bench-a") listens, B ("bench-b") dials it. Frames each one receives land in its inbox,
// which the benchmark thread reads. The mesh benchmarks share it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "bravindle/std/interface_config.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::bench {

struct MeshPair {
  struct TempDir {
    TempDir() {
      std::random_device rd;
      path = std::filesystem::temp_directory_path() / ("fenra_mesh_bench_" + std::to_string(rd()));
    }
    ~TempDir() {
      // The error_code overload reports failure through ec; an exception leaving a destructor
      // would end the process.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };

  base::log::Capture quiet;
  // Members are destroyed in reverse order: the jthreads stop and join first, then the inboxes and
  // transports go, and only then are the storage folders deleted.
  TempDir dir_a, dir_b;
  std::unique_ptr<edge::transport::MeshTransport> a, b;
  edge::InboundChannel inbox_a, inbox_b;
  std::jthread listen_a, listen_b;

  MeshPair() {
    bravindle::interfaces::InterfaceConfig server;
    server.name = "backbone";
    server.type = "TCPServerInterface";
    server.listen_ip = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is read back from A below for B to dial.
    server.listen_port = 0;
    edge::transport::MeshTransportConfig ca;
    ca.storage_dir = dir_a.path;
    ca.interfaces.push_back(server);
    ca.federation_key_id = "bench-a";
    ca.announce_app_data = {1};
    a = std::make_unique<edge::transport::MeshTransport>(std::move(ca));
    bravindle::interfaces::InterfaceConfig client;
    client.name = "uplink";
    client.type = "TCPClientInterface";
    client.target_host = "127.0.0.1";
    client.target_port = a->tcp_server_port(0).value_or(0);
    edge::transport::MeshTransportConfig cb;
    cb.storage_dir = dir_b.path;
    cb.interfaces.push_back(client);
    cb.federation_key_id = "bench-b";
    cb.announce_app_data = {2};
    b = std::make_unique<edge::transport::MeshTransport>(std::move(cb));
    a->bind_peer("bench-b", {b->destination(), edge::transport::BindingTier::Rooted});
    b->bind_peer("bench-a", {a->destination(), edge::transport::BindingTier::Rooted});
    listen_a = std::jthread([this, s = inbox_a.sender()](std::stop_token t) { a->listen(s, t); });
    listen_b = std::jthread([this, s = inbox_b.sender()](std::stop_token t) { b->listen(s, t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a->announce();
    b->announce();
  }

  // The listener threads capture this, so the object must stay at one address; deleting the copies
  // also suppresses the implicit moves.
  MeshPair(const MeshPair&) = delete;
  MeshPair& operator=(const MeshPair&) = delete;
};

}  // namespace fenra::bench
