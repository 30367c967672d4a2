#include "fenra/crypto/uuid.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto {

std::string random_uuid_v4() { return uuid_text(random_uuid_v4_bytes()); }

UuidBytes random_uuid_v4_bytes() {
  UuidBytes raw{};
  fill_random(raw);
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
  return raw;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  const std::string hex = base::hex_encode(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace fenra::crypto
