#pragma once

// The choice of the node's classical signer, preferring hardware custody: a TPM through the
// loadable plug-in, then the platform's own key store (the Secure Enclave on macOS), then a
// software P-256 key in a file. Every signer handed out has declared its storage descriptor in
// the log first, so that an operator can see where the key lives.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

// What the choice works with. for_this_platform() is the build target's; tests put doubles in.
struct SignerBackends {
  using Build = std::function<std::unique_ptr<HardwareSigner>(
      std::string_view alias, const std::filesystem::path& key_dir)>;

  PlatformCapabilities capabilities;
  // The key directory (default_key_dir).
  std::function<std::filesystem::path()> key_dir;
  Build tpm;       // PluginTpmSigner
  Build platform;  // the platform key store's signer; built only when capabilities say so
  Build software;  // SoftwareSigner

  static SignerBackends for_this_platform();
};

// The signer for `alias` in the default key directory: the TPM plug-in signer when it can be
// built (every failure of it is logged at debug level and passed over), else the platform key
// store's signer when the platform has one, else the software signer. Throws KeyringError:
// HardwareNotAvailable "Hardware security module required but not available" when
// `require_hardware` is set on a platform without a hardware key store (before any plug-in is
// loaded), or the software signer's error.
std::unique_ptr<HardwareSigner> create_hardware_signer(std::string_view alias,
                                                       bool require_hardware);
std::unique_ptr<HardwareSigner> create_hardware_signer(std::string_view alias,
                                                       bool require_hardware,
                                                       const SignerBackends& backends);

// The P-256 SoftwareSigner for `alias` in the default key directory, or its error. No logging
// of its own, no hardware attempt.
std::unique_ptr<HardwareSigner> create_software_signer(std::string_view alias);

// The node's classical signer: create_hardware_signer (hardware not required) on a platform
// with a hardware key store, else create_software_signer. Logs the capabilities first.
std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias);
std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias,
                                                       const SignerBackends& backends);
// The same choice with `key_dir` as the key directory in place of the default one.
std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias,
                                                       const std::filesystem::path& key_dir);

}  // namespace fenra::keyring
