#pragma once

// The small value types the keyring's interfaces exchange: the algorithms (shared with the
// cryptographic primitives), where a key is held, the options of key generation and what the
// build target offers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/crypto/algorithm.hpp"

namespace fenra::keyring {

using crypto::ClassicalAlgorithm;
using crypto::name;
using crypto::PqcAlgorithm;

// Owned byte strings: keys, signatures, blobs, attestation evidence.
using Bytes = std::vector<std::uint8_t>;

// Where a key is held. The numeric codes are stable; the debug and serialized forms are the
// variant name as written.
enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
  ExternalSecureElement = 13,
};

// The variant name as written, e.g. "MacOsSecureEnclave".
constexpr std::string_view name(HardwareType type) noexcept {
  switch (type) {
    case HardwareType::AndroidKeystore:
      return "AndroidKeystore";
    case HardwareType::AndroidStrongbox:
      return "AndroidStrongbox";
    case HardwareType::IosSecureEnclave:
      return "IosSecureEnclave";
    case HardwareType::TpmDiscrete:
      return "TpmDiscrete";
    case HardwareType::TpmFirmware:
      return "TpmFirmware";
    case HardwareType::IntelSgx:
      return "IntelSgx";
    case HardwareType::SoftwareOnly:
      return "SoftwareOnly";
    case HardwareType::AwsCloudHsm:
      return "AwsCloudHsm";
    case HardwareType::AzureHsm:
      return "AzureHsm";
    case HardwareType::GcpCloudHsm:
      return "GcpCloudHsm";
    case HardwareType::YubiHsm:
      return "YubiHsm";
    case HardwareType::MacOsSecureEnclave:
      return "MacOsSecureEnclave";
    case HardwareType::ExternalSecureElement:
      return "ExternalSecureElement";
  }
  return "?";
}

// The argument of HardwareSigner::generate_key.
struct KeyGenOptions {
  // The name of the key to generate.
  std::string alias;
  // When set, a signer that cannot hold the key in hardware refuses with HardwareError instead
  // of falling back to software.
  bool require_hardware = false;
};

// What the build target offers, fixed at compile time.
struct PlatformCapabilities {
  HardwareType hardware_type;
  bool has_hardware;
  bool operator==(const PlatformCapabilities&) const = default;
};

// This build has no hardware key store: keys are held in software, and the platform signer is
// the software one.
constexpr PlatformCapabilities platform_capabilities() noexcept {
  return {HardwareType::SoftwareOnly, false};
}

}  // namespace fenra::keyring
