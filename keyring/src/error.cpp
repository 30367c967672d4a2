/*
 * Builds the keyring's exceptions and their texts from one table. A factory pairs a Kind with its
 * text, and the constructor looks up that Kind's row to compose what(). The same row later gives
 * debug_string its shape and kind_name its name. The lookup is by position, so the table's rows
 * must stay in the order of the enum.
 */
#include "fenra/keyring/error.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::keyring {
namespace {

struct VariantInfo {
  std::string_view name;
  // Empty for the variants without a text and for the unnamed text of SerializationError.
  std::string_view field_name;
  // The display text is `prefix` followed by the variant's text; variants without a text
  // display `prefix` alone.
  std::string_view prefix;
  // Decides whether the stored field appears in the display and debug texts; when false, the field
  // is ignored even if it is not empty.
  bool has_text;
};

using Kind = KeyringError::Kind;

// Indexed by Kind; one row per variant in declaration order.
constexpr std::array<VariantInfo, 18> kVariants{{
    {"NoPlatformSupport", "", "No hardware security module available on this platform", false},
    {"HardwareNotAvailable", "reason", "Hardware not available: ", true},
    {"KeyNotFound", "alias", "Key not found: ", true},
    {"KeyAlreadyExists", "alias", "Key already exists: ", true},
    {"KeyGenerationFailed", "reason", "Key generation failed: ", true},
    {"SigningFailed", "reason", "Signing failed: ", true},
    {"AttestationFailed", "reason", "Attestation failed: ", true},
    {"AuthenticationRequired", "", "User authentication required", false},
    {"AuthenticationFailed", "", "User authentication failed", false},
    {"HardwareError", "reason", "Hardware security error: ", true},
    {"PlatformError", "message", "Platform error: ", true},
    {"SerializationError", "", "Serialization error: ", true},
    {"InvalidConfiguration", "reason", "Invalid configuration: ", true},
    {"NotSupported", "operation", "Operation not supported: ", true},
    {"InitializationFailed", "reason", "Initialization failed: ", true},
    {"InvalidKey", "reason", "Invalid key: ", true},
    {"StorageFailed", "reason", "Storage failed: ", true},
    {"OperationFailed", "reason", "Operation failed: ", true},
}};
// Catches a variant added at the end of the enum without a row, or a row without a variant:
// OperationFailed has the value 17, so 18 rows are needed. It does not notice two rows that have
// changed places, which would give both kinds the wrong texts.
static_assert(static_cast<std::size_t>(Kind::OperationFailed) + 1 == kVariants.size());

// There is no range check, so the kind must be a declared enumerator; a number cast from outside
// would read past the table.
const VariantInfo& info(Kind kind) noexcept { return kVariants[static_cast<std::size_t>(kind)]; }

// KeyNotFound with the field "k1" gives "Key not found: k1", while AuthenticationFailed gives its
// prefix alone.
std::string display(Kind kind, const std::string& field) {
  const VariantInfo& v = info(kind);
  std::string out(v.prefix);
  if (v.has_text) out += field;
  return out;
}

}  // namespace

// The base class is initialised before the members, so display() still reads the full text before
// it is moved into field_.
KeyringError::KeyringError(Kind kind, std::string field)
    : base::Error(display(kind, field)), kind_(kind), field_(std::move(field)) {}

// Returning a braced list works only while the constructor is not explicit. The empty braces
// become an empty field, which the row's has_text keeps out of the texts.
KeyringError KeyringError::no_platform_support() { return {Kind::NoPlatformSupport, {}}; }
KeyringError KeyringError::hardware_not_available(std::string reason) {
  return {Kind::HardwareNotAvailable, std::move(reason)};
}
KeyringError KeyringError::key_not_found(std::string alias) {
  return {Kind::KeyNotFound, std::move(alias)};
}
KeyringError KeyringError::key_already_exists(std::string alias) {
  return {Kind::KeyAlreadyExists, std::move(alias)};
}
KeyringError KeyringError::key_generation_failed(std::string reason) {
  return {Kind::KeyGenerationFailed, std::move(reason)};
}
KeyringError KeyringError::signing_failed(std::string reason) {
  return {Kind::SigningFailed, std::move(reason)};
}
KeyringError KeyringError::attestation_failed(std::string reason) {
  return {Kind::AttestationFailed, std::move(reason)};
}
KeyringError KeyringError::authentication_required() { return {Kind::AuthenticationRequired, {}}; }
KeyringError KeyringError::authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
KeyringError KeyringError::hardware_error(std::string reason) {
  return {Kind::HardwareError, std::move(reason)};
}
KeyringError KeyringError::platform_error(std::string message) {
  return {Kind::PlatformError, std::move(message)};
}
// Its row has a text but no field name, which is why debug_string gives this kind the tuple form
// rather than the struct form.
KeyringError KeyringError::serialization_error(std::string text) {
  return {Kind::SerializationError, std::move(text)};
}
KeyringError KeyringError::invalid_configuration(std::string reason) {
  return {Kind::InvalidConfiguration, std::move(reason)};
}
KeyringError KeyringError::not_supported(std::string operation) {
  return {Kind::NotSupported, std::move(operation)};
}
KeyringError KeyringError::initialization_failed(std::string reason) {
  return {Kind::InitializationFailed, std::move(reason)};
}
// The reason should read well after the prefix. A 31-byte Ed25519 seed, for instance, ends up as
// "Invalid key: Ed25519 key must be 32 bytes, got 31 bytes".
KeyringError KeyringError::invalid_key(std::string reason) {
  return {Kind::InvalidKey, std::move(reason)};
}
KeyringError KeyringError::storage_failed(std::string reason) {
  return {Kind::StorageFailed, std::move(reason)};
}
KeyringError KeyringError::operation_failed(std::string reason) {
  return {Kind::OperationFailed, std::move(reason)};
}

// The row selects one of three shapes: the bare name without a text, a tuple when the text has no
// field name, and a struct with the named field otherwise. It works from the raw field_, not from
// what(), so the display prefix does not appear.
std::string KeyringError::debug_string() const {
  const VariantInfo& v = info(kind_);
  if (!v.has_text) return std::string(v.name);
  const std::string value = base::quoted_debug(field_, base::DebugEscapes::kAsciiControls);
  if (v.field_name.empty()) return base::debug_tuple(v.name, {value});
  return base::debug_struct(v.name, {{v.field_name, value}});
}

// Every name in the table is a string literal, so data() is NUL-terminated.
const char* KeyringError::kind_name(Kind kind) noexcept { return info(kind).name.data(); }

}  // namespace fenra::keyring
