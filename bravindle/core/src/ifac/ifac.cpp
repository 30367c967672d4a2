/*
 * Adds access codes to interface frames and checks them. IfacConfig::create derives one 64-byte
 * key from the network name and passphrase; it yields the signing identity and also feeds the
 * masks. ifac_apply signs the frame, inserts the tail of the signature after the first two bytes
 * and masks everything except that tag. ifac_verify removes the mask, signs the result again and
 * compares, so both ends need the same key and code size.
 */
#include "bravindle/core/ifac.hpp"

#include <algorithm>
#include <string_view>

#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"

namespace bravindle {
namespace {

// The interface-access salt every node of a network shares. Ours is the SHA-256 of a label of
// this stack, so all our nodes agree on it; a network whose nodes use another salt does not
// accept our access codes, nor we theirs.
constexpr std::string_view kIfacSaltLabel = "bravindle interface access salt";

// Computed on the first call and then shared; C++ makes the initialisation of a function-local
// static thread-safe.
const std::array<std::uint8_t, 32>& ifac_salt() {
  static const std::array<std::uint8_t, 32> salt = fenra::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(kIfacSaltLabel.data()), kIfacSaltLabel.size()});
  return salt;
}

// The tag is the input key material and the network key is the salt, so each tag gives its own
// mask. The receiver can rebuild it because the tag travels unmasked.
std::vector<std::uint8_t> mask_for(ByteView code, const std::array<std::uint8_t, 64>& key,
                                   std::size_t length) {
  return fenra::crypto::hkdf_sha256(code, key, {}, length);
}

}  // namespace

const char* to_string(IfacError error) noexcept {
  switch (error) {
    case IfacError::SizeTooSmall:
      return "SizeTooSmall";
    case IfacError::PacketTooShort:
      return "PacketTooShort";
    case IfacError::VerificationFailed:
      return "VerificationFailed";
    case IfacError::MissingIfacFlag:
      return "MissingIfacFlag";
    case IfacError::IdentityError:
      return "IdentityError";
  }
  return "IdentityError";
}

Result<IfacConfig, IfacError> IfacConfig::create(std::optional<ByteView> network_name,
                                                 std::optional<ByteView> passphrase,
                                                 std::size_t size) {
  // Zero and anything above kIfacMaxSize get the same error. The size is later used to cut bytes
  // off the end of a signature, so it must not exceed the signature's length.
  if (size == 0 || size > kIfacMaxSize) return Err{IfacError::SizeTooSmall};
  std::vector<std::uint8_t> origin;
  if (network_name) {
    // Each part is hashed on its own to a fixed 32 bytes, so moving characters between name and
    // passphrase changes the result.
    const auto h = fenra::crypto::sha256(*network_name);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  if (passphrase) {
    const auto h = fenra::crypto::sha256(*passphrase);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  const auto origin_hash = fenra::crypto::sha256(origin);
  const auto key = fenra::crypto::hkdf_sha256(origin_hash, ifac_salt(), {}, 64);
  auto identity = Identity::from_private_key(key);
  if (!identity.ok()) return Err{IfacError::IdentityError};
  IfacConfig config;
  config.primary.signing = std::make_shared<const Identity>(std::move(identity).value());
  config.primary.size = size;
  std::copy(key.begin(), key.end(), config.primary.key.begin());
  return config;
}

// Stages only the primary code of next; the active code stays in use until activate_next().
void IfacConfig::install_next(const IfacConfig& next) { alternate = next.primary; }

void IfacConfig::activate_next() {
  if (!alternate) return;
  // The swap keeps the former code as the alternate, so a second call switches back.
  std::swap(primary, *alternate);
}

Result<std::vector<std::uint8_t>, IfacError> ifac_apply(const IfacCode& code, ByteView frame) {
  if (frame.size() < 2) return Err{IfacError::PacketTooShort};
  if (!code.signing || !code.signing->has_private_key()) return Err{IfacError::IdentityError};
  const std::size_t s = code.size;
  // The mask cannot be longer than HKDF's output; no frame of any interface comes near it.
  if (frame.size() + s > fenra::crypto::kHkdfMaxOutput) return Err{IfacError::PacketTooShort};
  // The signature covers the frame before the flag is set. The caller's first byte must have bit
  // 0x80 clear, because ifac_verify clears it before signing again.
  const auto signature = code.signing->sign(frame);
  if (!signature) return Err{IfacError::IdentityError};
  // With a 64-byte signature and a size of 16, the tag is bytes 48 to 63.
  ByteView tag(signature->data() + signature->size() - s, s);

  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + s);
  out.push_back(static_cast<std::uint8_t>(frame[0] | 0x80));
  out.push_back(frame[1]);
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), frame.begin() + 2, frame.end());

  const auto mask = mask_for(tag, code.key, out.size());
  // The mask may flip the flag bit, so it is set again; the receiver tests it before unmasking.
  out[0] = static_cast<std::uint8_t>((out[0] ^ mask[0]) | 0x80);
  out[1] ^= mask[1];
  // Starts after the tag: with a size of 8, masking resumes at byte 10.
  for (std::size_t i = s + 2; i < out.size(); ++i) out[i] ^= mask[i];
  return out;
}

Result<std::vector<std::uint8_t>, IfacError> ifac_verify(const IfacCode& code, ByteView frame) {
  const std::size_t s = code.size;
  if (frame.size() < s + 2) return Err{IfacError::PacketTooShort};
  if ((frame[0] & 0x80) == 0) return Err{IfacError::MissingIfacFlag};
  // No coded frame this long was ever produced (see ifac_apply).
  if (frame.size() > fenra::crypto::kHkdfMaxOutput) return Err{IfacError::VerificationFailed};
  if (!code.signing || !code.signing->has_private_key()) return Err{IfacError::IdentityError};
  ByteView tag = frame.subspan(2, s);
  const auto mask = mask_for(tag, code.key, frame.size());

  std::vector<std::uint8_t> bare;
  bare.reserve(frame.size() - s);
  bare.push_back(static_cast<std::uint8_t>((frame[0] ^ mask[0]) & 0x7F));
  bare.push_back(static_cast<std::uint8_t>(frame[1] ^ mask[1]));
  for (std::size_t i = s + 2; i < frame.size(); ++i) {
    bare.push_back(static_cast<std::uint8_t>(frame[i] ^ mask[i]));
  }
  const auto signature = code.signing->sign(bare);
  // A changed header, payload or tag leads to a different signature tail, and all of these end in
  // the same error.
  if (!signature || !std::equal(tag.begin(), tag.end(), signature->end() - s)) {
    return Err{IfacError::VerificationFailed};
  }
  return bare;
}

}  // namespace bravindle
