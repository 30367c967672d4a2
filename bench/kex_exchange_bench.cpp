// The bare hybrid exchange as the Engine's key-exchange methods run it, with no text form: the
// initiator's X25519 agreement, ML-KEM-768 encapsulation and HKDF, then the responder's
// agreement, decapsulation from the 64-byte seed and HKDF. bench/kex_ratio.py sets the Engine's
// base64 methods against it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fenra/crypto/kex.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"

namespace {

struct Recipient {
  fenra::crypto::X25519PrivateKey x25519_private;
  fenra::crypto::X25519PublicKey x25519_public{};
  fenra::crypto::MlKem768KeyPair mlkem;
  Recipient() {
    for (std::size_t i = 0; i < 32; ++i) x25519_private.data()[i] = static_cast<std::uint8_t>(i + 1);
    x25519_public = fenra::crypto::x25519_public_key(x25519_private.bytes());
    mlkem = fenra::crypto::mlkem768_keypair_from_seed(std::vector<std::uint8_t>(64, 9));
  }
};

void BM_BareHybridKexInitiateRespond(benchmark::State& state) {
  static const Recipient r;
  for (auto _ : state) {
    const fenra::crypto::HybridKexInitiation init =
        fenra::crypto::kex_initiate(r.x25519_public, r.mlkem.encapsulation_key);
    const fenra::crypto::SessionKey key = fenra::crypto::kex_respond_hybrid(
        r.x25519_private.bytes(), r.mlkem.decapsulation_key_seed.bytes(),
        r.mlkem.encapsulation_key, init.message);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BareHybridKexInitiateRespond);

}  // namespace
