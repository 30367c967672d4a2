/*
 * Builds the two exception types that carry verification failures, keeping a kind for code to test
 * beside the text shown to people. The factories compose the display text and pass it through the
 * constructor to base::Error. A VerifyCoreError made from a crypto or keyring failure also stores
 * that failure, which source() gives back as the cause.
 */
#include "fenra/verify/error.hpp"

#include <utility>

#include "fenra/base/json/writer.hpp"

namespace fenra::verify {

VerifyCoreError::VerifyCoreError(Kind kind, std::string detail, std::string display)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

VerifyCoreError VerifyCoreError::integrity(std::string message) {
  // Composed before the return statement because message is moved there into the detail; inside
  // one call the order of the move and this read would be open.
  std::string display = "Integrity check error: " + message;
  return VerifyCoreError(Kind::IntegrityError, std::move(message), std::move(display));
}

VerifyCoreError VerifyCoreError::crypto(crypto::CryptoError inner) {
  // Copied out before inner is moved into crypto_, so neither the detail nor the display text
  // reads a moved-from error.
  std::string text = inner.what();
  VerifyCoreError error(Kind::CryptoError, text, "Crypto error: " + text);
  error.crypto_.emplace(std::move(inner));
  return error;
}

VerifyCoreError VerifyCoreError::keyring(keyring::KeyringError inner) {
  std::string text = inner.what();
  VerifyCoreError error(Kind::KeyringError, text, "Keyring error: " + text);
  error.keyring_.emplace(std::move(inner));
  return error;
}

// The factories fill at most one of the two optionals, so the order of the tests decides nothing;
// an integrity error has neither and yields null. The pointer refers into this object and dies
// with it.
const base::Error* VerifyCoreError::source() const noexcept {
  if (crypto_) return &*crypto_;
  if (keyring_) return &*keyring_;
  return nullptr;
}

SignedShapeError::SignedShapeError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  base::json::write_string(text, out);
  return out;
}

}  // namespace

SignedShapeError SignedShapeError::suppressed_cohort_scope(std::string_view scope) {
  return SignedShapeError(Kind::SuppressedCohortScope,
                          "suppressed cohort_scope " + quoted(scope) +
                              " MUST NOT appear in a signed \u00a7Q shape (VR 5.2)");
}

SignedShapeError SignedShapeError::not_sorted_deduplicated(std::string_view field) {
  return SignedShapeError(
      Kind::NotSortedDeduplicated,
      std::string(field) + " is not lexicographically sorted + deduplicated (PIN-NORMATIVE)");
}

SignedShapeError SignedShapeError::pin_reserve_exceeds_budget(std::uint64_t pin_reserve_bytes,
                                                              std::uint64_t budget_bytes,
                                                              std::string_view scope) {
  return SignedShapeError(Kind::PinReserveExceedsBudget,
                          "pin_reserve_bytes (" + std::to_string(pin_reserve_bytes) +
                              ") exceeds budget_bytes (" + std::to_string(budget_bytes) +
                              ") for scope " + quoted(scope));
}

}  // namespace fenra::verify
