/*
 * Seals and opens messages with AES-256-GCM through OpenSSL and with XChaCha20-Poly1305 and
 * ChaCha20-Poly1305 through libsodium. A sealed value is the ciphertext followed by its tag, so it
 * is longer than the plaintext by exactly the tag length. The GCM entry points differ in AAD,
 * error text and output buffer, and share one path: set up a context, feed the AAD, process the
 * text, then produce or check the tag. Failures throw CryptoError, except that
 * chacha20poly1305_open returns false. The caller supplies the nonce and must not repeat one under
 * the same key.
 */
#include "fenra/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "fenra/crypto/error.hpp"

namespace fenra::crypto {
namespace {

constexpr const char* kKeyInit = "AES-256-GCM key initialization failed";

// Fetched once; only read afterwards, so any thread may use it. Null when the provider lacks
// the cipher, which every operation then reports as a key initialization failure.
const EVP_CIPHER* aes256_gcm_cipher() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls fetch
  // once. A null result is kept too: a failed fetch is not retried for the life of the process.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Deleter for CipherCtx, so that the context is released on every way out of sealing and opening,
// including a throw.
struct CipherCtxFree {
  // EVP_CIPHER_CTX_free cleanses the expanded key schedule.
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP update calls take an int length; longer inputs go through in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Runs the text through the cipher, writing as many bytes as it reads, so `out` needs room for
// in.size() bytes. An input of 2^30 + 5 bytes takes two calls, one of 2^30 bytes and one of 5. An
// empty input makes no call and succeeds.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out,
            std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    // At most 2^30, which fits a 32-bit int, so the casts below cannot change the value.
    const std::size_t piece = std::min(kMaxPiece, in.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(piece));
    // GCM works as a stream and holds nothing back. Since the output offset advances by `piece`, a
    // shorter write would leave a gap in the result.
    if (ok != 1 || written != static_cast<int>(piece)) return false;
    done += piece;
  }
  return true;
}

// A null output pointer tells EVP that the bytes are additional data: they enter the tag but yield
// no output. This has to finish before the first text goes through update(), because GCM
// authenticates the AAD ahead of the ciphertext.
bool feed_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    const std::size_t piece = std::min(kMaxPiece, aad.size() - done);
    int written = 0;
    const int ok =
        encrypt
            ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(piece))
            : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(piece));
    // Only the return code matters here, since no text is written.
    if (ok != 1) return false;
    done += piece;
  }
  return true;
}

// Gives a context with key and nonce loaded, or null on any failure, which the callers report as
// kKeyInit. The direction chosen here must match the `encrypt` flag later passed to feed_aad() and
// update().
CipherCtx init(bool encrypt, Aes256GcmKey key, Aes256GcmNonce nonce) {
  const EVP_CIPHER* cipher = aes256_gcm_cipher();
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The cipher's default IV length is the 12 bytes of our nonce.
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data())
                         : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data());
  if (ok != 1) return nullptr;
  return ctx;
}

// Returns ciphertext followed by tag in one buffer. `failure` is the reason text for anything that
// goes wrong after key setup.
std::vector<std::uint8_t> gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext, const char* failure) {
  CipherCtx ctx = init(true, key, nonce);
  if (!ctx) throw CryptoError::aes_gcm("encrypt", kKeyInit);
  // Space for the tag is reserved up front: with a 16-byte tag, 100 bytes of plaintext give a
  // buffer of 116, and the tag starts at offset 100.
  std::vector<std::uint8_t> out(plaintext.size() + kAes256GcmTagBytes);
  int final_len = 0;
  // The order is fixed: AAD, text, final, and only then the tag, which does not exist until the
  // final call has completed. That call adds no bytes in GCM, so the position it is given is still
  // free for the tag.
  if (!feed_aad(ctx.get(), true, aad) || !update(ctx.get(), true, out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAes256GcmTagBytes),
                          out.data() + plaintext.size()) != 1) {
    throw CryptoError::aes_gcm("encrypt", failure);
  }
  return out;
}

