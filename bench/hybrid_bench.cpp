// Hybrid signing and verification of the record path against the bare primitives they are made
// of, in one run: the wrapper's cost is the gap between BM_HybridVerify and the sum of
// BM_SodiumEd25519Verify and BM_MlDsa65Verify (crypto_bench.cpp).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fenra/base/encoding.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/local_signer.hpp"

namespace {

namespace fs = std::filesystem;

// A node identity from two fixed seed files in a scratch directory, removed once loaded.
std::shared_ptr<const fenra::records::LocalSigner> bench_signer() {
  const fs::path dir = fs::temp_directory_path() / ("fenra-hybrid-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write_seed = [&](const char* name, std::uint8_t fill) {
    std::ofstream out(dir / name, std::ios::binary);
    const std::array<char, 32> seed = [fill] {
      std::array<char, 32> s{};
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(fill + i);
      return s;
    }();
    out.write(seed.data(), seed.size());
  };
  write_seed("ed25519.seed", 1);
  write_seed("ml_dsa_65.seed", 101);
  auto signer = fenra::records::LocalSigner::load("bench-node", dir / "ed25519.seed",
                                                  std::string("bench-node-pqc"),
                                                  dir / "ml_dsa_65.seed");
  fs::remove_all(dir);
  return signer;
}

const std::vector<std::uint8_t> kMessage(256, 0x5a);

void BM_HybridSign(benchmark::State& state) {
  const auto signer = bench_signer();
  for (auto _ : state) benchmark::DoNotOptimize(signer->sign_hybrid(kMessage));
}
BENCHMARK(BM_HybridSign);

void BM_HybridVerify(benchmark::State& state) {
  const auto signer = bench_signer();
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
