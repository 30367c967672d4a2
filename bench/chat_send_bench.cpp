// The bare cryptography of one chat message send, for the node's chat load test
// (bench/chat_load.py): the body sealed with AES-256-GCM under a room key with a fresh nonce and
// the blob's associated data, and the hybrid signature (Ed25519, then ML-DSA-65) over the same
// body. The argument is the body's length; the load test sends bodies of the same lengths
// (chat_load.py body(): a short tag, then "m"), so its sends per second read against these.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace {

// A body of `length` bytes: "m" repeated (the cost of both steps depends on the length only).
std::vector<std::uint8_t> body(std::int64_t length) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(length), 'm');
}

// As long as a chat blob's associated data: a label, the author's key id, a millisecond instant
// and the content field.
const std::string kAad = "fenra-blob-aad-v1|owner-0123456789abcdef|2027-03-01T12:00:00.000Z|body";

// An owner identity from fixed seeds, both halves in memory, as the author of a chat row.
std::shared_ptr<const fenra::records::LocalSigner> author() {
  std::array<std::uint8_t, 32> ed{};
  std::array<std::uint8_t, 32> pq{};
  ed.fill(11);
  pq.fill(12);
  auto classical = std::make_shared<fenra::keyring::Ed25519SoftwareSigner>(
      fenra::keyring::Ed25519SoftwareSigner::new_with_seed(ed, "owner"));
  auto pqc = std::make_shared<fenra::keyring::MlDsa65SoftwareSigner>(
      fenra::keyring::MlDsa65SoftwareSigner::from_bytes(pq, "owner-pqc"));
  return fenra::records::LocalSigner::from_hardware("owner", "owner-pqc", classical, pqc);
}

std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& key,
                               const std::vector<std::uint8_t>& plaintext) {
  std::array<std::uint8_t, fenra::crypto::kAes256GcmNonceBytes> nonce{};
  fenra::crypto::fill_random(nonce);
  const std::span<const std::uint8_t> aad(reinterpret_cast<const std::uint8_t*>(kAad.data()),
                                          kAad.size());
  return fenra::crypto::aes256_gcm_seal_with_aad(key, nonce, aad, plaintext);
}

void BM_ChatBodySeal(benchmark::State& state) {
  const std::vector<std::uint8_t> text = body(state.range(0));
  std::array<std::uint8_t, 32> key{};
  fenra::crypto::fill_random(key);
  for (auto _ : state) benchmark::DoNotOptimize(seal(key, text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatBodySeal)->Arg(80)->Arg(4096);

void BM_ChatBodyHybridSign(benchmark::State& state) {
  const std::vector<std::uint8_t> text = body(state.range(0));
  const auto signer = author();
  for (auto _ : state) benchmark::DoNotOptimize(signer->sign_hybrid(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatBodyHybridSign)->Arg(80)->Arg(4096);

void BM_ChatBodySealAndSign(benchmark::State& state) {
  const std::vector<std::uint8_t> text = body(state.range(0));
  const auto signer = author();
  std::array<std::uint8_t, 32> key{};
  fenra::crypto::fill_random(key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal(key, text));
    benchmark::DoNotOptimize(signer->sign_hybrid(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatBodySealAndSign)->Arg(80)->Arg(4096);

}  // namespace
