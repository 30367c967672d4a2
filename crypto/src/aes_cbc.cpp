/*
 * Encrypts and decrypts whole AES blocks with AES-256-CBC, with no padding and no integrity check,
 * both of which are left to the caller. Both directions go through run(), which validates the
 * sizes, sets up a fresh context and streams the input through it. No state survives a call, so
 * each one starts a new chain from the given IV.
 */
#include "fenra/crypto/aes_cbc.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "openssl_objects.hpp"

namespace fenra::crypto {
namespace {

// Fetched once and only read afterwards, so any thread may use it.
const EVP_CIPHER* aes256_cbc_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

struct CipherCtxFree {
  // EVP_CIPHER_CTX_free cleanses the expanded key schedule.
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// EVP update calls take an int length; longer inputs go through in pieces (a multiple of the
// block, so the chaining carries over between pieces).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Writes exactly in.size() bytes; a larger `out` keeps its remaining bytes. Size errors throw
// std::invalid_argument before anything is written. Empty input returns before the cipher is even
// fetched.
void run(bool encrypt, std::span<const std::uint8_t, kAes256CbcKeyBytes> key,
         std::span<const std::uint8_t, kAesBlockBytes> iv, std::span<const std::uint8_t> in,
         std::span<std::uint8_t> out) {
  if (in.size() % kAesBlockBytes != 0) {
    throw std::invalid_argument("aes256_cbc: input is not a whole number of blocks");
  }
  if (out.size() < in.size()) throw std::invalid_argument("aes256_cbc: output buffer too small");
  if (in.empty()) return;
  const EVP_CIPHER* cipher = aes256_cbc_cipher();
  if (cipher == nullptr) detail::throw_openssl_failure("aes256_cbc: fetch");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Padding is on by default in EVP. Left on, decryption would hold back the last block and the
  // length check below would fail. With it off and whole blocks only, nothing stays buffered, so
  // no final call is needed.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    detail::throw_openssl_failure("aes256_cbc: init");
  }
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t piece = std::min(kMaxPiece, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + done, &written, in.data() + done,
                         static_cast<int>(piece)) != 1 ||
        written != static_cast<int>(piece)) {
      detail::throw_openssl_failure("aes256_cbc: update");
    }
    done += piece;
  }
}

}  // namespace

// To continue a message over several calls, pass the last ciphertext block of the previous call as
// the next `iv`.
void aes256_cbc_encrypt_blocks(std::span<const std::uint8_t, kAes256CbcKeyBytes> key,
                               std::span<const std::uint8_t, kAesBlockBytes> iv,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  run(true, key, iv, in, out);
}

void aes256_cbc_decrypt_blocks(std::span<const std::uint8_t, kAes256CbcKeyBytes> key,
                               std::span<const std::uint8_t, kAesBlockBytes> iv,
                               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  run(false, key, iv, in, out);
}

}  // namespace fenra::crypto
