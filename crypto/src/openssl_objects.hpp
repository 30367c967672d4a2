#pragma once

// The OpenSSL objects the primitives use, fetched and prepared once per process (an implicit
// fetch on every call costs a lock and a provider lookup). The shared objects are only ever
// read, so any thread may use them; they live until exit. MACs: each call duplicates a context
// prepared with its digest. KDFs: OpenSSL 3.0 cannot duplicate HKDF or PBKDF2 contexts, so each
// call makes a context from the fetched KDF and names the digest in its parameters.

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace fenra::crypto::detail {

struct OpensslObjects {
  EVP_MD* sha256;
  EVP_MD* sha3_256;
  EVP_KDF* hkdf;
  EVP_KDF* pbkdf2;
  // Contexts with their digest already set; never used directly, only duplicated.
  EVP_MAC_CTX* hmac_sha256;
  EVP_MAC_CTX* hmac_sha3_256;
};

const OpensslObjects& openssl_objects();

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A fresh context of a fetched KDF; throws on allocation failure.
KdfCtx new_context(EVP_KDF* kdf);
// A fresh copy of a prepared context; throws on allocation failure.
MacCtx duplicate(const EVP_MAC_CTX* prepared);

// For OpenSSL failures no input can cause (allocation, a broken provider): throws
// std::runtime_error naming the operation and OpenSSL's queued reason.
[[noreturn]] void throw_openssl_failure(std::string_view operation);

// A digest computed piece by piece over a fetched algorithm, as the streaming hashes keep it.
// Failures throw naming `name` and the step ("sha256 update"); a finished digest takes nothing
// until it is restarted.
class StreamingDigest {
 public:
  StreamingDigest(const EVP_MD* md, std::string_view name);
  ~StreamingDigest();
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;

  void update(const void* data, std::size_t size);
  // Writes exactly `size` bytes of digest to `out`.
  void finish(unsigned char* out, std::size_t size);
  void restart();
  // The state so far, copied into `into` (a digest of the same algorithm).
  void copy_to(StreamingDigest& into) const;

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
  std::string_view name_;
  bool finished_ = false;
};

}  // namespace fenra::crypto::detail
