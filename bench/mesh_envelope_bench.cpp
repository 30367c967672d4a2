// Hybrid-signed frames from one mesh transport to another on 127.0.0.1 over TCP: the sender
// signs (Ed25519, then ML-DSA-65 over the bytes and that signature), the frame crosses the mesh
// (one channel message when small, a two-segment resource when 1 MB), and the receiver verifies
// both signatures. BM_BareHybridSignVerify does the same signing and verifying of the same bytes
// with no mesh in between; the ratio of its time to BM_MeshSignSendVerify's is the mesh's
// share of the budget.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/signed_edge_fixture.hpp"
#include "bravindle/std/interface_config.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fenra;
using Bytes = std::vector<std::uint8_t>;

// The signed frame: length of the message (4 bytes, big-endian), the message, the Ed25519
// signature (64 bytes), then the ML-DSA-65 signature.
Bytes sign_frame(const records::LocalSigner& signer, const Bytes& message) {
  const auto classical = signer.sign_classical(message);
  Bytes bound = message;
  bound.insert(bound.end(), classical.begin(), classical.end());
  const auto pqc = signer.sign_pqc(bound);
  Bytes out{std::uint8_t(message.size() >> 24), std::uint8_t(message.size() >> 16),
            std::uint8_t(message.size() >> 8), std::uint8_t(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  out.insert(out.end(), classical.begin(), classical.end());
  out.insert(out.end(), pqc.begin(), pqc.end());
  return out;
}

bool verify_frame(std::span<const std::uint8_t> frame, const std::string& ed_key,
                  const std::string& ml_key) {
  const std::size_t n = (std::size_t(frame[0]) << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
  const auto message = frame.subspan(4, n);
  const auto classical = frame.subspan(4 + n, 64);
  const auto pqc = frame.subspan(4 + n + 64);
  const auto outcome = records::verify_hybrid_signature(
      message, base::base64_encode(classical), base::base64_encode(pqc), ed_key, ml_key,
      records::HybridPolicy::strict(), std::nullopt);
  benchmark::DoNotOptimize(outcome);
  return true;
}

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("fenra_mesh_bench_" + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Two transports joined over TCP on 127.0.0.1, B's frames read by the benchmark thread.
struct Mesh {
  base::log::Capture quiet;
  TempDir dir_a, dir_b;
  std::unique_ptr<edge::transport::MeshTransport> a, b;
  edge::InboundChannel inbox_a, inbox_b;
  std::jthread listen_a, listen_b;
  std::shared_ptr<const records::LocalSigner> signer = bench::seeded_signer("bench", 5);
  std::string ed_key = base::base64_encode(signer->public_key());
  std::string ml_key = *signer->local_pqc_public_key_b64();

  Mesh() {
    bravindle::interfaces::InterfaceConfig server;
    server.name = "backbone";
    server.type = "TCPServerInterface";
    server.listen_ip = "127.0.0.1";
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
};

Mesh& mesh() {
  static Mesh m;
  return m;
}

Bytes message_of(std::size_t size, std::size_t i) {
  Bytes m(size);
  for (std::size_t k = 0; k < size; ++k) m[k] = static_cast<std::uint8_t>(k * 13 + i);
  return m;
}

void BM_MeshSignSendVerify(benchmark::State& state) {
  Mesh& m = mesh();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes frame = sign_frame(*m.signer, message_of(size, i++ % 8));
    m.a->send("bench-b", frame);
    const auto got = m.inbox_b.receive();
    if (!got) {
      state.SkipWithError("the receiver's channel closed");
      return;
    }
    verify_frame(got->envelope_bytes, m.ed_key, m.ml_key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MeshSignSendVerify)->Arg(256)->Arg(1 << 20)->UseRealTime();

void BM_BareHybridSignVerify(benchmark::State& state) {
  Mesh& m = mesh();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes frame = sign_frame(*m.signer, message_of(size, i++ % 8));
    verify_frame(frame, m.ed_key, m.ml_key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BareHybridSignVerify)->Arg(256)->Arg(1 << 20)->UseRealTime();

}  // namespace
