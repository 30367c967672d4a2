// One signed envelope through the edge's whole inbound pipeline (dispatch_inbound: size, parse,
// addressee, replay, trust gate, hybrid verification with the signer's keys from a memory
// directory, then routing by message type) against the bare hybrid verification of the same
// envelope's signature over its signing preimage, in the same run. The dispatch benchmark also
// times the bare verification of the same envelopes right after its own loop and reports the
// ratio of its rate to the bare rate as `ratio_to_bare`: the share of the budget the pipeline
// leaves to the cryptography.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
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

std::shared_ptr<const records::LocalSigner> seeded_signer(const std::string& key_id,
                                                          std::uint8_t fill) {
  const fs::path dir =
      fs::temp_directory_path() / ("fenra-dispatch-bench-" + std::to_string(::getpid()));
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

// A receiving edge over a memory directory holding the sender's registered keys, and 64 opaque
// events the sender signed for it (distinct nonces; the replay window holds one pair, so each
// envelope comes round again only after the others have pushed its pair out).
struct Setup {
  std::shared_ptr<store::memory::MemoryDirectory> directory =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  std::optional<edge::Edge> receiver;
  std::shared_ptr<const records::LocalSigner> sender;
  std::vector<std::vector<std::uint8_t>> envelopes;
  // What the bare baseline verifies: each envelope's preimage, signatures and the sender's keys.
  std::vector<std::string> preimages;
  std::vector<std::pair<std::string, std::string>> signatures;
  std::string ed_key;
  std::string ml_key;
  const fs::path queue_file =
      fs::temp_directory_path() / ("fenra-dispatch-bench-" + std::to_string(::getpid()) + ".db");

  ~Setup() {
    receiver.reset();
    std::error_code ignored;
    fs::remove(queue_file, ignored);
  }

  Setup() {
    base::log::set_level(base::log::Level::kWarn);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    auto classical = std::make_shared<keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(seed, "sender"));
    engine::EngineServices services;
    services.directory = directory;
    services.local_signer = seeded_signer("sender", 5);
    services.classical_signer = classical;
    const std::string sender_id =
        engine::register_self_federation_key(services, [](const std::string&) {},
                                             {.identity_type = "node",
                                              .identity_ref = "ref:s",
                                              .valid_until = std::nullopt,
                                              .registration_envelope = std::nullopt,
                                              .roles = {}});
    sender = seeded_signer(sender_id, 5);
    ed_key = base::base64_encode(sender->public_key());
    ml_key = *sender->local_pqc_public_key_b64();
    edge::EdgeConfig config = edge::EdgeConfig::defaults();
    config.replay_capacity = 1;
    receiver.emplace(
        edge::EdgeBuilder()
            .transport(std::make_shared<Sink>())
            .config(config)
            .directory(directory)
            .outbound_queue(std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(
                store::sqlite::open("sqlite:///" + queue_file.string(), false)))
            .local_signer(seeded_signer("receiver", 11))
            .build());
    for (int i = 0; i < 64; ++i) {
      envelopes.push_back(edge::build_signed_envelope(
          {sender, nullptr},
          {"receiver", records::MessageType::OpaqueEvent,
           base::json::parse(R"({"kind":1,"payload":[1,2,3,4,5,6,7,8]})"), std::nullopt,
           std::nullopt},
          1 << 20));
      const records::EdgeEnvelope envelope = edge::reread_own_envelope(envelopes.back()).first;
      preimages.push_back(edge::envelope_signing_preimage(envelope));
      signatures.emplace_back(envelope.signature, envelope.signature_pqc.value_or(""));
    }
  }

  records::VerifyOutcome bare_verify(std::size_t i) const {
    const std::string& preimage = preimages[i];
    return records::verify_hybrid_signature(
        std::span(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()),
        signatures[i].first, signatures[i].second, ed_key, ml_key, records::HybridPolicy::strict(),
        std::nullopt);
  }

  std::string_view dispatch(std::size_t i) const {
    return edge::dispatch_inbound_classified(
        *receiver, edge::InboundDelivery{envelopes[i], "bench", std::nullopt, std::nullopt,
                                         base::Instant::now()});
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_EdgeDispatchInboundSignedEnvelope(benchmark::State& state) {
  Setup& s = setup();
  static std::size_t next = 0;  // across the framework's runs, so no envelope repeats early
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string_view outcome = s.dispatch(next++ % s.envelopes.size());
    if (outcome != "received") {
      const std::string why = "dispatch outcome " + std::string(outcome);
      state.SkipWithError(why.c_str());
      break;
    }
  }
  if (state.iterations() == 0) return;
  const double own_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The bare baseline over the same envelopes, as many of them, measured here so that the
  // ratio compares two figures of one run on one machine state.
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(state.iterations()); ++i) {
    benchmark::DoNotOptimize(s.bare_verify(static_cast<std::size_t>(i) % s.envelopes.size()));
  }
  const double bare_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["bare_verify_s"] =
      benchmark::Counter(bare_s / static_cast<double>(state.iterations()));
  // Bare seconds over this benchmark's own seconds for the same envelopes: its rate over the
  // bare rate.
  state.counters["ratio_to_bare"] = benchmark::Counter(bare_s / own_s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeDispatchInboundSignedEnvelope)->UseRealTime();

// The bare hybrid verification alone, for the table: the same envelopes, nothing of the edge.
void BM_BareHybridVerifyOfEnvelope(benchmark::State& state) {
  Setup& s = setup();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.bare_verify(i++ % s.envelopes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHybridVerifyOfEnvelope)->UseRealTime();

}  // namespace
