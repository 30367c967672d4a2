#pragma once

// The signing side the edge and mesh benchmarks share: hybrid signers from fixed seeds, and a
// receiving edge over a memory directory that holds a sender's registered keys, with opaque
// events that sender signed for it.

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"

namespace fenra::bench {

// A path under the temporary directory that no other fixture of this process uses: one
// benchmark binary holds several fixtures at once, each alive until the process exits.
inline std::filesystem::path private_temp_path(const std::string& stem) {
  static std::atomic<unsigned> next{0};
  return std::filesystem::temp_directory_path() /
         ("fenra-bench-" + stem + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(next.fetch_add(1)));
}

// The hybrid signer `key_id` (its ML-DSA-65 key `key_id` + "-pqc") whose Ed25519 seed is 32
// bytes of `fill` and whose ML-DSA-65 seed 32 bytes of `fill + 1`: the same keys in every run.
// The seed files exist only while the signer loads them.
inline std::shared_ptr<const records::LocalSigner> seeded_signer(const std::string& key_id,
                                                                 std::uint8_t fill) {
  const std::filesystem::path dir = private_temp_path("seeds");
  std::filesystem::create_directories(dir);
  for (const auto& [name, byte] :
       {std::pair{"ed.seed", fill}, std::pair{"pq.seed", std::uint8_t(fill + 1)}}) {
    std::array<char, 32> seed{};
    seed.fill(static_cast<char>(byte));
    std::ofstream(dir / name, std::ios::binary).write(seed.data(), seed.size());
  }
  auto signer =
      records::LocalSigner::load(key_id, dir / "ed.seed", key_id + "-pqc", dir / "pq.seed");
  std::filesystem::remove_all(dir);
  return signer;
}

// The receiver's transport: sends go nowhere and nothing arrives; the benchmarks hand the edge
// its deliveries themselves.
class SinkTransport final : public edge::EdgeTransport {
 public:
  std::string transport_id() const override { return "bench"; }
  void listen(edge::InboundSender, std::stop_token) override {}
  edge::SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
};

// A receiving edge, "receiver", over a memory directory holding the registered keys of a
// sender, and 64 opaque events the sender signed for it (distinct nonces; the replay window
// holds one pair, so each envelope comes round again only after the others have pushed its
// pair out). The sender's seeds start at `sender_fill`, the receiver's at `receiver_fill`. The
// edge's outbound queue is a SQLite file of the fixture's own, removed with it.
struct SignedEdge {
  std::shared_ptr<store::memory::MemoryDirectory> directory =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  const std::filesystem::path queue_file = private_temp_path("edge-queue");
  std::optional<edge::Edge> receiver;
  std::shared_ptr<const records::LocalSigner> sender;
  std::vector<std::vector<std::uint8_t>> envelopes;

  SignedEdge(std::uint8_t sender_fill, std::uint8_t receiver_fill) {
    base::log::set_level(base::log::Level::kWarn);
    // The sender's record, minted under its derived key id.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(sender_fill);
    engine::EngineServices services;
    services.directory = directory;
    services.local_signer = seeded_signer("sender", sender_fill);
    services.classical_signer = std::make_shared<keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(seed, "sender"));
    const std::string sender_id =
        engine::register_self_federation_key(services, [](const std::string&) {},
                                             {.identity_type = "node",
                                              .identity_ref = "ref:s",
                                              .valid_until = std::nullopt,
                                              .registration_envelope = std::nullopt,
                                              .roles = {}});
    sender = seeded_signer(sender_id, sender_fill);
    edge::EdgeConfig config = edge::EdgeConfig::defaults();
    config.replay_capacity = 1;
    receiver.emplace(
        edge::EdgeBuilder()
            .transport(std::make_shared<SinkTransport>())
            .config(config)
            .directory(directory)
            .outbound_queue(std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(
                store::sqlite::open("sqlite:///" + queue_file.string(), false)))
            .local_signer(seeded_signer("receiver", receiver_fill))
            .build());
    for (int i = 0; i < 64; ++i) {
      envelopes.push_back(edge::build_signed_envelope(
          {sender, nullptr},
          {"receiver", records::MessageType::OpaqueEvent,
           base::json::parse(R"({"kind":1,"payload":[1,2,3,4,5,6,7,8]})"), std::nullopt,
           std::nullopt, std::nullopt},
          1 << 20));
    }
  }

  ~SignedEdge() {
    receiver.reset();  // closes the queue's connections before its files go
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(queue_file.string() + suffix, ignored);
  }

  SignedEdge(const SignedEdge&) = delete;
  SignedEdge& operator=(const SignedEdge&) = delete;
};

}  // namespace fenra::bench
