// The C export surface against the bare primitives, in the same run: Ed25519 signing through
// fenra_verify_sign_ed25519 against libsodium's crypto_sign_detached on the same seed and
// message, and the hybrid exchange (initiate and respond, JSON on the wire) through the exports
// against the bare exchange. The ratio bare/export is the boundary's cost; the target is >= 0.9.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/kex.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/verify_ffi/fenra_verify.h"

namespace {

// Two pairs of benchmarks, each timing an operation once through the C exports and once through
// the primitives directly. The signing pair shares one seed and one message, and the exchange pair
// builds the same responder keys, so the two sides of a pair differ in the path taken and not in
// the input. Setup stays outside the timed loops, while the buffers the exports hand out are
// released inside them and count towards the export's time.
constexpr std::size_t kMessageBytes = 256;

// Byte i is i * 5 + 3, running from 3 to 158, so the cast never truncates and each call gives the
// same key.
std::array<std::uint8_t, 32> fixed_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return seed;
}

// A handle over a private data directory, holding the fixed seed as its device key.
struct DeviceHandle {
  std::filesystem::path dir;
  void* handle = nullptr;
  DeviceHandle() {
    // The process id keeps two benchmark processes running at once out of each other's directory.
    dir =
        std::filesystem::temp_directory_path() / ("fenra-ffi-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("FENRA_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("FENRA_KEY_PATH");
    // The environment is set before this call, so whatever initialisation reads from it already
    // points at the private directory.
    handle = fenra_verify_init();
    const auto seed = fixed_seed();
    fenra_verify_import_key(handle, seed.data(), seed.size());
    fenra::base::log::set_level(fenra::base::log::Level::kError);
  }
  ~DeviceHandle() {
    // The handle goes before its directory, so it never outlives the files under it. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    fenra_verify_destroy(handle);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SignEd25519_Export(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the handle is built once, on the first call.
  static DeviceHandle device;
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5a);
  for (auto _ : state) {
    std::uint8_t* sig = nullptr;
    std::size_t len = 0;
    if (fenra_verify_sign_ed25519(device.handle, message.data(), message.size(), &sig, &len) != 0) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
    // Each successful call hands over a new buffer, so it is freed per iteration.
    fenra_verify_free(sig);
  }
}
BENCHMARK(BM_SignEd25519_Export);

void BM_SignEd25519_BareSodium(benchmark::State& state) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto seed = fixed_seed();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5a);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    // The length output may be null because an Ed25519 signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignEd25519_BareSodium);

struct Responder {
  std::array<std::uint8_t, 32> x25519_private{};
  fenra::crypto::X25519PublicKey x25519_public{};
  fenra::crypto::MlKem768KeyPair mlkem;
  Responder() {
    // The private key is the bytes 1 to 32.
    for (std::size_t i = 0; i < 32; ++i) x25519_private[i] = static_cast<std::uint8_t>(i + 1);
    x25519_public = fenra::crypto::x25519_public_key(x25519_private);
    mlkem = fenra::crypto::mlkem768_keypair_from_seed(std::vector<std::uint8_t>(64, 9));
  }
};

void BM_HybridKex_Export(benchmark::State& state) {
  static const Responder r;
  for (auto _ : state) {
    std::uint8_t* init = nullptr;
    std::size_t init_len = 0;
    std::uint8_t* answer = nullptr;
    std::size_t answer_len = 0;
    // The || runs the respond call only after initiate succeeded, so init is set when it is read.
    // One iteration covers both roles.
    if (fenra_verify_kex_initiate_hybrid(r.x25519_public.data(), r.mlkem.encapsulation_key.data(),
                                         r.mlkem.encapsulation_key.size(), &init, &init_len) != 0 ||
        fenra_verify_kex_respond_hybrid_with_public(
            r.x25519_private.data(), r.mlkem.decapsulation_key_seed.bytes().data(),
            r.mlkem.decapsulation_key_seed.size(), r.mlkem.encapsulation_key.data(),
            r.mlkem.encapsulation_key.size(), init, init_len, &answer, &answer_len) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    fenra_verify_free(init);
    fenra_verify_free(answer);
  }
}
BENCHMARK(BM_HybridKex_Export);

// The bare exchange carries its message through the crate's own JSON codec, as two nodes do.
void BM_HybridKex_Bare(benchmark::State& state) {
  // A separate instance from the export benchmark's, but with equal keys, since the constructor
  // uses only fixed values.
  static const Responder r;
  for (auto _ : state) {
    const auto initiation = fenra::crypto::kex_initiate(r.x25519_public, r.mlkem.encapsulation_key);
    const std::string wire = fenra::crypto::encode_hybrid_handshake_json(initiation.message);
    const auto key = fenra::crypto::kex_respond_hybrid(
        r.x25519_private, r.mlkem.decapsulation_key_seed.bytes(), r.mlkem.encapsulation_key,
        fenra::crypto::decode_hybrid_handshake_json(wire));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HybridKex_Bare);

}  // namespace
