/*
 * Makes version 4 and version 5 UUIDs as 16 raw bytes and writes them as lowercase 8-4-4-4-12
 * text. The reader accepts several spellings and returns that same text form, so equal UUIDs
 * compare equal as strings. It checks the shape and the hex digits, not the version or variant
 * bits.
 */
#include "fenra/crypto/uuid.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto {

std::string random_uuid_v4() { return uuid_text(random_uuid_v4_bytes()); }

UuidBytes random_uuid_v4_bytes() {
  UuidBytes raw{};
  fill_random(raw);
  // The high nibble becomes the version and the low one stays random: 0xab turns into 0x4b.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the RFC variant: 0xff turns into 0xbf.
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
  return raw;
}

UuidBytes name_uuid_v5(const UuidBytes& name_space, std::string_view name) {
  // The namespace bytes must come before the name, since the digest depends on the order.
  std::vector<std::uint8_t> input(name_space.begin(), name_space.end());
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length < 16) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  UuidBytes out{};
  // SHA-1 gives 20 bytes; the first 16 are kept and the rest dropped.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  const std::string hex = base::hex_encode(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// On failure reason says why; on success it is left as it was. The prefix is removed before the
// braces, so "urn:uuid:{...}" is accepted too.
std::optional<std::string> read_uuid_text(std::string_view text, std::string& reason) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  std::string_view body = text;
  if (body.size() >= 9) {
    std::string head(body.substr(0, 9));
    for (char& c : head) c = lower(c);
    if (head == "urn:uuid:") body.remove_prefix(9);
  }
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string hex;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (body[i] != '-') {
          reason = "invalid group separator at position " + std::to_string(i);
          return std::nullopt;
        }
        continue;
      }
      hex.push_back(body[i]);
    }
  } else if (body.size() == 32) {
    hex = std::string(body);
  } else {
    // This length counts the whole text, prefix and braces included, while the separator position
    // above counts within the stripped body. Braces around 32 bare digits end here with length 34.
    reason = "invalid length " + std::to_string(text.size());
    return std::nullopt;
  }
  for (char& c : hex) {
    c = lower(c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      reason = "invalid character";
      return std::nullopt;
    }
  }
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace fenra::crypto
