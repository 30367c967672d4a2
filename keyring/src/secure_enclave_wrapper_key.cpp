/*
 * Finds or creates the P-256 wrapper key under a keychain tag. Creation tries the Secure Enclave
 * first and moves to the ordinary keychain only when the error text points to a missing
 * entitlement; other failures reach the caller. Lookup and creation share no state here, so the
 * tag is the sole link between a created key and a later search for it.
 */
#include "secure_enclave_wrapper_key.hpp"

#include <fmt/format.h>

#include <string>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::keyring::detail {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::secure_enclave";

// Error texts as the enclave signer's key creation words them, with the backend named.
void create(const EnclaveKeychain& keychain, std::string_view tag, bool in_enclave,
            const WrapperKeyTexts& texts) {
  // One path serves both backends, so the result handling and message shape stay the same; only
  // the call and the backend name differ.
  const auto result = in_enclave ? keychain.create_enclave_key(tag_bytes(tag))
                                 : keychain.create_keychain_key(tag_bytes(tag));
  const std::string_view backend = in_enclave ? "SE" : "Keychain";
  switch (result.status) {
    case EnclaveKeychain::CreateResult::Status::Ok:
      base::log::info(kTarget, texts.generated,
                      {{"tag", tag}, {"mode", in_enclave ? "Secure Enclave" : "Keychain"}});
      return;
    case EnclaveKeychain::CreateResult::Status::AccessControlFailed:
      throw KeyringError::key_generation_failed(fmt::format(
          "Failed to create access control: {}", result.error.value_or("error code -50")));
    case EnclaveKeychain::CreateResult::Status::CreateFailed:
      break;
  }
  if (result.error) {
    throw KeyringError::key_generation_failed(
        fmt::format("{} wrapper key generation failed: {}", backend, *result.error));
  }
  throw KeyringError::key_generation_failed(
      fmt::format("{} wrapper key generation failed", backend));
}

}  // namespace

// Never returns null: an empty result and a KeyringError from the lookup both end as KeyNotFound,
// so callers may dereference the pointer directly.
std::unique_ptr<EnclaveKeychain::Key> find_wrapper_key(const EnclaveKeychain& keychain,
                                                       std::string_view tag) {
  std::unique_ptr<EnclaveKeychain::Key> key;
  try {
    key = keychain.find_private_key(tag_bytes(tag));
  } catch (const KeyringError&) {
    key.reset();
  }
  if (!key) throw KeyringError::key_not_found(std::string(tag));
  return key;
}

// Meant to be called before find_wrapper_key for the same tag. An existing key is left untouched,
// whichever backend holds it.
WrapperKeyOrigin ensure_wrapper_key(const EnclaveKeychain& keychain, std::string_view tag,
                                    std::string_view alias, const WrapperKeyTexts& texts) {
  bool found = false;
  try {
    found = keychain.find_private_key(tag_bytes(tag)) != nullptr;
  } catch (const KeyringError&) {
    found = false;  // a lookup that fails is a key to create
  }
  if (found) {
    base::log::debug(kTarget, "SE ECIES wrapper key already exists", {{"tag", tag}});
    return WrapperKeyOrigin::Existing;
  }
  base::log::info(kTarget, texts.generating, {{"tag", tag}});
  try {
    create(keychain, tag, true, texts);
    return WrapperKeyOrigin::Enclave;
  } catch (const KeyringError& error) {
    // The decision rests on the message text, so create() must keep passing the platform's error
    // on: "SE wrapper key generation failed: ... -34018" leads to the fallback, while a message
    // with neither marker is rethrown.
    const std::string_view text = error.what();
    if (text.find("-34018") == std::string_view::npos &&
        text.find("MissingEntitlement") == std::string_view::npos) {
      throw;
    }
  }
  base::log::warn(
      kTarget, texts.entitlement,
      {{"tag", tag}, {"alias", alias}, {"custody", "KEYCHAIN_FALLBACK"}, {"hw_backed", false}});
  // Outside the try block, so a failure of the keychain creation goes straight to the caller.
  create(keychain, tag, false, texts);
  if (!texts.keychain_minted.empty()) {
    base::log::warn(kTarget, texts.keychain_minted,
                    {{"tag", tag}, {"custody", "KEYCHAIN_FALLBACK"}, {"hw_backed", false}});
  }
  return WrapperKeyOrigin::Keychain;
}

}  // namespace fenra::keyring::detail
