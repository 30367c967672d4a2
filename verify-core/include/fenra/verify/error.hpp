#pragma once

// The error of the verification core, and the refusals that guard the canonical form of the
// signed capacity shapes.
//
// VerifyCoreError carries one of three kinds. IntegrityError is the general refusal: its display
// is "Integrity check error: " and the message. CryptoError and KeyringError wrap the error of a
// cryptographic primitive or of the key store; their display is "Crypto error: " or "Keyring
// error: " and the wrapped error's text, and the wrapped error stays reachable as the source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::verify {

class VerifyCoreError : public base::Error {
 public:
  enum class Kind : std::uint8_t { IntegrityError, CryptoError, KeyringError };

  static VerifyCoreError integrity(std::string message);
  static VerifyCoreError crypto(crypto::CryptoError inner);
  static VerifyCoreError keyring(keyring::KeyringError inner);

  Kind kind() const noexcept { return kind_; }
  // IntegrityError: the message after the display prefix; the other kinds: the inner's text.
  const std::string& detail() const noexcept { return detail_; }
  // The wrapped error of CryptoError or KeyringError; null for IntegrityError.
  const base::Error* source() const noexcept;

 private:
  VerifyCoreError(Kind kind, std::string detail, std::string display);

  Kind kind_;
  std::string detail_;
  std::optional<crypto::CryptoError> crypto_;
  std::optional<keyring::KeyringError> keyring_;
};

// A signed storage-budget or corpus-want shape that may not be canonicalized and signed.
class SignedShapeError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    SuppressedCohortScope,
    NotSortedDeduplicated,
    PinReserveExceedsBudget
  };

  // "suppressed cohort_scope \"{scope}\" MUST NOT appear in a signed §Q shape (VR 5.2)"
  static SignedShapeError suppressed_cohort_scope(std::string_view scope);
  // "{field} is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"
  static SignedShapeError not_sorted_deduplicated(std::string_view field);
  // "pin_reserve_bytes ({pin}) exceeds budget_bytes ({budget}) for scope \"{scope}\""
  static SignedShapeError pin_reserve_exceeds_budget(std::uint64_t pin_reserve_bytes,
                                                     std::uint64_t budget_bytes,
                                                     std::string_view scope);

  Kind kind() const noexcept { return kind_; }

 private:
  SignedShapeError(Kind kind, std::string display);

  Kind kind_;
};

}  // namespace fenra::verify
