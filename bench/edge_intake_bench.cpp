// The edge intake's verification of one envelope (size, parse, addressee, replay, canonical
// preimage, hybrid verification with the signer's keys from a memory directory) against the
// bare hybrid verification it rests on (BM_HybridVerify, hybrid_bench.cpp): the gap is the
// intake's own cost. The second pair measures a whole envelope, signed by the sender and
// verified by the receiver, against the bare hybrid sign and verify of the same signing bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fenra;

std::shared_ptr<const records::LocalSigner> load_signer(const std::string& key_id,
                                                        std::uint8_t fill) {
  const fs::path dir =
      fs::temp_directory_path() / ("fenra-intake-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [name, byte] :
       {std::pair{"ed.seed", fill}, std::pair{"pq.seed", std::uint8_t(fill + 1)}}) {
    std::array<char, 32> seed{};
    seed.fill(static_cast<char>(byte));
    std::ofstream(dir / name, std::ios::binary).write(seed.data(), seed.size());
  }
  auto signer =
      records::LocalSigner::load(key_id, dir / "ed.seed", key_id + "-pqc", dir / "pq.seed");
  fs::remove_all(dir);
  return signer;
}

class Sink final : public edge::EdgeTransport {
 public:
  std::string transport_id() const override { return "bench"; }
  void listen(edge::InboundSender, std::stop_token) override {}
  edge::SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
};

struct Setup {
  std::shared_ptr<store::memory::MemoryDirectory> directory =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  std::optional<edge::Edge> receiver;
  std::shared_ptr<const records::LocalSigner> sender;
  std::vector<std::vector<std::uint8_t>> envelopes;
  const fs::path queue_file =
      fs::temp_directory_path() / ("fenra-intake-bench-" + std::to_string(::getpid()) + ".db");

  ~Setup() {
    receiver.reset();
    std::error_code ignored;
    fs::remove(queue_file, ignored);
  }

  Setup() {
    base::log::set_level(base::log::Level::kWarn);
    // The sender's record, minted under its derived key id.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    auto classical = std::make_shared<keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(seed, "sender"));
    engine::EngineServices services;
    services.directory = directory;
    services.local_signer = load_signer("sender", 3);
    services.classical_signer = classical;
    const std::string sender_id = engine::register_self_federation_key(
        services, [](const std::string&) {}, {.identity_type = "node", .identity_ref = "ref:s"});
    sender = load_signer(sender_id, 3);
    const auto local = load_signer("receiver", 9);
    edge::EdgeConfig config = edge::EdgeConfig::defaults();
    config.replay_capacity = 1;  // each envelope is replayed only after the others
    receiver.emplace(
        edge::EdgeBuilder()
            .transport(std::make_shared<Sink>())
            .config(config)
            .directory(directory)
            .outbound_queue(std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(
                store::sqlite::open("sqlite:///" + queue_file.string(), false)))
            .local_signer(local)
            .build());
    for (int i = 0; i < 64; ++i) {
      envelopes.push_back(edge::build_signed_envelope(
          {sender, nullptr},
          {"receiver", records::MessageType::OpaqueEvent,
           base::json::parse(R"({"kind":1,"payload":[1,2,3,4,5,6,7,8]})"), std::nullopt,
           std::nullopt},
          1 << 20));
    }
  }
};

void BM_EdgeIntakeVerify(benchmark::State& state) {
  static Setup setup;
  static std::size_t i = 0;  // across the runs the framework makes, so no envelope repeats early
  for (auto _ : state) {
    edge::InboundDelivery delivery{setup.envelopes[i++ % setup.envelopes.size()], "bench",
                                   std::nullopt, std::nullopt, base::Instant::now()};
    benchmark::DoNotOptimize(edge::verify_delivery(*setup.receiver, delivery));
  }
}
BENCHMARK(BM_EdgeIntakeVerify);

// The 64 envelopes of the setup as their sender had them before signing, and their signing
// bytes: both benchmarks below sign exactly these bytes, in the same order (ML-DSA-65 signing
// time depends on the message, so the two must sign the same ones).
struct Unsigned {
  std::vector<records::EdgeEnvelope> envelopes;
  std::vector<std::string> preimages;
  explicit Unsigned(const Setup& setup) {
    for (const auto& bytes : setup.envelopes) {
      records::EdgeEnvelope envelope = edge::reread_own_envelope(bytes).first;
      envelope.signature.clear();
      envelope.signature_pqc.reset();
      preimages.push_back(edge::envelope_signing_preimage(envelope));
      envelopes.push_back(std::move(envelope));
    }
  }
};

// One envelope through the edge: hybrid-signed and encoded by the sender, then verified by the
// receiver's intake with the sender's keys from the directory.
void BM_EdgeEnvelopeSignAndVerify(benchmark::State& state) {
  static Setup setup;
  static const Unsigned input(setup);
  static std::size_t i = 0;  // across runs, so no envelope repeats back to back
  for (auto _ : state) {
    const records::EdgeEnvelope& envelope = input.envelopes[i++ % input.envelopes.size()];
    const std::string wire = codecs::write_edge_envelope(edge::sign_envelope(envelope, *setup.sender));
    edge::InboundDelivery delivery{std::vector<std::uint8_t>(wire.begin(), wire.end()), "bench",
                                   std::nullopt, std::nullopt, base::Instant::now()};
    benchmark::DoNotOptimize(edge::verify_delivery(*setup.receiver, delivery));
  }
}
BENCHMARK(BM_EdgeEnvelopeSignAndVerify);

// The physical limit of the one above: the bare hybrid sign (Ed25519, then ML-DSA-65 over the
// bytes and that signature) and verify of the same signing bytes, with nothing of the edge.
// Throughput ratio: the time of this one over the time of BM_EdgeEnvelopeSignAndVerify.
void BM_BareHybridSignAndVerifySameBytes(benchmark::State& state) {
  static Setup setup;
  static const Unsigned input(setup);
  const std::string ed_key = base::base64_encode(setup.sender->public_key());
  const std::string ml_key = *setup.sender->local_pqc_public_key_b64();
  static std::size_t i = 0;
  for (auto _ : state) {
    const std::string& preimage = input.preimages[i++ % input.preimages.size()];
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size());
    const crypto::Ed25519Signature classical = setup.sender->sign_classical(bytes);
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    const std::string pqc = base::base64_encode(setup.sender->sign_pqc(bound));
    benchmark::DoNotOptimize(records::verify_hybrid_signature(
        bytes, base::base64_encode(classical), pqc, ed_key, ml_key,
        records::HybridPolicy::strict(), std::nullopt));
  }
}
BENCHMARK(BM_BareHybridSignAndVerifySameBytes);

}  // namespace
