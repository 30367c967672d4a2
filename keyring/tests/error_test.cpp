/*
 * Pins the texts and enum values that KeyringError exposes. A table built by one helper pairs an
 * error from each factory with its expected kind, kind name, display text and debug text, and the
 * first test walks it, taking the row index as the expected enum value. The other tests cover what
 * the table's plain "x" cannot show: quotes, control bytes, empty text and catching through the
 * base class.
 */
#include "fenra/keyring/error.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fenra::keyring {
namespace {

using Kind = KeyringError::Kind;

// The expected values are written out by hand, not derived from `error`, so a changed message has
// to be changed here too. The rows are copied out of an initializer list, so the error type must
// stay copyable.
struct Case {
  KeyringError error;
  Kind kind;
  const char* kind_name;
  std::string display;
  std::string debug;
};

// One row per variant, in declaration order; the text "x" stands for the carried value.
std::vector<Case> all_variants() {
  // Variants without a carried value have a debug form that is just the name. The others print as
  // a struct with one named field, except SerializationError, which prints its text in parentheses
  // with no field name.
  return {
      {KeyringError::no_platform_support(), Kind::NoPlatformSupport, "NoPlatformSupport",
       "No hardware security module available on this platform", "NoPlatformSupport"},
      {KeyringError::hardware_not_available("x"), Kind::HardwareNotAvailable,
       "HardwareNotAvailable", "Hardware not available: x",
       R"(HardwareNotAvailable { reason: "x" })"},
      {KeyringError::key_not_found("x"), Kind::KeyNotFound, "KeyNotFound", "Key not found: x",
       R"(KeyNotFound { alias: "x" })"},
      {KeyringError::key_already_exists("x"), Kind::KeyAlreadyExists, "KeyAlreadyExists",
       "Key already exists: x", R"(KeyAlreadyExists { alias: "x" })"},
      {KeyringError::key_generation_failed("x"), Kind::KeyGenerationFailed, "KeyGenerationFailed",
       "Key generation failed: x", R"(KeyGenerationFailed { reason: "x" })"},
      {KeyringError::signing_failed("x"), Kind::SigningFailed, "SigningFailed", "Signing failed: x",
       R"(SigningFailed { reason: "x" })"},
      {KeyringError::attestation_failed("x"), Kind::AttestationFailed, "AttestationFailed",
       "Attestation failed: x", R"(AttestationFailed { reason: "x" })"},
      {KeyringError::authentication_required(), Kind::AuthenticationRequired,
       "AuthenticationRequired", "User authentication required", "AuthenticationRequired"},
      {KeyringError::authentication_failed(), Kind::AuthenticationFailed, "AuthenticationFailed",
       "User authentication failed", "AuthenticationFailed"},
      {KeyringError::hardware_error("x"), Kind::HardwareError, "HardwareError",
       "Hardware security error: x", R"(HardwareError { reason: "x" })"},
      {KeyringError::platform_error("x"), Kind::PlatformError, "PlatformError", "Platform error: x",
       R"(PlatformError { message: "x" })"},
      {KeyringError::serialization_error("x"), Kind::SerializationError, "SerializationError",
       "Serialization error: x", R"(SerializationError("x"))"},
      {KeyringError::invalid_configuration("x"), Kind::InvalidConfiguration, "InvalidConfiguration",
       "Invalid configuration: x", R"(InvalidConfiguration { reason: "x" })"},
      {KeyringError::not_supported("x"), Kind::NotSupported, "NotSupported",
       "Operation not supported: x", R"(NotSupported { operation: "x" })"},
      {KeyringError::initialization_failed("x"), Kind::InitializationFailed, "InitializationFailed",
       "Initialization failed: x", R"(InitializationFailed { reason: "x" })"},
      {KeyringError::invalid_key("x"), Kind::InvalidKey, "InvalidKey", "Invalid key: x",
       R"(InvalidKey { reason: "x" })"},
      {KeyringError::storage_failed("x"), Kind::StorageFailed, "StorageFailed", "Storage failed: x",
       R"(StorageFailed { reason: "x" })"},
      {KeyringError::operation_failed("x"), Kind::OperationFailed, "OperationFailed",
       "Operation failed: x", R"(OperationFailed { reason: "x" })"},
  };
}

TEST(KeyringError, EveryVariantInDeclarationOrderWithItsTexts) {
  const std::vector<Case> cases = all_variants();
  // A new variant needs its row at the matching position and a higher count here. The assertion
  // ends the test early, since the index checks below mean little with a row missing.
  ASSERT_EQ(cases.size(), 18u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind_name);
    // Ties the table to the enum's numeric values: KeyNotFound is the third row, so its value must
    // be 2. Reordering enumerators or inserting one in the middle fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Both sides are C strings, so the characters have to be compared; EXPECT_EQ would compare the
    // two addresses.
    EXPECT_STREQ(KeyringError::kind_name(c.kind), c.kind_name);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(KeyringError, CarriesItsTextUnchangedAndIsCaughtAsBaseError) {
  const std::string alias = "node key: \"primary\"";
  try {
    // Caught by reference, the exception keeps its dynamic type, which the dynamic_cast below
    // relies on; catching by value would slice it down to base::Error.
    throw KeyringError::key_not_found(alias);
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Key not found: node key: \"primary\"");
    const auto* keyring = dynamic_cast<const KeyringError*>(&e);
    ASSERT_NE(keyring, nullptr);
    // field() returns the raw text, with neither the display prefix nor the escapes of the debug
    // form.
    EXPECT_EQ(keyring->field(), alias);
  }
  EXPECT_EQ(KeyringError::authentication_failed().field(), "");
  // An empty text still displays its template's prefix.
  EXPECT_STREQ(KeyringError::invalid_key("").what(), "Invalid key: ");
}

TEST(KeyringError, DebugFormEscapesTheText) {
  EXPECT_EQ(KeyringError::platform_error("a\"b\\c").debug_string(),
            R"(PlatformError { message: "a\"b\\c" })");
  // In the raw literal \n, \r and \t are two characters each, so the debug form stays on one line.
  EXPECT_EQ(KeyringError::serialization_error("l1\nl2\r\t").debug_string(),
            R"(SerializationError("l1\nl2\r\t"))");
  EXPECT_EQ(KeyringError::storage_failed(std::string("\x01\x1f\x7f", 3)).debug_string(),
            R"(StorageFailed { reason: "\u{1}\u{1f}\u{7f}" })");
  // Non-ASCII text passes through byte for byte.
  EXPECT_EQ(KeyringError::key_not_found("clé").debug_string(), R"(KeyNotFound { alias: "clé" })");
}

}  // namespace
}  // namespace fenra::keyring
