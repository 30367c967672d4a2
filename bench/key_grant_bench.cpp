// A version-2 key grant unwrap against the bare primitives it is made of, in one run: ML-KEM-768
// decapsulation, one X25519 agreement, HKDF-SHA256 over the grant's salt and AES-256-GCM open
// of the 48-byte sealed DEK (BM_KeyGrantUnwrapV2Bare), and the same with the recipient's own
// X25519 public key computed as the unwrap must (BM_KeyGrantUnwrapV2BareOwnPublic: the salt
// names that key). The grant's own cost is the gap between the unwrap and the second;
// BM_KeyGrantUnwrapV2Held against BM_KeyGrantUnwrapV2BareHeld is the same with a recipient
// prepared once.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/key_grant.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"

namespace {

using namespace fenra::crypto;

struct GrantFixture {
  X25519KeyPair x25519 = x25519_generate();
  MlKem768KeyPair ml_kem = mlkem768_generate();
  std::array<std::uint8_t, 32> dek{};
  KeyGrantWrapV2 wrap;
  GrantFixture() {
    dek.fill(0x42);
    wrap = wrap_dek_for_recipient_v2(x25519.public_key, ml_kem.encapsulation_key, dek);
  }
};

void BM_KeyGrantUnwrapV2(benchmark::State& state) {
  const GrantFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(unwrap_dek_v2(f.x25519.private_key.bytes(),
                                           f.ml_kem.decapsulation_key_seed.bytes(),
                                           f.ml_kem.encapsulation_key, f.wrap));
  }
}
BENCHMARK(BM_KeyGrantUnwrapV2);

// The recipient prepared once (X25519 public key, expanded decapsulation key), as a holder of
// many grants unwraps them.
void BM_KeyGrantUnwrapV2Held(benchmark::State& state) {
  const GrantFixture f;
  const GrantRecipientV2 recipient(f.x25519.private_key.bytes(),
                                   f.ml_kem.decapsulation_key_seed.bytes(),
                                   f.ml_kem.encapsulation_key);
  for (auto _ : state) benchmark::DoNotOptimize(recipient.unwrap(f.wrap));
}
BENCHMARK(BM_KeyGrantUnwrapV2Held);

// The same four primitives on the same inputs, without the grant around them.
template <bool kOwnPublic, bool kHeldKem = false>
void bare_unwrap(benchmark::State& state) {
  const GrantFixture f;
  const MlKem768DecapsulationKey held(f.ml_kem.decapsulation_key_seed.bytes());
  std::vector<std::uint8_t> salt;
  salt.insert(salt.end(), f.wrap.ephemeral_x25519_public_key.begin(),
              f.wrap.ephemeral_x25519_public_key.end());
  salt.insert(salt.end(), f.x25519.public_key.begin(), f.x25519.public_key.end());
  salt.insert(salt.end(), f.wrap.ml_kem_ciphertext.begin(), f.wrap.ml_kem_ciphertext.end());
  salt.insert(salt.end(), f.ml_kem.encapsulation_key.begin(), f.ml_kem.encapsulation_key.end());
  const std::array<std::uint8_t, 17> info = {'d', 'h', 'k', 's', '-', 'k', 'e', 'y', '-',
                                             'g', 'r', 'a', 'n', 't', '/', 'v', '2'};
  for (auto _ : state) {
    if constexpr (kOwnPublic)
      benchmark::DoNotOptimize(x25519_public_key(f.x25519.private_key.bytes()));
    const MlKem768SharedSecret kem =
        kHeldKem ? held.decapsulate(f.wrap.ml_kem_ciphertext)
                 : mlkem768_decapsulate(f.ml_kem.decapsulation_key_seed.bytes(),
                                        f.wrap.ml_kem_ciphertext);
    const X25519SharedSecret dh =
        x25519(f.x25519.private_key.bytes(), f.wrap.ephemeral_x25519_public_key);
    std::array<std::uint8_t, 64> ikm;
    std::copy(dh.bytes().begin(), dh.bytes().end(), ikm.begin());
    std::copy(kem.bytes().begin(), kem.bytes().end(), ikm.begin() + 32);
    const std::vector<std::uint8_t> kek = hkdf_sha256(ikm, salt, info, 32);
    benchmark::DoNotOptimize(aes256_gcm_open(std::span<const std::uint8_t>(kek).first<32>(),
                                             f.wrap.nonce, f.wrap.ciphertext));
  }
}
void BM_KeyGrantUnwrapV2Bare(benchmark::State& state) { bare_unwrap<false>(state); }
BENCHMARK(BM_KeyGrantUnwrapV2Bare);

void BM_KeyGrantUnwrapV2BareOwnPublic(benchmark::State& state) { bare_unwrap<true>(state); }
BENCHMARK(BM_KeyGrantUnwrapV2BareOwnPublic);

// Decapsulation with the key expanded once: the bare counterpart of BM_KeyGrantUnwrapV2Held.
void BM_KeyGrantUnwrapV2BareHeld(benchmark::State& state) { bare_unwrap<false, true>(state); }
BENCHMARK(BM_KeyGrantUnwrapV2BareHeld);

}  // namespace
