/*
 * Chooses where an alias's blobs are sealed: the TPM plugin first, then the Secure Enclave, and
 * software storage when both refuse. A backend refuses by throwing KeyringError from its factory,
 * and the first one that returns a storage wins. The choice is made afresh on each call and not
 * recorded, so changing the order also changes where an existing blob is looked for.
 */
#include <memory>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/secure_enclave_blob_storage.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/keyring/tpm_blob_storage.hpp"

namespace fenra::keyring {

namespace {

constexpr std::string_view kTarget = "fenra_keyring::secure_storage";

}  // namespace

SecureBlobBackends platform_secure_blob_backends() {
  // Both entries are factories, so nothing is constructed until the selection calls them, and when
  // the plugin succeeds the enclave is not touched at all.
  return {
      .tpm_plugin = [](std::string_view alias,
                       const std::filesystem::path& dir) -> std::unique_ptr<SecureBlobStorage> {
        return std::make_unique<PluginTpmSecureBlobStorage>(std::string(alias), dir);
      },
      .secure_enclave = [](std::string_view alias,
                           const std::filesystem::path& dir) -> std::unique_ptr<SecureBlobStorage> {
        return std::make_unique<SecureEnclaveSecureBlobStorage>(std::string(alias), dir);
      },
  };
}

std::unique_ptr<SecureBlobStorage> select_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& directory,
    const SecureBlobBackends& backends) {
  // Each hardware backend's error is logged and dropped: only the software storage's failure
  // reaches the caller.
  try {
    // Only a KeyringError moves the search on; any other exception leaves the function without
    // trying the remaining backends.
    auto storage = backends.tpm_plugin(alias, directory);
    base::log::info(kTarget,
                    "Using fenra-tpm-plugin (dlopen) TPM-backed secure storage for wallet seeds",
                    {{"alias", alias}});
    return storage;
  } catch (const KeyringError& error) {
    base::log::debug(kTarget, "TPM plugin storage unavailable, continuing backend selection",
                     {{"alias", alias}, {"error", error.what()}});
  }
  try {
    auto storage = backends.secure_enclave(alias, directory);
    // A keychain fallback is still accepted here: it changes the log level and text, but not the
    // choice. The storage is used without a null check, so the factory has to throw rather than
    // return null.
    if (storage->is_hardware_backed()) {
      base::log::info(kTarget, "secure storage: Secure Enclave (hardware-backed) for wallet seeds",
                      {{"alias", alias}, {"hw_backed", true}});
    } else {
      base::log::warn(kTarget,
                      "secure storage: KEYCHAIN FALLBACK — Secure Enclave unavailable, key is "
                      "software-at-rest (custody degraded; on a macOS CLI this is an "
                      "entitlement/code-signing gap, not a hardware fault)",
                      {{"alias", alias}, {"hw_backed", false}});
    }
    return storage;
  } catch (const KeyringError& error) {
    base::log::warn(kTarget,
                    "Secure Enclave storage initialization failed, falling back to software",
                    {{"alias", alias}, {"error", error.what()}});
  }
  base::log::info(kTarget, "Using software-only secure storage for wallet seeds",
                  {{"alias", alias}});
  return std::make_unique<SoftwareSecureBlobStorage>(std::string(alias), directory);
}

std::unique_ptr<SecureBlobStorage> create_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& directory) {
  return select_secure_blob_storage(alias, directory, platform_secure_blob_backends());
}

}  // namespace fenra::keyring
