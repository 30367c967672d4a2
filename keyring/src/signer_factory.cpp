/*
 * Chooses which signer holds the key for an alias: the TPM plug-in, the platform's Secure Enclave
 * or a software key file. The choice runs over a set of factory functions plus detected
 * capabilities, passed in as one value, so a caller can replace a backend or the key directory
 * without touching the selection logic. The hardware entry point tries the TPM first, then the
 * platform signer, then software; the platform entry point goes directly to software when no
 * hardware is detected.
 */
#include "fenra/keyring/signer_factory.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_directory.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/keyring/secure_enclave.hpp"
#include "fenra/keyring/tpm_signer.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kLogTarget = "fenra_keyring::platform";

// A text as a debug message quotes it: `"` and `\` escaped, tab, carriage return and line feed in
// short form, the other ASCII controls as \u{hex}.
std::string debug_quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kAsciiControls);
}

// The descriptor as the log shows it, e.g.
//   Hardware { hardware_type: TpmFirmware, blob_path: Some("/keys/node.tpmplugin_signer") }
//   SoftwareFile { path: "/keys/node.p256.key" }
std::string debug_form(const StorageDescriptor& descriptor) {
  // Visits the variant with one generic lambda, and each alternative picks its branch at compile
  // time. In the format strings a doubled brace prints as one literal brace.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StorageDescriptor::Hardware>) {
          return fmt::format(
              "Hardware {{ hardware_type: {}, blob_path: {} }}", name(v.hardware_type),
              v.blob_path ? fmt::format("Some({})", debug_quoted(v.blob_path->string()))
                          : std::string("None"));
        } else if constexpr (std::is_same_v<T, StorageDescriptor::SoftwareFile>) {
          return fmt::format("SoftwareFile {{ path: {} }}", debug_quoted(v.path.string()));
        } else if constexpr (std::is_same_v<T, StorageDescriptor::SoftwareOsKeyring>) {
          const std::string_view scope = v.scope == KeyringScope::User     ? "User"
                                         : v.scope == KeyringScope::System ? "System"
                                                                           : "Unknown";
          return fmt::format("SoftwareOsKeyring {{ backend: {}, scope: {} }}",
                             debug_quoted(v.backend), scope);
        } else {
          // Takes whatever alternative has no branch above, so a new one added to the variant
          // would be logged as InMemory until it gets its own.
          return "InMemory";
        }
      },
      descriptor.value);
}

// Announces where the signer's key lives; the descriptor is not kept.
std::unique_ptr<HardwareSigner> declared(std::unique_ptr<HardwareSigner> signer) {
  const StorageDescriptor descriptor = signer->storage_descriptor();
  std::optional<std::string> disk_path;
  bool hardware_backed = false;
  if (const auto* hardware = std::get_if<StorageDescriptor::Hardware>(&descriptor.value)) {
    hardware_backed = true;
    if (hardware->blob_path) disk_path = hardware->blob_path->string();
  } else if (const auto* file = std::get_if<StorageDescriptor::SoftwareFile>(&descriptor.value)) {
    disk_path = file->path.string();
  }
  const std::string descriptor_text = debug_form(descriptor);
  base::log::info(
      kLogTarget, "create_hardware_signer: storage descriptor declared",
      {{"alias", signer->key_id()},
       {"hardware_type", name(signer->hardware_type())},
       {"descriptor", descriptor_text},
       {"is_hardware_backed", hardware_backed},
       disk_path ? base::log::Field("disk_path", *disk_path) : base::log::Field("disk_path")});
  return signer;
}

}  // namespace

// The entries are positional: capabilities, key directory, TPM, platform, software. The three
// signer factories take the same arguments, so a swapped pair would still compile and change the
// selection. No signer is constructed until its factory is called.
SignerBackends SignerBackends::for_this_platform() {
  return SignerBackends{
      platform_capabilities(),
      [] { return default_key_dir(); },
      [](std::string_view alias, const std::filesystem::path& key_dir) {
        return std::unique_ptr<HardwareSigner>(
            std::make_unique<PluginTpmSigner>(std::string(alias), key_dir));
      },
      [](std::string_view alias, const std::filesystem::path& /*key_dir*/) {
        return std::unique_ptr<HardwareSigner>(
            std::make_unique<SecureEnclaveSigner>(std::string(alias)));
      },
      [](std::string_view alias, const std::filesystem::path& key_dir) {
        return std::unique_ptr<HardwareSigner>(
            std::make_unique<SoftwareSigner>(std::string(alias), key_dir));
      },
  };
}

