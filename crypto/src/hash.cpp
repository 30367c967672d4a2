/*
 * Computes SHA-256, SHA3-256 and SHAKE256 over a whole message, and SHA-256 over data that arrives
 * in parts. The one-shot SHA functions share digest(), while Sha256 owns a heap-allocated
 * streaming context: update it repeatedly, then finish. OpenSSL failures are raised through
 * throw_openssl_failure().
 */
#include "fenra/crypto/hash.hpp"

#include <openssl/evp.h>

#include "openssl_objects.hpp"

namespace fenra::crypto {
namespace {

// The array starts uninitialized, so the length check matters: an algorithm with a shorter digest
// would leave part of it unset.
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

// The output can be of any length, and a shorter one is a prefix of a longer one for the same
// message. A length of 0 skips the final call and gives an empty vector.
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> message, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                  (length == 0 || EVP_DigestFinalXOF(ctx, out.data(), length) == 1);
  // Freed before the throw so that a failure does not leak; freeing null does nothing.
  EVP_MD_CTX_free(ctx);
  if (!ok) detail::throw_openssl_failure("shake256");
  return out;
}

struct Sha256::Context {
  detail::StreamingDigest digest{detail::openssl_objects().sha256, "sha256"};
};

Sha256::Sha256() : context_(new Context) {}

Sha256::~Sha256() { delete context_; }

// The source is left without a context. It can then be destroyed or assigned to, while the other
// operations throw.
Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, self-assignment would delete the context and then keep null.
  if (this != &other) {
    delete context_;
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (context_ == nullptr) detail::throw_openssl_failure("sha256 update");
  context_->digest.update(bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (context_ == nullptr) detail::throw_openssl_failure("sha256 finish");
  std::array<std::uint8_t, 32> out;
  context_->digest.finish(out.data(), out.size());
  return out;
}

// Allows the digest of a prefix to be taken from the copy while this object goes on absorbing
// data.
Sha256 Sha256::clone() const {
  if (context_ == nullptr) detail::throw_openssl_failure("sha256 clone");
  Sha256 copy;
  context_->digest.copy_to(copy.context_->digest);
  return copy;
}

void Sha256::restart() {
  if (context_ == nullptr) detail::throw_openssl_failure("sha256 init");
  context_->digest.restart();
}

}  // namespace fenra::crypto
