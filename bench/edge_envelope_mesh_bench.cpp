// Edge envelopes from one node to another over the mesh on 127.0.0.1 (TCP): the sender's edge
// builds and hybrid-signs an opaque event envelope, the mesh carries its bytes (one channel
// message when small, a resource when about 1 MB), and the receiving edge's intake verifies it
// against the sender's keys from its directory. BM_BareEnvelopeSignVerify signs (Ed25519, then
// ML-DSA-65 over the bytes and that signature) and verifies the same envelopes' signing bytes
// with neither edge nor mesh in between. Throughput ratio: its time over
// BM_EdgeEnvelopeOverMesh's, per size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/mesh_pair_fixture.hpp"
#include "bench/signed_edge_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace {

using namespace fenra;
using Clock = std::chrono::steady_clock;

// An opaque event body whose text is about `bytes` long: a compact integer array payload,
// members in byte order of their names as the envelope's body form wants.
std::string body_of_about(std::size_t bytes) {
  std::string text = R"({"kind":1,"payload":[)";
  while (text.size() + 3 < bytes) text += "7,";
  text += "7]}";
  return text;
}

edge::EnvelopeBuild build_of(std::size_t bytes) {
  edge::EnvelopeBuild build;
  build.destination_key_id = "receiver";
  build.message_type = records::MessageType::OpaqueEvent;
  build.body_text = body_of_about(bytes);
  return build;
}

constexpr std::uint64_t kMaxBody = 8u << 20;

// The sender's keys and the receiving edge (seeds 11 and 17), and the mesh between them.
struct Setup {
  bench::SignedEdge edges{11, 17};
  bench::MeshPair mesh;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_EdgeEnvelopeOverMesh(benchmark::State& state) {
  Setup& s = setup();
  const edge::EnvelopeBuild build = build_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  // Where an envelope's time goes, in microseconds per envelope: building and signing, the
  // send (it returns once the peer has confirmed the frame), the wait for the receiver's inbox,
  // and the intake's verification.
  double build_us = 0, send_us = 0, receive_us = 0, verify_us = 0;
  const auto since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    auto at = Clock::now();
    const std::vector<std::uint8_t> wire =
        edge::build_signed_envelope({s.edges.sender, nullptr}, build, kMaxBody);
    build_us += since(at);
    at = Clock::now();
    s.mesh.a->send("bench-b", wire);
    send_us += since(at);
    at = Clock::now();
    auto frame = s.mesh.inbox_b.receive();
    receive_us += since(at);
    if (!frame) {
      state.SkipWithError("the receiver's channel closed");
      return;
    }
    bytes += frame->envelope_bytes.size();
    const auto delivery = edge::InboundDelivery::from_frame(std::move(*frame), base::Instant::now());
    at = Clock::now();
    benchmark::DoNotOptimize(edge::verify_delivery(*s.edges.receiver, delivery));
    verify_us += since(at);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["build_us"] = build_us / n;
  state.counters["send_us"] = send_us / n;
  state.counters["receive_us"] = receive_us / n;
  state.counters["verify_us"] = verify_us / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EdgeEnvelopeOverMesh)->Arg(256)->Arg(1 << 20)->UseRealTime();

// Envelopes of the size, built as above, and their signing bytes: the bare side signs and
// verifies these. ML-DSA-65 signing repeats its rejection loop a number of times that depends on
// the message (about five on average, widely spread), so the bare side takes many envelopes of
// the same making, as the mesh side signs a fresh one each time: with a handful, its mean swung
// by a third from run to run. Up to 256 of them, at most 64 MB of preimages in all.
std::vector<std::string> preimages_of(const Setup& s, std::size_t bytes) {
  const std::size_t count = std::clamp<std::size_t>((64u << 20) / std::max<std::size_t>(bytes, 1),
                                                    8, 256);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    records::EdgeEnvelope envelope =
        edge::reread_own_envelope(
            edge::build_signed_envelope({s.edges.sender, nullptr}, build_of(bytes), kMaxBody))
            .first;
    envelope.signature.clear();
    envelope.signature_pqc.reset();
    out.push_back(edge::envelope_signing_preimage(envelope));
  }
  return out;
}

void BM_BareEnvelopeSignVerify(benchmark::State& state) {
  Setup& s = setup();
  const std::vector<std::string> preimages =
      preimages_of(s, static_cast<std::size_t>(state.range(0)));
  const records::LocalSigner& signer = *s.edges.sender;
  const std::string ed_key = base::base64_encode(signer.public_key());
  const std::string ml_key = *signer.local_pqc_public_key_b64();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& preimage = preimages[i++ % preimages.size()];
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size());
    const crypto::Ed25519Signature classical = signer.sign_classical(bytes);
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    const std::string pqc = base::base64_encode(signer.sign_pqc(bound));
    benchmark::DoNotOptimize(records::verify_hybrid_signature(
        bytes, base::base64_encode(classical), pqc, ed_key, ml_key,
        records::HybridPolicy::strict(), std::nullopt));
  }
}
BENCHMARK(BM_BareEnvelopeSignVerify)->Arg(256)->Arg(1 << 20)->UseRealTime();

}  // namespace
