// Hybrid signing and verification of the record path against the bare primitives they are made
// of, in one run: the wrapper's cost is the gap between BM_HybridVerify and the sum of
// BM_SodiumEd25519Verify and BM_MlDsa65Verify (crypto_bench.cpp).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "signed_edge_fixture.hpp"

namespace {

const std::vector<std::uint8_t> kMessage(256, 0x5a);

void BM_HybridSign(benchmark::State& state) {
  const auto signer = fenra::bench::seeded_signer("bench-node", 1);
  for (auto _ : state) benchmark::DoNotOptimize(signer->sign_hybrid(kMessage));
}
BENCHMARK(BM_HybridSign);

void BM_HybridVerify(benchmark::State& state) {
  const auto signer = fenra::bench::seeded_signer("bench-node", 1);
  const auto sig = signer->sign_hybrid(kMessage);
  const std::string ed_sig = fenra::base::base64_encode(sig.classical.signature);
  const std::string ml_sig = fenra::base::base64_encode(sig.pqc.signature);
  const std::string ed_key = fenra::base::base64_encode(sig.classical.public_key);
  const std::string ml_key = fenra::base::base64_encode(sig.pqc.public_key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fenra::records::verify_hybrid_signature(
        kMessage, ed_sig, ml_sig, ed_key, ml_key, fenra::records::HybridPolicy::strict(),
        std::nullopt));
  }
}
BENCHMARK(BM_HybridVerify);

}  // namespace
