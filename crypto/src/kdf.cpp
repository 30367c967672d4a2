/*
 * Derives keys and authentication tags through OpenSSL's EVP_KDF and EVP_MAC interfaces. The HKDF
 * entry points differ in digest and mode and share one helper, which checks the length, builds a
 * parameter list and runs the derivation; PBKDF2 follows the same pattern with its own checks. The
 * HMAC entry points share a helper that keys a copy of a context prepared in openssl_objects().
 */
#include "fenra/crypto/kdf.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <string_view>

#include "fenra/crypto/error.hpp"
#include "openssl_objects.hpp"

namespace fenra::crypto {
namespace {

// OpenSSL takes octet-string parameters through a non-const pointer (it only reads them) and
// may treat a null pointer as an absent value; an empty span may well have a null data().
OSSL_PARAM octets(const char* key, ByteView bytes) {
  static std::uint8_t empty = 0;
  void* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(key, data, bytes.size());
}

OSSL_PARAM digest(const char* name) {
  // A size of 0 makes OpenSSL measure the name with strlen, so it must be NUL-terminated.
  return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name), 0);
}

std::vector<std::uint8_t> hkdf(std::string_view name, const char* digest_name, int mode,
                               ByteView key, ByteView salt, ByteView info, std::size_t length) {
  if (length > kHkdfMaxOutput) {
    throw CryptoError::kdf_parameter(
        fmt::format("{}: invalid number of blocks, too large output", name));
  }
  // Zero length is a valid request, answered with an empty vector before OpenSSL is involved.
  if (length == 0) return {};
  detail::KdfCtx ctx = detail::new_context(detail::openssl_objects().hkdf);
  // Six slots fit the longest list exactly: digest, mode, key, salt, info and the end marker. The
  // entries point at mode and at the caller's bytes, which must therefore stay alive until
  // EVP_KDF_derive returns.
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = digest(digest_name);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = octets(OSSL_KDF_PARAM_KEY, key);
  // No salt parameter at all gives the RFC's default of HashLen zero bytes.
  if (!salt.empty()) *p++ = octets(OSSL_KDF_PARAM_SALT, salt);
  *p++ = octets(OSSL_KDF_PARAM_INFO, info);
  *p = OSSL_PARAM_construct_end();
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    detail::throw_openssl_failure(name);
  }
  return out;
}

std::array<std::uint8_t, 32> hmac(const EVP_MAC_CTX* prepared, ByteView key, ByteView message) {
  // Keying a duplicate leaves the shared prepared context unchanged for the next call.
  detail::MacCtx ctx = detail::duplicate(prepared);
  static const std::uint8_t empty = 0;
  // EVP_MAC_init takes a null key to mean that the key already set should stay, so an empty key
  // needs a real address with length 0.
  const std::uint8_t* key_data = key.empty() ? &empty : key.data();
  std::array<std::uint8_t, 32> tag;
  std::size_t written = 0;
  // Null parameters keep the digest that the prepared context already carries. A tag of any size
  // other than 32 bytes counts as a failure too.
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &written, tag.size()) != 1 || written != tag.size()) {
    detail::throw_openssl_failure("HMAC");
  }
  return tag;
}

}  // namespace

std::vector<std::uint8_t> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                      std::size_t length) {
  return hkdf("hkdf_sha256", "SHA256", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info,
              length);
}

std::vector<std::uint8_t> hkdf_sha3_256(ByteView ikm, ByteView salt, ByteView info,
                                        std::size_t length) {
  return hkdf("hkdf_sha3_256", "SHA3-256", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info,
              length);
}

std::vector<std::uint8_t> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                                             std::size_t length) {
  // The prk is used directly as the key, with no extract step, and the empty salt leaves the salt
  // parameter out.
  return hkdf("hkdf_sha256", "SHA256", EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

std::vector<std::uint8_t> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                             std::uint32_t iterations, std::size_t length) {
  // Checked before the length, so zero iterations throw even when no output is asked for.
  if (iterations == 0) {
    throw CryptoError::kdf_parameter("pbkdf2_hmac_sha256: iters must be > 0");
  }
  if (length == 0) return {};
  detail::KdfCtx ctx = detail::new_context(detail::openssl_objects().pbkdf2);
  // pkcs5 = 1 turns off the SP 800-132 minimums (salt, length, iterations): callers choose
  // their own parameters and RFC 8018 has no such limits.
  int pkcs5 = 1;
  const OSSL_PARAM params[] = {
      digest("SHA256"),
      octets(OSSL_KDF_PARAM_PASSWORD, password),
      octets(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    detail::throw_openssl_failure("pbkdf2_hmac_sha256");
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  return hmac(detail::openssl_objects().hmac_sha256, key, message);
}

std::array<std::uint8_t, 32> hmac_sha3_256(ByteView key, ByteView message) {
  return hmac(detail::openssl_objects().hmac_sha3_256, key, message);
}

}  // namespace fenra::crypto
