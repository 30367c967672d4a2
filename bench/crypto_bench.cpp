// Signature primitives: the floor under every admission. ML-DSA-65 verify against bare
// libsodium Ed25519 verify on the same machine is the ratio that later hybrid and admission
// benchmarks are read against.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fenra/crypto/mldsa65.hpp"

namespace {

// Times key generation, signing and verification one call per iteration, with keys and signatures
// that a benchmark only consumes prepared before its timed loop. Both schemes start from the same
// fixed 32-byte seed, so key material repeats from run to run. The seed bytes step by 7 from 1 to
// 218, so none wraps.
std::array<std::uint8_t, 32> fixed_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}

// Shared by signing and both verify benchmarks, so the two schemes are compared over an equal
// message length.
const std::vector<std::uint8_t> kMessage(256, 0x5a);

void BM_MlDsa65KeypairFromSeed(benchmark::State& state) {
  const auto seed = fixed_seed();
  for (auto _ : state) benchmark::DoNotOptimize(fenra::crypto::mldsa65_keypair_from_seed(seed));
}
BENCHMARK(BM_MlDsa65KeypairFromSeed);

void BM_MlDsa65Sign(benchmark::State& state) {
  const auto pair = fenra::crypto::mldsa65_keypair_from_seed(fixed_seed());
  for (auto _ : state)
    benchmark::DoNotOptimize(fenra::crypto::mldsa65_sign(pair.signing_key(), kMessage));
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto pair = fenra::crypto::mldsa65_keypair_from_seed(fixed_seed());
  // Signed once, outside the loop, so signing cost stays out of the verify figure.
  const auto sig = fenra::crypto::mldsa65_sign(pair.signing_key(), kMessage);
  for (auto _ : state)
    benchmark::DoNotOptimize(fenra::crypto::mldsa65_verify(pair.verifying_key(), kMessage, sig));
}
BENCHMARK(BM_MlDsa65Verify);

void BM_SodiumEd25519Verify(benchmark::State& state) {
  // A return of 1 means libsodium was already initialised, so only negative values count as
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const auto seed = fixed_seed();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  // The length output may be null because a detached Ed25519 signature fills exactly
  // crypto_sign_BYTES.
  crypto_sign_detached(sig.data(), nullptr, kMessage.data(), kMessage.size(), sk.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), kMessage.data(), kMessage.size(), pk.data()));
}
BENCHMARK(BM_SodiumEd25519Verify);

}  // namespace
