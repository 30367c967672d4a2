/*
 * Streaming MD5 over OpenSSL: update feeds input piece by piece and finish writes out the 16-byte
 * digest, both through a heap-held StreamingDigest that refuses more input once finished.
 */
#include "fenra/crypto/md5.hpp"

#include <openssl/evp.h>

#include <utility>

#include "openssl_objects.hpp"

namespace fenra::crypto {
namespace {

// Fetched once; MD5 is in OpenSSL's default provider.
const EVP_MD* md5_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) detail::throw_openssl_failure("md5 fetch");
  return md;
}

}  // namespace

struct Md5::Context {
  detail::StreamingDigest digest{md5_digest(), "md5"};
};

Md5::Md5() : context_(new Context) {}

Md5::~Md5() { delete context_; }

// The source is left with a null context: its destructor then deletes null, which does nothing,
// and update or finish on it throws instead of dereferencing the pointer.
Md5::Md5(Md5&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Md5& Md5::operator=(Md5&& other) noexcept {
  if (this != &other) {
    delete context_;
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Md5::update(std::span<const std::uint8_t> bytes) {
  if (context_ == nullptr) detail::throw_openssl_failure("md5 update");
  context_->digest.update(bytes.data(), bytes.size());
}

std::array<std::uint8_t, 16> Md5::finish() {
  if (context_ == nullptr) detail::throw_openssl_failure("md5 finish");
  std::array<std::uint8_t, 16> out;
  context_->digest.finish(out.data(), out.size());
  return out;
}

}  // namespace fenra::crypto
