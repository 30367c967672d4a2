#pragma once

// CryptoError: the one error type of the cryptographic primitives. what() is the display text
// that reaches logs and JSON results; kind() and the accessors give the variant and its fields.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/crypto/algorithm.hpp"

namespace fenra::crypto {

// A 4-byte crypto kind tag as carried by CryptoKindMismatch.
using CryptoKindTag = std::array<std::uint8_t, 4>;

class CryptoError : public base::Error {
 public:
  // Declaration order is part of the contract (callers and bindings index by it).
  enum class Kind : std::uint8_t {
    InvalidSignature,
    VerificationFailed,
    ClassicalVerificationFailed,
    PqcVerificationFailed,
    InvalidPublicKey,
    InvalidPrivateKey,
    KeyGenerationFailed,
    SigningFailed,
    UnsupportedAlgorithm,
    InsufficientPqcSecurity,
    CryptoKindMismatch,
    MissingSignatureComponent,
    SerializationError,
    AesGcm,
    KdfParameter,
    Xchacha,
    Hpke,
    RngHealthCheckFailed,
  };

  static CryptoError invalid_signature(std::string text);
  static CryptoError verification_failed();
  static CryptoError classical_verification_failed(ClassicalAlgorithm algorithm);
  static CryptoError pqc_verification_failed(PqcAlgorithm algorithm);
  static CryptoError invalid_public_key(std::string text);
  static CryptoError invalid_private_key(std::string text);
  static CryptoError key_generation_failed(std::string text);
  static CryptoError signing_failed(std::string text);
  static CryptoError unsupported_algorithm(std::string algorithm);
  static CryptoError insufficient_pqc_security(PqcAlgorithm algorithm);
  static CryptoError crypto_kind_mismatch(CryptoKindTag expected, CryptoKindTag actual);
  static CryptoError missing_signature_component(std::string component);
  static CryptoError serialization_error(std::string text);
  static CryptoError aes_gcm(std::string operation, std::string reason);
  static CryptoError kdf_parameter(std::string text);
  static CryptoError xchacha(std::string operation, std::string reason);
  static CryptoError hpke(std::string operation, std::string reason);
  static CryptoError rng_health_check_failed(std::string text);

  Kind kind() const noexcept { return kind_; }

  // The free text of the variant: the `reason` of InvalidSignature, InvalidPublicKey,
  // InvalidPrivateKey, KeyGenerationFailed, SigningFailed, AesGcm, Xchacha and Hpke; the one
  // unnamed text of SerializationError, KdfParameter and RngHealthCheckFailed; the `algorithm` of
  // UnsupportedAlgorithm, the `component` of MissingSignatureComponent. Empty for the others.
  const std::string& text() const noexcept { return text_; }
  // The `operation` word of AesGcm, Xchacha and Hpke; empty otherwise.
  const std::string& operation() const noexcept { return operation_; }
  std::optional<ClassicalAlgorithm> classical_algorithm() const noexcept { return classical_; }
  std::optional<PqcAlgorithm> pqc_algorithm() const noexcept { return pqc_; }
  // The two tags of CryptoKindMismatch; all zero for the other variants.
  const CryptoKindTag& expected() const noexcept { return expected_; }
  const CryptoKindTag& actual() const noexcept { return actual_; }

  // The debug form: the variant name, then its unnamed value or its named fields, e.g.
  // `KdfParameter("…")`, `SigningFailed { reason: "…" }`,
  // `PqcVerificationFailed { algorithm: MlDsa65 }`.
  std::string debug_string() const;

  // The variant name, e.g. "KdfParameter".
  static const char* kind_name(Kind kind) noexcept;

 private:
  CryptoError(Kind kind, std::string display);

  Kind kind_;
  std::string text_;
  std::string operation_;
  std::optional<ClassicalAlgorithm> classical_;
  std::optional<PqcAlgorithm> pqc_;
  CryptoKindTag expected_{};
  CryptoKindTag actual_{};
};

}  // namespace fenra::crypto
