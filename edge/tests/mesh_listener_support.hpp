// A mesh transport under test with its listener running: the transport is built from the
// configuration given (its storage folder is the fixture's own), `listen` runs on a thread of
// its own and a collector keeps every frame handed on, in arrival order. The destructor stops
// the listener and joins both threads before the transport goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::edge::testing {

// The announce signer of a federation key made from one seed byte; sets `key_id` to its id.
inline std::shared_ptr<const transport::AnnounceSigner> announce_signer_for(std::uint8_t seed,
                                                                            std::string& key_id) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  auto classical = std::make_shared<const keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(bytes, "node"));
  const auto pub = classical->public_key();
  key_id = records::format_key_id("node", std::span<const std::uint8_t, 32>(pub.data(), 32));
  return std::make_shared<const transport::AnnounceSigner>(
      transport::announce_signer_of({key_id, classical, nullptr}));
}

struct ListeningMesh {
  ScratchFolder dir;
  std::unique_ptr<transport::MeshTransport> transport;
  InboundChannel channel;
  std::jthread listener;
  std::thread collector;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<InboundFrame> frames;

  explicit ListeningMesh(transport::MeshTransportConfig config) {
    config.storage_dir = dir.path();
    transport = std::make_unique<transport::MeshTransport>(std::move(config));
    // The sender exists before the collector waits: a channel with no sender reads as closed.
    listener = std::jthread([this, sender = channel.sender()](std::stop_token stop) {
      transport->listen(sender, stop);
    });
    collector = std::thread([this] {
      while (auto frame = channel.receive()) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(*frame));
        arrived.notify_all();
      }
    });
  }
  ~ListeningMesh() {
    listener.request_stop();
    if (listener.joinable()) listener.join();
    collector.join();
  }
  ListeningMesh(const ListeningMesh&) = delete;
  ListeningMesh& operator=(const ListeningMesh&) = delete;

  // The frame at `index` once that many have arrived, or none after `limit`.
  std::optional<InboundFrame> await_frame(
      std::size_t index = 0, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, limit, [&] { return frames.size() > index; })) return std::nullopt;
    return frames[index];
  }
};

}  // namespace fenra::edge::testing