// Decrypts into a caller's buffer that must be exactly the plaintext size; a larger one is refused
// as well. Plaintext reaches `out` before the tag has been checked, so nothing may read the buffer
// until this returns normally. After a failed decryption it holds zeros, while a key setup or size
// failure leaves it as it was.
void gcm_open_into(Aes256GcmKey key, Aes256GcmNonce nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out,
                   const char* failure) {
  CipherCtx ctx = init(false, key, nonce);
  if (!ctx) throw CryptoError::aes_gcm("decrypt", kKeyInit);
  // The length test has to come first, because the subtraction would wrap around for a shorter
  // value. A value of just the tag length is accepted and stands for an empty plaintext.
  if (sealed.size() < kAes256GcmTagBytes ||
      out.size() != sealed.size() - kAes256GcmTagBytes) {
    throw CryptoError::aes_gcm("decrypt", failure);
  }
  const auto ciphertext = sealed.first(sealed.size() - kAes256GcmTagBytes);
  const auto tag = sealed.last(kAes256GcmTagBytes);
  // The expected tag must be set before EVP_DecryptFinal_ex, because that call compares it with
  // the computed one. Until then a successful update says nothing about authenticity.
  int final_len = 0;
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  const bool ok =
      feed_aad(ctx.get(), false, aad) && update(ctx.get(), false, out.data(), ciphertext) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) == 1 && final_len == 0;
  if (!ok) {
    // The unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    throw CryptoError::aes_gcm("decrypt", failure);
  }
}

// Allocating form of gcm_open_into(). The plaintext is returned only when the tag matched;
// otherwise the exception discards the buffer.
std::vector<std::uint8_t> gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed, const char* failure) {
  // The checks keep their order: a key that does not initialize is reported before a short
  // sealed value.
  if (aes256_gcm_cipher() == nullptr) throw CryptoError::aes_gcm("decrypt", kKeyInit);
  // Needed although gcm_open_into() tests the same thing: the size on the next line would
  // otherwise wrap to a huge allocation.
  if (sealed.size() < kAes256GcmTagBytes) throw CryptoError::aes_gcm("decrypt", failure);
  std::vector<std::uint8_t> out(sealed.size() - kAes256GcmTagBytes);
  gcm_open_into(key, nonce, aad, sealed, out, failure);
  return out;
}

// One text covers a short input, a wrong output size and a tag mismatch, so the error does not
// tell which check refused.
constexpr const char* kOpenRefused =
    "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";
constexpr const char* kOpenWithAadRefused =
    "AES-256-GCM open (with AAD) failed (tag mismatch, wrong AAD, or malformed ciphertext)";

}  // namespace

std::vector<std::uint8_t> aes256_gcm_seal(Aes256GcmKey key, Aes256GcmNonce nonce,
                                          std::span<const std::uint8_t> plaintext) {
  return gcm_seal(key, nonce, {}, plaintext, "AES-256-GCM seal failed");
}

// With an empty `aad` the result equals that of aes256_gcm_seal(), since GCM does not distinguish
// empty from absent AAD.
std::vector<std::uint8_t> aes256_gcm_seal_with_aad(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext) {
  return gcm_seal(key, nonce, aad, plaintext, "AES-256-GCM seal (with AAD) failed");
}

std::vector<std::uint8_t> aes256_gcm_open(Aes256GcmKey key, Aes256GcmNonce nonce,
                                          std::span<const std::uint8_t> sealed) {
  return gcm_open(key, nonce, {}, sealed, kOpenRefused);
}

std::vector<std::uint8_t> aes256_gcm_open_with_aad(Aes256GcmKey key, Aes256GcmNonce nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> sealed) {
  return gcm_open(key, nonce, aad, sealed, kOpenWithAadRefused);
}

