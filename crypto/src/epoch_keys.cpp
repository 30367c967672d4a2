/*
 * Derives a stream's data key and nonce for an epoch from one 32-byte root with HKDF-SHA256. Both
 * go through derive(), which differs between them only in label and length, and epoch_info() binds
 * the label, stream id and epoch into the HKDF info. The derivation is deterministic, so equal
 * inputs give equal results and nothing needs to be stored.
 */
#include "fenra/crypto/epoch_keys.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"

namespace fenra::crypto {
namespace {

// These strings are inputs to the derivation: changing a single byte changes the derived values
// and makes data sealed under the old ones unreadable.
constexpr std::string_view kSalt = "FENRA-epoch-key-v1";
constexpr std::string_view kDekLabel = "fenra/bsn/epoch-dek/v1";
constexpr std::string_view kNonceLabel = "fenra/bsn/epoch-nonce/v1";

// A view without a copy; the text must outlive it, as the constants above do.
ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> derive(std::span<const std::uint8_t, 32> stream_root,
                                 std::string_view label, std::span<const std::uint8_t> stream_id,
                                 std::uint64_t epoch, std::size_t length) {
  const std::vector<std::uint8_t> info = epoch_info(bytes_of(label), stream_id, epoch);
  try {
    return hkdf_sha256(stream_root, bytes_of(kSalt), info, length);
  } catch (const CryptoError&) {
    // Only an output beyond 255 blocks can fail, and both lengths are far below it.
    throw std::logic_error("HKDF-SHA256 expand of <= 255*32 bytes is within the RFC 5869 cap");
  }
}

}  // namespace

// Layout: label, id length as 4 big-endian bytes, id, epoch as 8 big-endian bytes; the 12 in the
// reserve is 4 + 8. The length prefix marks where the id ends. For a 3-byte id and epoch 258, the
// label is followed by 00 00 00 03, the id, then six zero bytes and 01 02.
std::vector<std::uint8_t> epoch_info(std::span<const std::uint8_t> label,
                                     std::span<const std::uint8_t> stream_id, std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  info.reserve(label.size() + stream_id.size() + 12);
  info.insert(info.end(), label.begin(), label.end());
  // The prefix saturates at 2^32 - 1 instead of wrapping; the id itself is still appended in full.
  const std::uint64_t id_length = stream_id.size();
  const std::uint32_t length = id_length > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(id_length);
  for (int shift = 24; shift >= 0; shift -= 8) {
    info.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  info.insert(info.end(), stream_id.begin(), stream_id.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    info.push_back(static_cast<std::uint8_t>(epoch >> shift));
  }
  return info;
}

EpochDek derive_epoch_dek(std::span<const std::uint8_t, 32> stream_root,
                          std::span<const std::uint8_t> stream_id, std::uint64_t epoch) {
  std::vector<std::uint8_t> okm = derive(stream_root, kDekLabel, stream_id, epoch, 32);
  EpochDek dek(std::span<const std::uint8_t>(okm).first<32>());
  // Freeing a vector does not clear its memory, so the key bytes are wiped first.
  secure_wipe(okm.data(), okm.size());
  return dek;
}

// Asking again for the same stream and epoch gives the same nonce, so it does not by itself tell
// apart two messages within an epoch.
EpochNonce derive_epoch_stream_nonce(std::span<const std::uint8_t, 32> stream_root,
                                     std::span<const std::uint8_t> stream_id, std::uint64_t epoch) {
  const std::vector<std::uint8_t> okm =
      derive(stream_root, kNonceLabel, stream_id, epoch, kEpochNonceBytes);
  EpochNonce nonce{};
  std::copy(okm.begin(), okm.end(), nonce.begin());
  return nonce;
}

}  // namespace fenra::crypto
