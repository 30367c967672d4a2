#include "fenra/crypto/hash.hpp"

#include <openssl/evp.h>

#include "openssl_objects.hpp"

namespace fenra::crypto {
namespace {

std::array<std::uint8_t, 32> digest(const EVP_MD* md, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out;
  unsigned int written = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &written, md, nullptr) != 1 ||
      written != out.size()) {
    detail::throw_openssl_failure("digest");
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> message) {
  return digest(detail::openssl_objects().sha256, message);
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> message) {
  return digest(detail::openssl_objects().sha3_256, message);
}

}  // namespace fenra::crypto
