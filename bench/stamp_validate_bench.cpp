// A propagation node's admission of a stamped message (PropagationStore::validate_and_store at a
// non-zero cost) against the bare work it cannot avoid: the message's SHA-256 (its transient
// id), the 1000 blocks of 256 bytes derived from it with HKDF-SHA256 (RFC 5869: extract, then
// eight expand steps), hashed with the stamp. The bare form is HMAC written directly over the
// cipher library's SHA-256 contexts, the key's inner and outer pads absorbed once per key. Both
// run in the same iteration on the same message; the ratio is bare time over store time.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bravindle/lxmf/propagation_store.hpp"
#include "bravindle/lxmf/stamp.hpp"

namespace {

using bravindle::lxmf::kPropagationWorkblockBlocks;
using bravindle::lxmf::kWorkblockBlockBytes;
using Digest = std::array<std::uint8_t, 32>;

constexpr std::uint8_t kCost = 8;

// The MessagePack form of an unsigned block index (positive fixint, uint8 or uint16).
std::size_t msgpack_index(std::size_t n, std::uint8_t* out) {
  if (n < 128) {
    out[0] = static_cast<std::uint8_t>(n);
    return 1;
  }
  if (n < 0x100) {
    out[0] = 0xcc;
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  out[0] = 0xcd;
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n);
  return 3;
}

Digest sha256_final(SHA256_CTX& ctx) {
  Digest out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

// HMAC-SHA256 with a 32-byte key: the contexts after the inner and the outer pad.
struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacKey(const Digest& key) {
    std::array<std::uint8_t, 64> pad{};
    for (std::size_t i = 0; i < 32; ++i) pad[i] = key[i] ^ 0x36;
    std::fill(pad.begin() + 32, pad.end(), 0x36);
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad.data(), pad.size());
    for (std::size_t i = 0; i < 64; ++i) pad[i] ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad.data(), pad.size());
  }

  Digest mac(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b,
             std::size_t b_len) const {
    SHA256_CTX ctx = inner;
    SHA256_Update(&ctx, a, a_len);
    SHA256_Update(&ctx, b, b_len);
    const Digest inner_digest = sha256_final(ctx);
    ctx = outer;
    SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
    return sha256_final(ctx);
  }
};

// SHA-256(workblock ‖ stamp) of the message, and its transient id.
Digest bare_stamp_digest(const std::vector<std::uint8_t>& message, const Digest& stamp,
                         Digest& transient_id) {
  SHA256(message.data(), message.size(), transient_id.data());
  SHA256_CTX workblock;
  SHA256_Init(&workblock);
  for (std::size_t n = 0; n < kPropagationWorkblockBlocks; ++n) {
    std::uint8_t index[3];
    const std::size_t index_len = msgpack_index(n, index);
    SHA256_CTX salt_ctx;
    SHA256_Init(&salt_ctx);
    SHA256_Update(&salt_ctx, transient_id.data(), transient_id.size());
    SHA256_Update(&salt_ctx, index, index_len);
    const HmacKey salt(sha256_final(salt_ctx));
    const HmacKey prk(salt.mac(transient_id.data(), transient_id.size(), nullptr, 0));
    Digest t;
    for (std::uint8_t i = 1; i <= kWorkblockBlockBytes / 32; ++i) {
      t = prk.mac(t.data(), i > 1 ? t.size() : 0, &i, 1);
      SHA256_Update(&workblock, t.data(), t.size());
    }
  }
  SHA256_Update(&workblock, stamp.data(), stamp.size());
  return sha256_final(workblock);
}

void BM_StampValidateAndStoreAgainstBareWorkblock(benchmark::State& state) {
  std::vector<std::uint8_t> message(1024);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 13);
  auto minted = bravindle::lxmf::generate_propagation_stamp(message, kCost);
  if (!minted) {
    state.SkipWithError("no stamp");
    return;
  }
  const Digest stamp = minted.value();
  // The bare work computes what the store checks: the same digest, valid at the cost.
  Digest transient_id;
  const Digest bare = bare_stamp_digest(message, stamp, transient_id);
  const auto reference = bravindle::lxmf::stamp_digest(
      bravindle::lxmf::workblock_state(transient_id, kPropagationWorkblockBlocks), stamp);
  if (bare != reference || !bravindle::lxmf::stamp_digest_valid(bare, kCost)) {
    state.SkipWithError("the bare workblock disagrees with the store's");
    return;
  }

  bravindle::lxmf::PropagationStore store(1 << 20, kCost);
  using Clock = std::chrono::steady_clock;
  double store_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto stored = store.validate_and_store(stamp, message);
    const auto validated = Clock::now();
    Digest id;
    benchmark::DoNotOptimize(bare_stamp_digest(message, stamp, id));
    const auto bare_done = Clock::now();
    if (!stored) {
      state.SkipWithError("the stamp was refused");
      break;
    }
    const double store_seconds = std::chrono::duration<double>(validated - started).count();
    store_total += store_seconds;
    bare_total += std::chrono::duration<double>(bare_done - validated).count();
    state.SetIterationTime(store_seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_per_s"] = n / store_total;
  state.counters["bare_per_s"] = n / bare_total;
  state.counters["ratio"] = bare_total / store_total;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampValidateAndStoreAgainstBareWorkblock)
    ->UseManualTime()
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
