#pragma once

// The authoritative statement of where a signer's key material lives, read by observability
// surfaces and handed to callers of the exported key functions in its serialized form.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/keyring/types.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::keyring {

// The scope of a key held by the operating system's key ring.
enum class KeyringScope : std::uint8_t { User, System, Unknown };

// The variant name as written in debug form: "User", "System" or "Unknown".
constexpr std::string_view debug_name(KeyringScope scope) noexcept {
  switch (scope) {
    case KeyringScope::User:
      return "User";
    case KeyringScope::System:
      return "System";
    case KeyringScope::Unknown:
      return "Unknown";
  }
  return "?";
}

// "user", "system" or "unknown".
constexpr std::string_view name(KeyringScope scope) noexcept {
  switch (scope) {
    case KeyringScope::User:
      return "user";
    case KeyringScope::System:
      return "system";
    case KeyringScope::Unknown:
      return "unknown";
  }
  return "?";
}

struct StorageDescriptor {
  // Held by a hardware store. `blob_path` names the wrapped envelope of the key when one lies on
  // disk (TPM-wrapped key, Android key store); absent when the key never leaves the hardware.
  struct Hardware {
    HardwareType hardware_type;
    std::optional<std::filesystem::path> blob_path;
    bool operator==(const Hardware&) const = default;
  };
  // Software key material in a file.
  struct SoftwareFile {
    std::filesystem::path path;
    bool operator==(const SoftwareFile&) const = default;
  };
  // A software key held by the operating system's key ring.
  struct SoftwareOsKeyring {
    std::string backend;
    KeyringScope scope;
    bool operator==(const SoftwareOsKeyring&) const = default;
  };
  // Only in process memory; the key dies with the process.
  struct InMemory {
    bool operator==(const InMemory&) const = default;
  };

  std::variant<Hardware, SoftwareFile, SoftwareOsKeyring, InMemory> value;

  bool operator==(const StorageDescriptor&) const = default;

  // The variant in snake case: "hardware", "software_file", "software_os_keyring", "in_memory".
  std::string_view kind() const noexcept;

  // One object: "kind" first, then the variant's fields in declaration order. HardwareType is
  // written by its variant name, an absent blob path as null, the scope by name(KeyringScope).
  // Paths are written as UTF-8 text; bytes of a path that are not UTF-8 become U+FFFD.
  base::json::Value to_json() const;

  // to_json() as compact JSON text, e.g.
  // {"kind":"hardware","hardware_type":"MacOsSecureEnclave","blob_path":null}.
  std::string serialize() const;

  // The debug form that logs show: `InMemory`, or the variant name with its fields in
  // declaration order, e.g.
  //   Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }
  //   SoftwareOsKeyring { backend: "secret-service", scope: User }
  // Texts and paths are quoted and escaped (a path's bytes that are not UTF-8 as \xHH), a
  // present blob path is `Some("…")`. `alternate` is the pretty form: one field per line,
  // indented by four spaces, each with a trailing comma, a nested value's lines one level deeper.
  std::string debug_string(bool alternate = false) const;
};

}  // namespace fenra::keyring
