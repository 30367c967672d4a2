#pragma once

// The one error type of the keyring: every fallible signer, key store and blob storage operation
// throws it. Each variant carries at most one text; what() is the variant's fixed display text
// with that text inserted.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::keyring {

class KeyringError : public base::Error {
 public:
  // Declaration order is part of the contract (callers and exports switch on it).
  enum class Kind : std::uint8_t {
    NoPlatformSupport,
    HardwareNotAvailable,
    KeyNotFound,
    KeyAlreadyExists,
    KeyGenerationFailed,
    SigningFailed,
    AttestationFailed,
    AuthenticationRequired,
    AuthenticationFailed,
    HardwareError,
    PlatformError,
    SerializationError,
    InvalidConfiguration,
    NotSupported,
    InitializationFailed,
    InvalidKey,
    StorageFailed,
    OperationFailed,
  };

  static KeyringError no_platform_support();
  static KeyringError hardware_not_available(std::string reason);
  static KeyringError key_not_found(std::string alias);
  static KeyringError key_already_exists(std::string alias);
  static KeyringError key_generation_failed(std::string reason);
  static KeyringError signing_failed(std::string reason);
  static KeyringError attestation_failed(std::string reason);
  static KeyringError authentication_required();
  static KeyringError authentication_failed();
  static KeyringError hardware_error(std::string reason);
  static KeyringError platform_error(std::string message);
  static KeyringError serialization_error(std::string text);
  static KeyringError invalid_configuration(std::string reason);
  static KeyringError not_supported(std::string operation);
  static KeyringError initialization_failed(std::string reason);
  static KeyringError invalid_key(std::string reason);
  static KeyringError storage_failed(std::string reason);
  static KeyringError operation_failed(std::string reason);

  Kind kind() const noexcept { return kind_; }

  // The variant's text (reason, alias, message, operation or the unnamed text of
  // SerializationError); empty for the three variants that carry none.
  const std::string& field() const noexcept { return field_; }

  // The debug rendering, in one of three shapes:
  //   NoPlatformSupport                    variants without a text
  //   KeyNotFound { alias: "node-key" }    variants with a named text
  //   SerializationError("bad header")     the variant with an unnamed text
  // The text is quoted with `"` and `\` escaped as `\"` and `\\`, newline, carriage return and
  // tab as `\n`, `\r`, `\t`, other control characters as `\u{1f}` (lowercase hex, no leading
  // zeros); every other byte is copied unchanged.
  std::string debug_string() const;

  // The variant's name as written in its declaration, e.g. "KeyNotFound".
  static const char* kind_name(Kind kind) noexcept;

 private:
  KeyringError(Kind kind, std::string field);

  Kind kind_;
  std::string field_;
};

}  // namespace fenra::keyring
