// The edge intake's verification of one envelope (size, parse, addressee, replay, canonical
// preimage, hybrid verification with the signer's keys from a memory directory) against the
// bare hybrid verification it rests on (BM_HybridVerify, hybrid_bench.cpp): the gap is the
// intake's own cost. The second pair measures a whole envelope, signed by the sender and
// verified by the receiver, against the bare hybrid sign and verify of the same signing bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/signed_edge_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace {

using namespace fenra;

// The sender's seeds are 3 and 4, the receiver's 9 and 10.
struct Setup : bench::SignedEdge {
  Setup() : SignedEdge(3, 9) {}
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
