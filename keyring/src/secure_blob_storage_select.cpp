#include <memory>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/software_blob_storage.hpp"

namespace fenra::keyring {

namespace {

constexpr std::string_view kTarget = "fenra_keyring::secure_storage";

}  // namespace

std::unique_ptr<SecureBlobStorage> create_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& directory) {
  // Neither the TPM plug-in's blob store nor the Secure Enclave's exists on this build.
  base::log::debug(kTarget, "TPM plugin storage unavailable, continuing backend selection",
                   {{"alias", alias}});
  base::log::warn(kTarget, "Secure Enclave storage initialization failed, falling back to software",
                  {{"alias", alias}});
  auto storage = std::make_unique<SoftwareSecureBlobStorage>(std::string(alias), directory);
  base::log::info(kTarget, "Using software-only secure storage for wallet seeds",
                  {{"alias", alias}, {"directory", directory.string()}});
  return storage;
}

}  // namespace fenra::keyring
