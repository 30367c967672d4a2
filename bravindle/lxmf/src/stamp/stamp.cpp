// The workblock's HKDF runs nine HMAC-SHA256 per block and a thousand blocks per stamp check,
// so it is written over SHA-256 states that copy by value: each key's padded inner and outer
// states are absorbed once, and every MAC under it starts from copies of them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "bravindle/lxmf/stamp.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/token.hpp"

namespace bravindle::lxmf {
namespace {

using Block32 = std::array<std::uint8_t, 32>;

// Finalising spends the context, so callers pass a copy or one they no longer need.
Block32 finish(SHA256_CTX& ctx) {
  Block32 out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

// HMAC-SHA256 under a 32-byte key (RFC 2104).
class HmacSha256Key {
 public:
  explicit HmacSha256Key(const Block32& key) {
    std::array<std::uint8_t, 64> pad;
    pad.fill(0x36);
    for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad.data(), pad.size());
    // Switches the pad from inner to outer without returning to the key: a key byte 0x01 gives
    // 0x37, and 0x37 ^ 0x6a is 0x5d, which equals 0x01 ^ 0x5c. Bytes past the key's 32 act as zero
    // padding.
    for (std::uint8_t& byte : pad) byte ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad.data(), pad.size());
  }

  // The MAC of `head` followed by `tail`.
  Block32 mac(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail = {}) const {
    SHA256_CTX ctx = inner_;
    SHA256_Update(&ctx, head.data(), head.size());
    SHA256_Update(&ctx, tail.data(), tail.size());
    const Block32 inner = finish(ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner.data(), inner.size());
    return finish(ctx);
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// Block n of the material's workblock, into `out` (256 bytes): HKDF-SHA256 (RFC 5869) of the
// material, salted with SHA-256(material ‖ n as MessagePack), no info. `index` is scratch.
void workblock_block(std::span<const std::uint8_t> material, std::size_t n,
                     std::vector<std::uint8_t>& index,
                     std::span<std::uint8_t, kWorkblockBlockBytes> out) {
  index.clear();
  msgpack_write_uint(index, n);
  SHA256_CTX salt;
  SHA256_Init(&salt);
  SHA256_Update(&salt, material.data(), material.size());
  SHA256_Update(&salt, index.data(), index.size());
  // HKDF's extract step: the salt keys the MAC of the material, and that MAC becomes the key for
  // the expand rounds below.
  const HmacSha256Key prk(HmacSha256Key(finish(salt)).mac(material));
  Block32 t{};
  // 256 bytes from 32-byte MACs take counters 1 to 8. A round chains on the MAC before it, except
  // the first, which has none; counter 3 fills bytes 64 to 95.
  for (std::uint8_t counter = 1; counter <= kWorkblockBlockBytes / t.size(); ++counter) {
    const std::span<const std::uint8_t> previous(t.data(), counter == 1 ? 0 : t.size());
    t = prk.mac(previous, std::span<const std::uint8_t>(&counter, 1));
    std::copy(t.begin(), t.end(), out.begin() + (counter - 1) * t.size());
  }
}

constexpr std::size_t kCandidatesPerCancelCheck = 64;

}  // namespace

// Holds the full workblock in memory, so 1000 blocks take 256,000 bytes; workblock_state hashes
// the same bytes while keeping one block.
std::vector<std::uint8_t> stamp_workblock(std::span<const std::uint8_t> material,
                                          std::size_t block_count) {
  std::vector<std::uint8_t> out(block_count * kWorkblockBlockBytes);
  std::vector<std::uint8_t> index;
  for (std::size_t n = 0; n < block_count; ++n) {
    workblock_block(material, n, index,
                    std::span(out).subspan(n * kWorkblockBlockBytes).first<kWorkblockBlockBytes>());
  }
  return out;
}

fenra::crypto::Sha256 workblock_state(std::span<const std::uint8_t> material,
                                      std::size_t block_count) {
  fenra::crypto::Sha256 state;
  std::array<std::uint8_t, kWorkblockBlockBytes> block;
  std::vector<std::uint8_t> index;
  for (std::size_t n = 0; n < block_count; ++n) {
    workblock_block(material, n, index, block);
    state.update(block);
  }
  return state;
}

// Hashes the workblock, then the stamp. The clone leaves state untouched, so one workblock pass
// serves as many stamps as the caller tries.
StampDigest stamp_digest(const fenra::crypto::Sha256& state, std::span<const std::uint8_t> stamp) {
  fenra::crypto::Sha256 copy = state.clone();
  copy.update(stamp);
  return copy.finish();
}

// Counts leading zero bits: a digest starting 00 1F has 8 + 3 = 11, and one of all zeros has 256.
unsigned stamp_value(const StampDigest& digest) {
  unsigned zeros = 0;
  for (const std::uint8_t byte : digest) {
    if (byte == 0) {
      zeros += 8;
      continue;
    }
    for (std::uint8_t mask = 0x80; (byte & mask) == 0; mask >>= 1) ++zeros;
    break;
  }
  return zeros;
}

bool stamp_digest_valid(const StampDigest& digest, unsigned cost) {
  // Both bounds must be settled before the target is built: cost 0 would put the set bit outside
  // the 32 bytes, and a cost above 256 would wrap the subtraction.
  if (cost == 0) return true;
  if (cost > 256) return false;
  // 2^(256 - cost) as a 32-byte big-endian number.
  const unsigned bit = 256 - cost;
  StampDigest target{};
  // For cost 14, bit is 242, so target[1] becomes 0x04.
  target[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  // Equality passes, so for cost 14 a digest of 00 04 followed by zeros is accepted although
  // stamp_value gives it 13.
  return !std::lexicographical_compare(target.begin(), target.end(), digest.begin(),
                                       digest.end());
}

bool stamp_valid(std::span<const std::uint8_t> stamp, unsigned cost,
                 std::span<const std::uint8_t> workblock) {
  if (cost == 0) return true;
  if (cost > 256) return false;
  return stamp_digest_valid(sha256_parts({workblock, stamp}), cost);
}

const char* display(StampError error) noexcept {
  return error == StampError::Cancelled ? "Cancelled" : "InvalidCost";
}

// Draws random stamps until one meets the cost, about 2^cost tries on average, so 16,384 for cost
// 14. With a null cancel the search cannot be stopped early.
Result<Stamp, StampError> generate_propagation_stamp(std::span<const std::uint8_t> unstamped_lxmf,
                                                     std::uint8_t cost,
                                                     const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const Hash32 material = sha256(unstamped_lxmf);
  if (cancelled()) return Err{StampError::Cancelled};
  if (cost == 255) return Err{StampError::InvalidCost};
  Stamp candidate;
  // Cost 0 accepts any stamp, so the workblock is not built.
  if (cost == 0) {
    secure_random(candidate);
    return candidate;
  }
  const fenra::crypto::Sha256 state = workblock_state(material, kPropagationWorkblockBlocks);
  for (std::size_t tries = 1;; ++tries) {
    secure_random(candidate);
    if (stamp_digest_valid(stamp_digest(state, candidate), cost)) return candidate;
    // Cancellation is polled after tries 64, 128 and so on, so a request may wait for up to 64
    // candidates.
    if (tries % kCandidatesPerCancelCheck == 0 && cancelled()) return Err{StampError::Cancelled};
  }
}

}  // namespace bravindle::lxmf