// `out` must be exactly the sealed length minus the tag length, for example 100 bytes for a sealed
// value of 116 with a 16-byte tag.
void aes256_gcm_open_into(Aes256GcmKey key, Aes256GcmNonce nonce,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  gcm_open_into(key, nonce, {}, sealed, out, kOpenRefused);
}

void aes256_gcm_open_with_aad_into(Aes256GcmKey key, Aes256GcmNonce nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out) {
  gcm_open_into(key, nonce, aad, sealed, out, kOpenWithAadRefused);
}

std::vector<std::uint8_t> xchacha20poly1305_seal(XChaCha20Poly1305Key key,
                                                 XChaCha20Poly1305Nonce nonce,
                                                 std::span<const std::uint8_t> plaintext) {
  // sodium_init() returns 1 when already initialized, so only a negative value is a failure and
  // repeated calls are fine. The length is tested here because libsodium aborts the process on a
  // longer message.
  if (sodium_init() < 0 || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    throw CryptoError::xchacha("seal", "XChaCha20-Poly1305 seal failed");
  }
  std::vector<std::uint8_t> out(plaintext.size() + kXChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  // The null arguments mean no additional data and the secret nonce parameter, which this
  // construction does not use.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                 plaintext.size(), nullptr, 0, nullptr,
                                                 nonce.data(), key.data()) != 0 ||
      written != out.size()) {
    throw CryptoError::xchacha("seal", "XChaCha20-Poly1305 seal failed");
  }
  return out;
}

std::vector<std::uint8_t> xchacha20poly1305_open(XChaCha20Poly1305Key key,
                                                 XChaCha20Poly1305Nonce nonce,
                                                 std::span<const std::uint8_t> sealed) {
  constexpr const char* kRefused =
      "XChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)";
  // Keeps the subtraction below from wrapping. It shares its text with a tag mismatch.
  if (sodium_init() < 0 || sealed.size() < kXChaCha20Poly1305TagBytes) {
    throw CryptoError::xchacha("open", kRefused);
  }
  std::vector<std::uint8_t> out(sealed.size() - kXChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  // libsodium verifies the tag before it writes any plaintext, so a refusal leaves `out` as
  // zeros; it is wiped anyway so that the rule does not depend on that.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(),
                                                 sealed.size(), nullptr, 0, nonce.data(),
                                                 key.data()) != 0 ||
      written != out.size()) {
    sodium_memzero(out.data(), out.size());
    throw CryptoError::xchacha("open", kRefused);
  }
  return out;
}

}  // namespace fenra::crypto

namespace fenra::crypto {

// The IETF variant, with additional data. Its errors carry the Xchacha kind, and the reason text
// names this cipher.
std::vector<std::uint8_t> chacha20poly1305_seal(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  if (sodium_init() < 0 || plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    throw CryptoError::xchacha("seal", "ChaCha20-Poly1305 seal failed");
  }
  std::vector<std::uint8_t> out(plaintext.size() + kChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                plaintext.size(), aad.data(), aad.size(), nullptr,
                                                nonce.data(), key.data()) != 0) {
    throw CryptoError::xchacha("seal", "ChaCha20-Poly1305 seal failed");
  }
  // Trims to the length libsodium reports.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Reports refusal by its return value instead of throwing CryptoError. `out` is emptied first and
// filled only on success, so a false result never leaves old or unverified bytes in it. `sealed`
// and `aad` must not view the storage of `out`, since that is cleared before they are read.
bool chacha20poly1305_open(std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
                           std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                           std::vector<std::uint8_t>& out) {
  out.clear();
  if (sodium_init() < 0 || sealed.size() < kChaCha20Poly1305TagBytes) return false;
  // Decrypts into a local buffer, so that `out` changes only once the tag has been accepted.
  std::vector<std::uint8_t> plain(sealed.size() - kChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                sealed.size(), aad.data(), aad.size(),
                                                nonce.data(), key.data()) != 0) {
    return false;
  }
  plain.resize(static_cast<std::size_t>(written));
  out = std::move(plain);
  return true;
}

}  // namespace fenra::crypto