std::unique_ptr<HardwareSigner> create_hardware_signer(std::string_view alias,
                                                       bool require_hardware) {
  return create_hardware_signer(alias, require_hardware, SignerBackends::for_this_platform());
}

// With require_hardware false, a machine without detected hardware still has the TPM plug-in tried
// before it gets the software signer. Every signer returned from here has had its storage
// descriptor logged.
std::unique_ptr<HardwareSigner> create_hardware_signer(std::string_view alias,
                                                       bool require_hardware,
                                                       const SignerBackends& backends) {
  // Once, before any backend: a TPM refusal would otherwise be passed over quietly, and the
  // platform key store would take an alias that no file-backed signer could.
  detail::require_path_component("alias", alias);
  const PlatformCapabilities& caps = backends.capabilities;
  base::log::info(kLogTarget, "create_hardware_signer: starting",
                  {{"hardware_type", name(caps.hardware_type)},
                   {"has_hardware", caps.has_hardware},
                   {"require_hardware", require_hardware}});
  // Checked before any backend runs: when hardware is required but the capabilities report none,
  // the call ends here and the TPM plug-in is not tried.
  if (require_hardware && !caps.has_hardware) {
    throw KeyringError::hardware_not_available(
        "Hardware security module required but not available");
  }
  // Read once, so each backend tried in this call sees the same directory. It stands outside the
  // try block, so an error in finding the directory is reported and not mistaken for an absent
  // TPM.
  const std::filesystem::path key_dir = backends.key_dir();

  // Only a KeyringError means "go on to the next backend"; other exceptions leave the function.
  // The reason is logged at debug level alone, since having no TPM plug-in is an ordinary case.
  try {
    auto signer = backends.tpm(alias, key_dir);
    base::log::info(kLogTarget, "Using fenra-tpm-plugin (dlopen) TPM signer for hardware security");
    return declared(std::move(signer));
  } catch (const KeyringError& e) {
    // The plug-in (if it was loaded at all) was closed when construction failed.
    base::log::debug(kLogTarget, "TPM plugin signer unavailable, continuing signer selection",
                     {{"error", e.what()}});
  }

  // No try block here: if hardware is present but its signer cannot be built, the error reaches
  // the caller. Falling through would quietly put the key in software custody.
  if (caps.has_hardware) {
    auto signer = backends.platform(alias, key_dir);
    base::log::info(kLogTarget, "Using Secure Enclave signer on macOS");
    return declared(std::move(signer));
  }

  if (require_hardware) {
    throw KeyringError::hardware_not_available(
        "No hardware security module available on this platform");
  }
  base::log::info(kLogTarget, "Using software signer (no hardware security module)",
                  {{"key_dir", key_dir.string()}});
  return declared(backends.software(alias, key_dir));
}

// Goes directly to the software signer in the default key directory, with no capability detection
// and no TPM attempt, even on a machine that has hardware.
std::unique_ptr<HardwareSigner> create_software_signer(std::string_view alias) {
  return std::make_unique<SoftwareSigner>(std::string(alias), default_key_dir());
}

std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias) {
  return create_platform_signer(alias, SignerBackends::for_this_platform());
}

std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias,
                                                       const std::filesystem::path& key_dir) {
  SignerBackends backends = SignerBackends::for_this_platform();
  // Replaces only the directory lookup; capabilities and signer factories remain those of this
  // platform. The closure holds its own copy of the path.
  backends.key_dir = [key_dir] { return key_dir; };
  return create_platform_signer(alias, backends);
}

// Differs from create_hardware_signer when no hardware is detected: the software signer is chosen
// at once, without trying the TPM plug-in. The alias is checked here as well, because that path
// never reaches the other function's check.
std::unique_ptr<HardwareSigner> create_platform_signer(std::string_view alias,
                                                       const SignerBackends& backends) {
  detail::require_path_component("alias", alias);
  const PlatformCapabilities& caps = backends.capabilities;
  base::log::info(
      kLogTarget, "Platform signer: detected capabilities",
      {{"hardware_type", name(caps.hardware_type)}, {"has_hardware", caps.has_hardware}});
  if (caps.has_hardware) {
    base::log::info(kLogTarget,
                    fmt::format("Platform signer: attempting hardware signer (alias={})", alias));
    // Passing false does not open a way to software here: the same capabilities go along, so a
    // failed TPM attempt leads to the platform signer, whose errors propagate.
    return create_hardware_signer(alias, false, backends);
  }
  // Returned without passing through declared(), so this path logs no storage descriptor.
  return backends.software(alias, backends.key_dir());
}

}  // namespace fenra::keyring
