#include "bravindle/lxmf/stamp.hpp"

#include <algorithm>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/token.hpp"

namespace bravindle::lxmf {
namespace {

// Block n of the material's workblock, into `out` (256 bytes).
void workblock_block(std::span<const std::uint8_t> material, std::size_t n,
                     std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> index;
  msgpack_write_uint(index, n);
  const Hash32 salt = sha256_parts({material, index});
  hkdf_derive(material, ByteView(salt), std::nullopt, out);
}

constexpr std::size_t kCandidatesPerCancelCheck = 64;

}  // namespace

std::vector<std::uint8_t> stamp_workblock(std::span<const std::uint8_t> material,
                                          std::size_t block_count) {
  std::vector<std::uint8_t> out(block_count * kWorkblockBlockBytes);
  for (std::size_t n = 0; n < block_count; ++n) {
    workblock_block(material, n, std::span(out).subspan(n * kWorkblockBlockBytes,
                                                        kWorkblockBlockBytes));
  }
  return out;
}

fenra::crypto::Sha256 workblock_state(std::span<const std::uint8_t> material,
                                      std::size_t block_count) {
  fenra::crypto::Sha256 state;
  std::array<std::uint8_t, kWorkblockBlockBytes> block;
  for (std::size_t n = 0; n < block_count; ++n) {
    workblock_block(material, n, block);
    state.update(block);
  }
  return state;
}

StampDigest stamp_digest(const fenra::crypto::Sha256& state, std::span<const std::uint8_t> stamp) {
  fenra::crypto::Sha256 copy = state.clone();
  copy.update(stamp);
  return copy.finish();
}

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
  if (cost == 0) return true;
  if (cost > 256) return false;
  // 2^(256 - cost) as a 32-byte big-endian number.
  const unsigned bit = 256 - cost;
  StampDigest target{};
  target[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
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

Result<Stamp, StampError> generate_propagation_stamp(std::span<const std::uint8_t> unstamped_lxmf,
                                                     std::uint8_t cost,
                                                     const std::atomic<bool>* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const Hash32 material = sha256(unstamped_lxmf);
  if (cancelled()) return Err{StampError::Cancelled};
  if (cost == 255) return Err{StampError::InvalidCost};
  Stamp candidate;
  if (cost == 0) {
    secure_random(candidate);
    return candidate;
  }
  const fenra::crypto::Sha256 state = workblock_state(material, kPropagationWorkblockBlocks);
  for (std::size_t tries = 1;; ++tries) {
    secure_random(candidate);
    if (stamp_digest_valid(stamp_digest(state, candidate), cost)) return candidate;
    if (tries % kCandidatesPerCancelCheck == 0 && cancelled()) return Err{StampError::Cancelled};
  }
}

}  // namespace bravindle::lxmf
