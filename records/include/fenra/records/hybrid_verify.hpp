#pragma once

// Verification of the hybrid signature rule. For message M:
//   classical     Ed25519 (RFC 8032, pure)           over M        64-byte sig, 32-byte key
//   post-quantum  ML-DSA-65 (FIPS 204, empty context) over M || sig 3309-byte sig, 1952-byte key
// Signatures and keys travel as standard base64 with padding, decoded strictly. A record whose
// post-quantum half is still missing is hybrid-pending; the caller's policy decides whether it
// is accepted. A full pair is accepted under every policy.
//
// The checks run on every admitted record and signed request: pairing and lengths are tested
// before any arithmetic, and ML-DSA-65 runs only after Ed25519 has verified.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::records {

class PublicKeyLookup;

struct HybridPolicy {
  enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };

  static constexpr HybridPolicy strict() { return {Kind::Strict, {}}; }
  // A hybrid-pending record passes while its row age is known and strictly below `window`.
  static constexpr HybridPolicy soft_freshness(std::chrono::nanoseconds window) {
    return {Kind::SoftFreshness, window};
  }
  static constexpr HybridPolicy ed25519_fallback() { return {Kind::Ed25519Fallback, {}}; }

  Kind kind = Kind::Strict;
  std::chrono::nanoseconds window{};  // SoftFreshness only
};

struct VerifyOutcome {
  enum class Kind : std::uint8_t {
    HybridVerified,
    Ed25519VerifiedHybridPending,
    Ed25519VerifiedFallback
  };

  Kind kind = Kind::HybridVerified;
  std::chrono::nanoseconds row_age{};  // Ed25519VerifiedHybridPending only: the age passed

  bool operator==(const VerifyOutcome&) const = default;
};

// "hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback".
std::string_view wire_word(VerifyOutcome::Kind kind) noexcept;

class HybridVerifyError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    HybridPendingRejected,
    SoftFreshnessExpired,
    PqcFieldsMismatch,
    Base64,
    InvalidLength,
    Crypto,
  };

  // "hybrid-pending row rejected by Strict policy"
  static HybridVerifyError hybrid_pending_rejected();
  // "hybrid-pending row rejected by SoftFreshness (row_age {row_age}, window {window})"
  static HybridVerifyError soft_freshness_expired(std::optional<std::chrono::nanoseconds> row_age,
                                                  std::chrono::nanoseconds window);
  // "PQC signature without pubkey (or vice versa) — both required"
  static HybridVerifyError pqc_fields_mismatch();
  // "base64 decode {field}: {error}"
  static HybridVerifyError base64(std::string_view field, std::string error);
  // "invalid length for {field}: got {got}, expected {expected}"
  static HybridVerifyError invalid_length(std::string_view field, std::size_t got,
                                          std::size_t expected);
  // "crypto: {text}"
  static HybridVerifyError crypto(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The stable code callers report, e.g. "verify_hybrid_pqc_fields_mismatch".
  std::string_view code() const noexcept;
  // "ed25519_sig", "ed25519_pubkey", "ml_dsa_65_sig" or "ml_dsa_65_pubkey" for Base64 and
  // InvalidLength; empty otherwise.
  std::string_view field() const noexcept { return field_; }
  // The decoder's error for Base64, the text for Crypto; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  std::size_t got() const noexcept { return got_; }
  std::size_t expected() const noexcept { return expected_; }
  const std::optional<std::chrono::nanoseconds>& row_age() const noexcept { return row_age_; }
  std::chrono::nanoseconds window() const noexcept { return window_; }

 private:
  HybridVerifyError(Kind kind, std::string display);

  Kind kind_;
  std::string_view field_;
  std::string text_;
  std::size_t got_ = 0;
  std::size_t expected_ = 0;
  std::optional<std::chrono::nanoseconds> row_age_;
  std::chrono::nanoseconds window_{};
};

// A duration in its compact debug form: "300s", "1.5s", "59.999s", "250ms", "1.5µs", "0ns".
std::string format_duration(std::chrono::nanoseconds duration);
// The same form over the wire duration, whose seconds may exceed what nanoseconds can count.
std::string format_duration(const Duration& duration);

// The outcome as logs show it: HybridVerified, Ed25519VerifiedFallback, or
// Ed25519VerifiedHybridPending { row_age: None } / { row_age: Some(1.5s) }; the alternate form
// puts the field on its own line.
std::string debug_text(const HybridVerifyOutcome& outcome, bool alternate = false);

// Checks a hybrid signature over `message` with the given keys. Pure: no I/O, clock or state.
// Returns the outcome or throws HybridVerifyError.
VerifyOutcome verify_hybrid_signature(std::span<const std::uint8_t> message,
                                      std::string_view ed25519_sig_b64,
                                      std::optional<std::string_view> ml_dsa_65_sig_b64,
                                      std::string_view ed25519_pubkey_b64,
                                      std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                      HybridPolicy policy,
                                      std::optional<std::chrono::nanoseconds> row_age);

// Looks up the keys of `signature_key_id` in the directory and runs verify_hybrid_signature
// with them; keys are never taken from the payload under check. A failed lookup and an unknown
// key are both HybridVerifyError of kind Crypto.
VerifyOutcome verify_hybrid_via_directory(const PublicKeyLookup& directory,
                                          std::span<const std::uint8_t> message,
                                          std::string_view signature_key_id,
                                          std::string_view ed25519_sig_b64,
                                          std::optional<std::string_view> ml_dsa_65_sig_b64,
                                          HybridPolicy policy,
                                          std::optional<std::chrono::nanoseconds> row_age);

}  // namespace fenra::records
