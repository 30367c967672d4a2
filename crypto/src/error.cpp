/*
 * Builds the module's error values and renders them in two forms. Each factory composes the
 * display text at once, hands it to the base class and then stores the raw parts in the fields
 * that belong to its kind. debug_string() later picks fields by kind, so a factory and its case
 * there must agree on which fields are set. A new kind needs a factory, a name in kind_name() and,
 * unless the unnamed single-text form suits it, a case in debug_string().
 */
#include "fenra/crypto/error.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::crypto {
namespace {

using Kind = CryptoError::Kind;

// Used for the display text and the debug form alike, so a tag looks the same in both.
std::string tag_text(const CryptoKindTag& tag) {
  return fmt::format("[{}, {}, {}, {}]", tag[0], tag[1], tag[2], tag[3]);
}

// A string as the debug form quotes it: in double quotes, with quotes, backslashes and the ASCII
// control characters escaped.
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kAsciiControls);
}

}  // namespace

// Sets only the kind and display text; the factories fill in the remaining fields afterwards.
CryptoError::CryptoError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

// The display text is composed before `text` is moved into the field; the other way round it would
// read a moved-from string. The other factories that store a string keep this order. "bad length"
// displays as "Invalid signature: bad length", while text_ keeps just "bad length".
CryptoError CryptoError::invalid_signature(std::string text) {
  CryptoError e(Kind::InvalidSignature, "Invalid signature: " + text);
  e.text_ = std::move(text);
  return e;
}

// Carries no details, so its debug form is the bare kind name.
CryptoError CryptoError::verification_failed() {
  return CryptoError(Kind::VerificationFailed, "Signature verification failed");
}

// classical_ has to be set here, because debug_string() dereferences it for this kind without a
// test.
CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm algorithm) {
  CryptoError e(Kind::ClassicalVerificationFailed,
                fmt::format("Classical signature verification failed: {}", name(algorithm)));
  e.classical_ = algorithm;
  return e;
}

// Sets pqc_ rather than classical_, which is the field debug_string() reads for this kind.
CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm algorithm) {
  CryptoError e(Kind::PqcVerificationFailed,
                fmt::format("PQC signature verification failed: {}", name(algorithm)));
  e.pqc_ = algorithm;
  return e;
}

CryptoError CryptoError::invalid_public_key(std::string text) {
  CryptoError e(Kind::InvalidPublicKey, "Invalid public key: " + text);
  e.text_ = std::move(text);
  return e;
}

CryptoError CryptoError::invalid_private_key(std::string text) {
  CryptoError e(Kind::InvalidPrivateKey, "Invalid private key: " + text);
  e.text_ = std::move(text);
  return e;
}

CryptoError CryptoError::key_generation_failed(std::string text) {
  CryptoError e(Kind::KeyGenerationFailed, "Key generation failed: " + text);
  e.text_ = std::move(text);
  return e;
}

CryptoError CryptoError::signing_failed(std::string text) {
  CryptoError e(Kind::SigningFailed, "Signing failed: " + text);
  e.text_ = std::move(text);
  return e;
}

// The algorithm comes as free text, so it can be a name that neither algorithm enum has.
CryptoError CryptoError::unsupported_algorithm(std::string algorithm) {
  CryptoError e(Kind::UnsupportedAlgorithm, "Algorithm not supported: " + algorithm);
  e.text_ = std::move(algorithm);
  return e;
}

// Makes no comparison itself; the caller has already decided that the algorithm is too weak. Like
// pqc_verification_failed(), it must set pqc_.
CryptoError CryptoError::insufficient_pqc_security(PqcAlgorithm algorithm) {
  CryptoError e(Kind::InsufficientPqcSecurity,
                fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)",
                            name(algorithm)));
  e.pqc_ = algorithm;
  return e;
}

