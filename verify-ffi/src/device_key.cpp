// The device's Ed25519 key (the handle's MutableEd25519Signer) and the platform signer.

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/types.hpp"
#include "frame.hpp"
#include "handle.hpp"

using namespace fenra::verify_ffi;
namespace log = fenra::base::log;
using fenra::keyring::KeyringError;

namespace {

// The cast is unchecked, so every export must rule out a null handle before calling this.
VerifyHandle& record(void* handle) { return *static_cast<VerifyHandle*>(handle); }

}  // namespace

extern "C" {

// Generates a key only when the signer holds none. An existing key is kept and the call still
// answers success, so success does not prove that a new key was made; callers who want a fresh one
// must delete first.
VerifyStatus fenra_verify_generate_key(void* handle) {
  if (handle == nullptr) {
    log::error(kTarget, "generate_key: null handle");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  auto& signer = *record(handle).ed25519_signer;
  // This check has its own handler outside the guard because a failing has_key() must not end the
  // call. The failure is logged as a warning and generation goes ahead.
  try {
    if (signer.has_key()) {
      log::warn(kTarget, "generate_key: key already exists, delete first if you want a new one");
      return FENRA_VERIFY_SUCCESS;
    }
  } catch (...) {
    log::warn(kTarget, "generate_key: has_key() panicked (JNI issue?): " +
                           panic_text(std::current_exception()) + " - proceeding to generate");
  }
  return guarded(kTarget, "generate_key: panic caught: ", [&]() -> VerifyStatus {
    log::info(kTarget, "Generating new Ed25519 key (ephemeral)",
              {{"hardware_available", signer.hardware_backed()}});
    // The expected keyring failure is caught here for its own log line. Anything else escapes to
    // the guard, and both paths return the internal error status.
    try {
      signer.generate_key();
    } catch (const KeyringError& error) {
      log::error(kTarget, std::string("Failed to generate Ed25519 key: ") + error.what());
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    const auto public_key = signer.get_public_key();
    // The public key is read back only to log it. If the signer has none to give, generation still
    // counts as done and just the log line is skipped.
    if (!public_key) return FENRA_VERIFY_SUCCESS;
    // The log identifies the key by the SHA-256 of its public half, 64 hex digits, and no private
    // material goes into it.
    log::info(kTarget, "Ed25519 key generated successfully",
              {{"fingerprint", fenra::base::hex_encode(fenra::crypto::sha256(*public_key))},
               {"hardware_backed", signer.hardware_backed()}});
    return FENRA_VERIFY_SUCCESS;
  });
}

// Hands a raw 32-byte Ed25519 key to the handle's signer. There is no has_key() check as in
// generate_key, so whatever the signer does with a key it already holds is decided by import_key
// itself.
VerifyStatus fenra_verify_import_key(void* handle, const uint8_t* key, size_t key_len) {
  if (handle == nullptr || key == nullptr) {
    log::error(kTarget, "import_key: null handle or key_data");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  // The length is checked before the span is built, so 31 or 33 bytes are refused without the
  // signer being called.
  if (key_len != 32) {
    log::error(kTarget,
               "import_key: invalid key length " + std::to_string(key_len) + " (expected 32)");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "import_key: panic caught: ", [&]() -> VerifyStatus {
    log::info(kTarget, "Importing Ed25519 key (" + std::to_string(key_len) + " bytes)");
    // A keyring error here means the supplied bytes were not accepted, so it maps to the invalid
    // argument status, while generate and delete map theirs to the internal error.
    try {
      record(handle).ed25519_signer->import_key(std::span<const std::uint8_t>(key, key_len));
    } catch (const KeyringError& error) {
      log::error(kTarget, std::string("Failed to import Ed25519 key: ") + error.what());
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    log::info(kTarget, "Ed25519 key imported successfully");
    return FENRA_VERIFY_SUCCESS;
  });
}

// Clears the key through the same signer that generate, import and sign_ed25519 use, so those
// calls see the change at once.
VerifyStatus fenra_verify_delete_key(void* handle) {
  if (handle == nullptr) {
    log::error(kTarget, "delete_key: null handle");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "delete_key: panic caught: ", [&]() -> VerifyStatus {
    log::info(kTarget, "Deleting Ed25519 key");
    try {
      record(handle).ed25519_signer->clear_key();
    } catch (const KeyringError& error) {
      log::error(kTarget, std::string("Failed to delete Ed25519 key: ") + error.what());
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    log::info(kTarget, "Ed25519 key deleted successfully");
    return FENRA_VERIFY_SUCCESS;
  });
}

// The status doubles as the answer: 1 when a key is held and 0 when not. A 0 here therefore means
// "no key", not plain success, and callers need to compare with 1. An unexpected failure gives -99
// through the guard.
VerifyStatus fenra_verify_has_key(void* handle) {
  if (handle == nullptr) {
    log::error(kTarget, "has_key: null handle");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "has_key: panic caught: ", [&]() -> VerifyStatus {
    const bool held = record(handle).ed25519_signer->has_key();
    log::debug(kTarget, std::string("has_key check: ") + (held ? "true" : "false"));
    return held ? 1 : 0;
  });
}

// Returns the public half of the handle's own Ed25519 key, not that of the platform signer. Having
// no key is an ordinary failed request, and the out-parameters then stay as they were. On success
// the caller owns the buffer and releases it with fenra_verify_free.
VerifyStatus fenra_verify_get_ed25519_public_key(void* handle, uint8_t** out, size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) {
    log::error(kTarget, "get_ed25519_public_key: null arguments");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "get_ed25519_public_key: panic caught: ", [&]() -> VerifyStatus {
    const auto public_key = record(handle).ed25519_signer->get_public_key();
    if (!public_key) {
      log::error(kTarget, "get_ed25519_public_key: no key loaded");
      return FENRA_VERIFY_REQUEST_FAILED;
    }
    if (!write_buffer(*public_key, out, out_len)) {
      log::error(kTarget, "get_ed25519_public_key: malloc failed");
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    log::debug(kTarget,
               "Ed25519 public key returned (" + std::to_string(public_key->size()) + " bytes)");
    return FENRA_VERIFY_SUCCESS;
  });
}

// Returns the platform signer's public key with its algorithm name, as two separate buffers that
// the caller must free one by one. The name has a length and no terminating NUL.
VerifyStatus fenra_verify_get_public_key(void* handle, uint8_t** key, size_t* key_len,
                                         uint8_t** algorithm, size_t* algorithm_len) {
  log::debug(kTarget, "fenra_verify_get_public_key called");
  if (handle == nullptr || key == nullptr || key_len == nullptr || algorithm == nullptr ||
      algorithm_len == nullptr) {
    log::error(kTarget, "fenra_verify_get_public_key: invalid arguments");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "PANIC in fenra_verify_get_public_key: ", [&]() -> VerifyStatus {
    VerifyHandle& h = record(handle);
    fenra::keyring::Bytes public_key;
    try {
      // The key leaves the runtime through the captured local, so the code below relies on the
      // work being complete when block_on returns.
      h.runtime->block_on([&] { public_key = h.platform_signer->public_key(); });
    } catch (const KeyringError& error) {
      log::error(kTarget, std::string("Failed to get public key: Keyring error: ") + error.what());
      return FENRA_VERIFY_REQUEST_FAILED;
    }
    const std::string_view name = fenra::keyring::name(h.platform_signer->algorithm());
    // Both buffers are first held in locals and the four out-parameters are set only after both
    // copies exist. The caller therefore gets either everything or nothing.
    uint8_t* key_buffer = nullptr;
    size_t key_size = 0;
    if (!write_buffer(public_key, &key_buffer, &key_size)) return FENRA_VERIFY_INTERNAL_ERROR;
    uint8_t* name_buffer = nullptr;
    size_t name_size = 0;
    if (!write_buffer(name, &name_buffer, &name_size)) {
      // The key buffer has not been handed over yet, so nobody else could free it if the second
      // copy fails.
      fenra_verify_free(key_buffer);
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    *key = key_buffer;
    *key_len = key_size;
    *algorithm = name_buffer;
    *algorithm_len = name_size;
    return FENRA_VERIFY_SUCCESS;
  });
}

// Signs with the platform signer, on the handle's runtime. The signature matches the key from
// fenra_verify_get_public_key, not the one from fenra_verify_get_ed25519_public_key.
VerifyStatus fenra_verify_sign(void* handle, const uint8_t* data, size_t data_len,
                               uint8_t** signature, size_t* signature_len) {
  return guarded(kTarget, "PANIC in fenra_verify_sign: ", [&]() -> VerifyStatus {
    log::debug(kTarget, "fenra_verify_sign called (data_len=" + std::to_string(data_len) + ")");
    // The arguments are checked inside the guard, so a failure while logging is caught as well.
    // Data must be non-null even when data_len is 0.
    if (handle == nullptr || data == nullptr || signature == nullptr || signature_len == nullptr) {
      log::error(kTarget, "fenra_verify_sign: invalid arguments");
      return FENRA_VERIFY_INVALID_ARGUMENT;
    }
    VerifyHandle& h = record(handle);
    fenra::keyring::Bytes produced;
    try {
      h.runtime->block_on([&] {
        produced = h.platform_signer->sign(std::span<const std::uint8_t>(data, data_len));
      });
    } catch (const KeyringError& error) {
      log::error(kTarget, std::string("Signing failed: Keyring error: ") + error.what());
      return FENRA_VERIFY_REQUEST_FAILED;
    }
    if (!write_buffer(produced, signature, signature_len)) return FENRA_VERIFY_INTERNAL_ERROR;
    return FENRA_VERIFY_SUCCESS;
  });
}

// Signs with the handle's Ed25519 key by a direct call, without the runtime that fenra_verify_sign
// goes through. It has its own handlers in place of the guard.
VerifyStatus fenra_verify_sign_ed25519(void* handle, const uint8_t* data, size_t data_len,
                                       uint8_t** signature, size_t* signature_len) {
  if (handle == nullptr || data == nullptr || signature == nullptr || signature_len == nullptr) {
    log::error(kTarget, "sign_ed25519: null arguments");
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  log::debug(kTarget, "Signing " + std::to_string(data_len) + " bytes with Ed25519 key");
  fenra::crypto::Ed25519Signature produced;
  try {
    produced = record(handle).ed25519_signer->sign(std::span<const std::uint8_t>(data, data_len));
  } catch (const KeyringError& error) {
    log::error(kTarget, std::string("Ed25519 signing failed: ") + error.what());
    return FENRA_VERIFY_REQUEST_FAILED;
  } catch (...) {
    log::error(kTarget, "sign_ed25519: panic caught: " + panic_text(std::current_exception()));
    return FENRA_VERIFY_INTERNAL_ERROR;
  }
  // The signature is copied out only after signing succeeded, so the caller's pointers are
  // untouched on every error path.
  if (!write_buffer(produced, signature, signature_len)) {
    log::error(kTarget, "sign_ed25519: malloc failed");
    return FENRA_VERIFY_INTERNAL_ERROR;
  }
  log::debug(kTarget,
             "Ed25519 signature generated (" + std::to_string(produced.size()) + " bytes)");
  return FENRA_VERIFY_SUCCESS;
}

}  // extern "C"
