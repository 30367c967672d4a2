#pragma once

// The keyring's only way to a TPM: a separately shipped native library, loaded at run time, that
// exports a small C interface of plain functions over byte buffers. This header is the loader
// and the two routines every call goes through (the status check and the quote parser).
//
// The plug-in's C interface, as the keyring calls it (every status is 0 on success; `out` and
// `out_len` are set to null and 0 by the keyring before each call and written by the plug-in;
// buffers the plug-in returns are handed back to fenra_tpm_free):
//
//   uint32_t fenra_tpm_plugin_abi_version(void);                                 required
//   int fenra_tpm_available(void);             1 = a usable TPM is present        required
//   int fenra_tpm_seal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len);
//   int fenra_tpm_unseal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len);
//   void fenra_tpm_free(uint8_t* ptr, size_t len);                               required
//   -- signer group, ABI 2 and 3, all three or none:
//   int fenra_tpm_signer_create(uint8_t** out, size_t* out_len);
//   int fenra_tpm_signer_public(const uint8_t* blob, size_t blob_len, uint8_t** out,
//                               size_t* out_len);
//   int fenra_tpm_signer_sign(const uint8_t* blob, size_t blob_len, const uint8_t* msg,
//                             size_t msg_len, uint8_t** out, size_t* out_len);
//   -- attestation group, ABI 3, all three or none:
//   int fenra_tpm_ak_create(uint8_t** out, size_t* out_len);
//   int fenra_tpm_quote(const uint8_t* ak, size_t ak_len, const uint8_t* nonce,
//                       size_t nonce_len, uint8_t** out, size_t* out_len);
//   int fenra_tpm_ek_certificate(uint8_t** out, size_t* out_len);
//
// Key blobs, sealed data, quotes and certificates are the plug-in's own formats; the keyring
// passes them through as opaque bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

// The environment variable naming the plug-in library (a path, or a bare name for the dynamic
// loader's search).
inline constexpr const char* kTpmPluginEnv = "FENRA_TPM_PLUGIN";

// The library asked for when kTpmPluginEnv is unset.
#if defined(__APPLE__)
inline constexpr const char* kDefaultTpmPluginName = "libfenra_tpm_plugin.dylib";
#else
inline constexpr const char* kDefaultTpmPluginName = "libfenra_tpm_plugin.so";
#endif

// The ABI versions this build speaks: 1 seals only, 2 adds the signer group, 3 the attestation
// group.
inline constexpr std::uint32_t kTpmPluginMinAbi = 1;
inline constexpr std::uint32_t kTpmPluginMaxAbi = 3;

// The four fields of a quote output, in their order on the wire.
struct TpmQuoteFields {
  Bytes quoted;     // the structure the attestation key signed
  Bytes signature;  // the attestation key's signature over `quoted`
  Bytes pcr_selection;
  Bytes ak_public_key;
  bool operator==(const TpmQuoteFields&) const = default;
};

// Splits a quote output: exactly four fields back to back, each a 4-byte little-endian length
// and that many bytes, nothing after the fourth. Throws KeyringError::HardwareError with
// "fenra-tpm-plugin quote framing truncated" when a length runs past the end, or
// "fenra-tpm-plugin quote framing malformed (expected 4 fields)" for any other shape.
TpmQuoteFields parse_tpm_quote(std::span<const std::uint8_t> output);

// One loaded plug-in. Owns the library handle alone (no sharing between objects) and closes it
// when destroyed. Movable, not copyable.
//
// Thread rules: the object itself is immutable after load and every call is const; calls may
// come from any thread. The plug-in must accept concurrent calls, since several objects (a
// storage being built, one or more signers) each hold their own TpmPlugin; a signer serialises
// its own calls.
class TpmPlugin {
 public:
  // Opens the library named by FENRA_TPM_PLUGIN (else kDefaultTpmPluginName) with
  // RTLD_LAZY | RTLD_LOCAL, checks its ABI version and resolves its entries. Throws
  // KeyringError: NotSupported when the library cannot be opened or speaks an ABI outside
  // kTpmPluginMinAbi..kTpmPluginMaxAbi, HardwareError when a required symbol is missing. An
  // optional group with any member missing is held as absent; that is no load error.
  static TpmPlugin load();

  TpmPlugin(TpmPlugin&& other) noexcept;
  TpmPlugin& operator=(TpmPlugin&& other) noexcept;
  TpmPlugin(const TpmPlugin&) = delete;
  TpmPlugin& operator=(const TpmPlugin&) = delete;
  ~TpmPlugin();

  std::uint32_t abi_version() const noexcept { return abi_version_; }
  bool has_signer() const noexcept { return signer_create_ != nullptr; }
  bool has_attestation() const noexcept { return ak_create_ != nullptr; }

  // The probe's value as the plug-in returned it; anything but 1 means "no TPM".
  int available() const;

  Bytes seal(std::span<const std::uint8_t> data) const;
  Bytes unseal(std::span<const std::uint8_t> data) const;

  // The signer group. Without it each throws KeyringError::NotSupported with
  // "fenra-tpm-plugin has no signer path (ABI v1)".
  Bytes signer_create() const;
  Bytes signer_public(std::span<const std::uint8_t> key_blob) const;
  Bytes signer_sign(std::span<const std::uint8_t> key_blob,
                    std::span<const std::uint8_t> message) const;

  // The attestation group. Without it each throws KeyringError::NotSupported with
  // "fenra-tpm-plugin has no quote path (ABI < v3)".
  Bytes ak_create() const;
  TpmQuoteFields quote(std::span<const std::uint8_t> ak_blob,
                       std::span<const std::uint8_t> nonce) const;
  Bytes ek_certificate() const;

  // The C entry types of the plug-in interface above.
  using AbiVersionFn = std::uint32_t (*)();
  using AvailableFn = int (*)();
  using TransformFn = int (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*);
  using FreeFn = void (*)(std::uint8_t*, std::size_t);
  using CreateFn = int (*)(std::uint8_t**, std::size_t*);
  using SignFn = int (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                         std::uint8_t**, std::size_t*);

 private:
  TpmPlugin() = default;
  void close() noexcept;

  // The status check every buffer-returning entry goes through: a non-zero status throws
  // HardwareError "fenra-tpm-plugin {operation} failed (code {status})" and leaves the output
  // alone; otherwise the output is copied (null or empty gives empty bytes) and handed back to
  // fenra_tpm_free.
  Bytes take_output(std::string_view operation, int status, std::uint8_t* out,
                    std::size_t out_len) const;

  void* handle_ = nullptr;
  std::uint32_t abi_version_ = 0;
  AvailableFn available_ = nullptr;
  TransformFn seal_ = nullptr;
  TransformFn unseal_ = nullptr;
  FreeFn free_ = nullptr;
  // Signer group: all three set or all three null.
  CreateFn signer_create_ = nullptr;
  TransformFn signer_public_ = nullptr;
  SignFn signer_sign_ = nullptr;
  // Attestation group: all three set or all three null.
  CreateFn ak_create_ = nullptr;
  SignFn quote_ = nullptr;
  CreateFn ek_certificate_ = nullptr;
};

}  // namespace fenra::keyring