// Both parameters have the same type, so swapped arguments compile and only show up as a
// misleading message. The expected tag comes first.
CryptoError CryptoError::crypto_kind_mismatch(CryptoKindTag expected, CryptoKindTag actual) {
  CryptoError e(Kind::CryptoKindMismatch, fmt::format("Crypto kind mismatch: expected {}, got {}",
                                                      tag_text(expected), tag_text(actual)));
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

// The component lands in the middle of a sentence: "classical" gives "Missing classical signature
// in hybrid mode".
CryptoError CryptoError::missing_signature_component(std::string component) {
  CryptoError e(Kind::MissingSignatureComponent,
                fmt::format("Missing {} signature in hybrid mode", component));
  e.text_ = std::move(component);
  return e;
}

CryptoError CryptoError::serialization_error(std::string text) {
  CryptoError e(Kind::SerializationError, "Serialization error: " + text);
  e.text_ = std::move(text);
  return e;
}

// Operation first, then reason; both are strings, so a swap goes unnoticed by the compiler. The
// operation "encrypt" with the reason "out of memory" displays as "AES-256-GCM encrypt failed: out
// of memory". The two parts are also kept separately for the debug form.
CryptoError CryptoError::aes_gcm(std::string operation, std::string reason) {
  CryptoError e(Kind::AesGcm, fmt::format("AES-256-GCM {} failed: {}", operation, reason));
  e.operation_ = std::move(operation);
  e.text_ = std::move(reason);
  return e;
}

CryptoError CryptoError::kdf_parameter(std::string text) {
  CryptoError e(Kind::KdfParameter, "KDF parameter error: " + text);
  e.text_ = std::move(text);
  return e;
}

CryptoError CryptoError::xchacha(std::string operation, std::string reason) {
  CryptoError e(Kind::Xchacha, fmt::format("XChaCha20-Poly1305 {} failed: {}", operation, reason));
  e.operation_ = std::move(operation);
  e.text_ = std::move(reason);
  return e;
}

CryptoError CryptoError::hpke(std::string operation, std::string reason) {
  CryptoError e(Kind::Hpke, fmt::format("HPKE {} failed: {}", operation, reason));
  e.operation_ = std::move(operation);
  e.text_ = std::move(reason);
  return e;
}

CryptoError CryptoError::rng_health_check_failed(std::string text) {
  CryptoError e(Kind::RngHealthCheckFailed, "RNG health-check failed: " + text);
  e.text_ = std::move(text);
  return e;
}

// Returns string literals, so the pointer stays valid without an owner. The switch has no default,
// which lets a compiler with switch warnings point out an enumerator that has no name yet.
const char* CryptoError::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidSignature:
      return "InvalidSignature";
    case Kind::VerificationFailed:
      return "VerificationFailed";
    case Kind::ClassicalVerificationFailed:
      return "ClassicalVerificationFailed";
    case Kind::PqcVerificationFailed:
      return "PqcVerificationFailed";
    case Kind::InvalidPublicKey:
      return "InvalidPublicKey";
    case Kind::InvalidPrivateKey:
      return "InvalidPrivateKey";
    case Kind::KeyGenerationFailed:
      return "KeyGenerationFailed";
    case Kind::SigningFailed:
      return "SigningFailed";
    case Kind::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
    case Kind::InsufficientPqcSecurity:
      return "InsufficientPqcSecurity";
    case Kind::CryptoKindMismatch:
      return "CryptoKindMismatch";
    case Kind::MissingSignatureComponent:
      return "MissingSignatureComponent";
    case Kind::SerializationError:
      return "SerializationError";
    case Kind::AesGcm:
      return "AesGcm";
    case Kind::KdfParameter:
      return "KdfParameter";
    case Kind::Xchacha:
      return "Xchacha";
    case Kind::Hpke:
      return "Hpke";
    case Kind::RngHealthCheckFailed:
      return "RngHealthCheckFailed";
  }
  // Reached only by a value outside the listed kinds.
  return "?";
}

// Renders the kind name with its stored parts, not the display text. Free text is quoted and
// escaped, while algorithm names and tags appear as they are.
std::string CryptoError::debug_string() const {
  using base::debug_struct;
  const std::string_view variant = kind_name(kind_);
  switch (kind_) {
    // Returns early, since the fallback at the end would add an empty quoted text.
    case Kind::VerificationFailed:
      return std::string(variant);
    case Kind::InvalidSignature:
    case Kind::InvalidPublicKey:
    case Kind::InvalidPrivateKey:
    case Kind::KeyGenerationFailed:
    case Kind::SigningFailed:
      return debug_struct(variant, {{"reason", quoted(text_)}});
    case Kind::ClassicalVerificationFailed:
      return debug_struct(variant, {{"algorithm", name(*classical_)}});
    case Kind::PqcVerificationFailed:
    case Kind::InsufficientPqcSecurity:
      return debug_struct(variant, {{"algorithm", name(*pqc_)}});
    case Kind::UnsupportedAlgorithm:
      return debug_struct(variant, {{"algorithm", quoted(text_)}});
    case Kind::CryptoKindMismatch:
      return debug_struct(variant,
                          {{"expected", tag_text(expected_)}, {"actual", tag_text(actual_)}});
    case Kind::MissingSignatureComponent:
      return debug_struct(variant, {{"component", quoted(text_)}});
    case Kind::AesGcm:
    case Kind::Xchacha:
    case Kind::Hpke:
      return debug_struct(variant, {{"operation", quoted(operation_)}, {"reason", quoted(text_)}});
    // These kinds hold one unnamed text, so they leave the switch for the tuple form below instead
    // of labelling a field.
    case Kind::SerializationError:
    case Kind::KdfParameter:
    case Kind::RngHealthCheckFailed:
      break;
  }
  return base::debug_tuple(variant, {quoted(text_)});
}

}  // namespace fenra::crypto
