// Channel messages over a link between two mesh nodes in one process (each on its own event
// loop thread, joined by an in-memory frame pipe), against the bare cryptography of one
// message in the same run: the token open of its link packet plus the Ed25519 sign and verify
// of its proof. The gap is what framing, windows, pacing and the loops cost per message.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/token.hpp"
#include "bravindle/driver/tests/fixtures.hpp"

namespace {

using namespace bravindle;
using namespace bravindle::driver;
using namespace std::chrono_literals;

// Times batches of kMessages frames sent from node a to node b, and apart from that the
// cryptography of a single message. The link benchmark depends on its setup order: start both
// nodes, take their event streams, register and announce a destination on b, wait until a has a
// path, then connect. A step that times out ends the run with an error. Each pass sends one batch
// and waits for as many receive events on b. Both benchmarks count messages as items, so their
// per-item rates can be compared.
constexpr std::size_t kMessages = 200;

std::unique_ptr<ReticulumNode> node_at(const std::filesystem::path& dir, NodeInterface iface) {
  ReticulumConfig config;
  config.enable_transport = false;
  config.storage_path = dir.string();
  config.data_channel_capacity = 1024;
  ReticulumNodeBuilder builder;
  builder.config(config);
  builder.add_interface(std::move(iface));
  // value() presumes that the build succeeded; the move takes the node out of the result.
  return std::move(builder.build()).value();
}

// Polls both queues until an event of type E appears or the limit passes. Events of other types
// are consumed and lost, so waits must follow the order in which events arise. It returns at the
// first match and leaves later events queued, so one call accounts for exactly one event.
template <class E>
bool await(NodeEvents& events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto* rx : {&events.control, &events.data}) {
      while (auto e = rx->try_recv()) {
        if (std::holds_alternative<E>(*e)) return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

void BM_MeshChannelMessagesOverLink(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Declared before the nodes, so the directories and the pipe are destroyed after them.
  test::TempDir dir_a, dir_b;
  test::FramePipe pipe(256);
  auto a = node_at(dir_a.path(), pipe.end(0, "pipe to b"));
  auto b = node_at(dir_b.path(), pipe.end(1, "pipe to a"));
  a->start();
  b->start();
  auto ev_a = std::move(*a->take_events());
  auto ev_b = std::move(*b->take_events());
  const NodeIdentity owner = NodeIdentity::generate();
  const std::vector<std::string> aspects{"bench"};
  Destination d = Destination::create(owner.identity(), Direction::In, DestinationType::Single,
                                      "fenra", aspects)
                      .value();
  // The hash and the public key are copied out here because d is moved into b below.
  const DestinationHash dest = d.hash;
  std::array<std::uint8_t, 32> key{};
  std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(), key.begin());
  b->register_destination(std::move(d));
  b->announce(dest);
  if (!await<node_event::PathFound>(ev_a, 5s)) {
    state.SkipWithError("no path");
    return;
  }
  auto link = connect_link(a->driver(), dest, key);
  // If connecting fails, the short circuit skips the five-second wait for b's side.
  if (!link.ok() || !await<node_event::LinkEstablished>(ev_b, 5s)) {
    state.SkipWithError("no link");
    return;
  }
  std::this_thread::sleep_for(100ms);  // the initiator's side settles
  const std::vector<std::vector<std::uint8_t>> frames(kMessages,
                                                      std::vector<std::uint8_t>(size, 0x5a));
  for (auto _ : state) {
    const auto sent = send_on_link_stream(a->driver(), link.value().link_id, frames);
    if (sent.reason) {
      state.SkipWithError(sent.reason->c_str());
      return;
    }
    // One await per message sent. The 10 s limit applies to each message, not to the batch.
    for (std::size_t i = 0; i < kMessages; ++i) {
      if (!await<node_event::MessageReceived>(ev_b, 10s)) {
        state.SkipWithError("a message did not arrive");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMessages));
}
// The arguments are payload sizes in bytes. Real time is needed because much of the work runs on
// the nodes' own threads, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_MeshChannelMessagesOverLink)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareTokenOpenAndProofSignVerify(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, 64> link_key{};
  for (std::size_t i = 0; i < link_key.size(); ++i) link_key[i] = static_cast<std::uint8_t>(i);
  const std::array<std::uint8_t, 16> iv{};
  const std::vector<std::uint8_t> plain(size + 6, 0x5a);  // the message in its envelope
  // Leaves 64 bytes of room for what encryption adds: a 64-byte message gives 70 bytes of
  // plaintext and a 134-byte buffer. Trimming to n matters because token_decrypt is handed the
  // whole vector.
  std::vector<std::uint8_t> token(plain.size() + 64);
  const auto n = token_encrypt(link_key, iv, plain, token).value();
  token.resize(n);
  std::vector<std::uint8_t> opened(token.size());
  std::vector<std::uint8_t> seed(64, 0x33);
  const Identity signer = Identity::from_private_key(seed).value();
  // A fixed all-zero array stands in for the hash that a proof signs.
  const std::array<std::uint8_t, 32> packet_hash{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(token_decrypt(link_key, token, opened));
    const auto sig = signer.sign(packet_hash);
    benchmark::DoNotOptimize(signer.verify(packet_hash, *sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTokenOpenAndProofSignVerify)->Arg(64)->Arg(256);

}  // namespace
