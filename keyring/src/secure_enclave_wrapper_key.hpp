#pragma once

// The P-256 wrapper key that the Secure Enclave blob storage and the enclave-wrapped Ed25519
// key encrypt to: found by its keychain tag, else created in the Secure Enclave, else (a process
// without the code-signing entitlement) in the ordinary keychain. The two users differ only in
// their log texts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/secure_enclave.hpp"

namespace fenra::keyring::detail {

struct WrapperKeyTexts {
  std::string_view generating;   // INFO before the enclave key is created
  std::string_view generated;    // INFO after a key is created (fields tag, mode)
  std::string_view entitlement;  // WARN before falling back to the keychain
  // WARN after the keychain key was created; empty for none.
  std::string_view keychain_minted;
};

enum class WrapperKeyOrigin : std::uint8_t {
  Existing,  // an earlier run made it, in the enclave or not
  Enclave,   // created now inside the Secure Enclave
  Keychain,  // created now in the ordinary keychain
};

// Throws the KeyringError of a creation that failed for another reason than the entitlement,
// or of the keychain fallback.
WrapperKeyOrigin ensure_wrapper_key(const EnclaveKeychain& keychain, std::string_view tag,
                                    std::string_view alias, const WrapperKeyTexts& texts);

inline std::span<const std::uint8_t> tag_bytes(std::string_view tag) {
  return {reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()};
}

// The wrapper key, or KeyNotFound with the tag (a lookup that fails counts as not found).
std::unique_ptr<EnclaveKeychain::Key> find_wrapper_key(const EnclaveKeychain& keychain,
                                                       std::string_view tag);

}  // namespace fenra::keyring::detail
