// Hybrid-signed frames from one mesh transport to another on 127.0.0.1 over TCP: the sender
// signs (Ed25519, then ML-DSA-65 over the bytes and that signature), the frame crosses the mesh
// (one channel message when small, a two-segment resource when 1 MB), and the receiver verifies
// both signatures. BM_BareHybridSignVerify does the same signing and verifying of the same bytes
// with no mesh in between; the ratio of its time to BM_MeshSignSendVerify's is the mesh's
// share of the budget.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/mesh_pair_fixture.hpp"
#include "bench/signed_edge_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"

namespace {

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

// The pair of transports, and the signer whose frames cross it.
struct Mesh : bench::MeshPair {
  std::shared_ptr<const records::LocalSigner> signer = bench::seeded_signer("bench", 5);
  std::string ed_key = base::base64_encode(signer->public_key());
  std::string ml_key = *signer->local_pqc_public_key_b64();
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
