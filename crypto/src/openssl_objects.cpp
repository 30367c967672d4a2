/*
 * Fetches and prepares the shared OpenSSL objects, makes per-call contexts from them, and wraps a
 * digest context for streaming use. The first call to openssl_objects builds the whole set;
 * new_context and duplicate then hand out contexts owned by the caller. Failures end in
 * throw_openssl_failure, which turns OpenSSL's error queue into an exception.
 */
#include "openssl_objects.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <stdexcept>

namespace fenra::crypto::detail {
namespace {

template <typename T>
T* require(T* object, std::string_view what) {
  if (object == nullptr) throw_openssl_failure(what);
  return object;
}

OSSL_PARAM digest_param(const char* digest) {
  // Length 0 makes OpenSSL measure the string itself. The parameter keeps the pointer, so the name
  // must live until the parameters have been applied.
  return OSSL_PARAM_construct_utf8_string(OSSL_ALG_PARAM_DIGEST, const_cast<char*>(digest), 0);
}

EVP_MAC_CTX* prepared_mac(EVP_MAC* mac, const char* digest) {
  EVP_MAC_CTX* ctx = require(EVP_MAC_CTX_new(mac), "EVP_MAC_CTX_new");
  const OSSL_PARAM params[] = {digest_param(digest), OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) throw_openssl_failure("MAC digest setup");
  return ctx;
}

OpensslObjects prepare_all() {
  // The MAC object stays referenced by the prepared contexts.
  EVP_MAC* hmac = require(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "fetch HMAC");
  return OpensslObjects{
      require(EVP_MD_fetch(nullptr, "SHA256", nullptr), "fetch SHA256"),
      require(EVP_MD_fetch(nullptr, "SHA3-256", nullptr), "fetch SHA3-256"),
      require(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "fetch HKDF"),
      require(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), "fetch PBKDF2"),
      prepared_mac(hmac, "SHA256"),
      prepared_mac(hmac, "SHA3-256"),
  };
}

}  // namespace

// Initialisation of the static is thread-safe; if prepare_all throws, the static stays unset and
// the next call tries again.
const OpensslObjects& openssl_objects() {
  // Never freed: other statics may still derive or hash during exit.
  static const OpensslObjects objects = prepare_all();
  return objects;
}

KdfCtx new_context(EVP_KDF* kdf) {
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) throw_openssl_failure("EVP_KDF_CTX_new");
  return ctx;
}

MacCtx duplicate(const EVP_MAC_CTX* prepared) {
  MacCtx ctx(EVP_MAC_CTX_dup(prepared));
  if (!ctx) throw_openssl_failure("EVP_MAC_CTX_dup");
  return ctx;
}

void throw_openssl_failure(std::string_view operation) {
  // Takes the oldest queued error and drops the rest, so they cannot be reported as the reason for
  // a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  throw std::runtime_error(
      fmt::format("OpenSSL {} failed: {}", operation, reason != nullptr ? reason : "no reason"));
}

StreamingDigest::StreamingDigest(const EVP_MD* md, std::string_view name)
    : ctx_(EVP_MD_CTX_new()), md_(md), name_(name) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw_openssl_failure(fmt::format("{} init", name_));
  }
}

StreamingDigest::~StreamingDigest() { EVP_MD_CTX_free(ctx_); }

void StreamingDigest::update(const void* data, std::size_t size) {
  // The finished_ test comes first, so a finished digest throws without OpenSSL being called.
  if (finished_ || EVP_DigestUpdate(ctx_, data, size) != 1) {
    throw_openssl_failure(fmt::format("{} update", name_));
  }
}

void StreamingDigest::finish(unsigned char* out, std::size_t size) {
  unsigned int written = 0;
  if (finished_ || EVP_DigestFinal_ex(ctx_, out, &written) != 1 || written != size) {
    throw_openssl_failure(fmt::format("{} finish", name_));
  }
  finished_ = true;
}

void StreamingDigest::restart() {
  // Passing md_ again starts an empty message on the same context, whether or not the previous one
  // was finished.
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) {
    throw_openssl_failure(fmt::format("{} init", name_));
  }
  finished_ = false;
}

void StreamingDigest::copy_to(StreamingDigest& into) const {
  if (finished_ || EVP_MD_CTX_copy_ex(into.ctx_, ctx_) != 1) {
    throw_openssl_failure(fmt::format("{} clone", name_));
  }
  // The target now holds a running state, so it accepts input even if it had been finished before.
  into.finished_ = false;
}

}  // namespace fenra::crypto::detail
