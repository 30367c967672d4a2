/*
 * Decides from base64 signatures and keys whether a signed row is accepted, and with which
 * outcome. Fields are decoded and length-checked first; when both post-quantum fields are present
 * both signatures must verify, otherwise Ed25519 alone must verify and the policy then accepts or
 * refuses. The directory variant fetches the signer's keys and hands over to the same check.
 * Refusals leave as HybridVerifyError, which pairs a kind with a display text, and the duration
 * helpers render the ages in those texts and in debug output.
 */
#include "fenra/records/hybrid_verify.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/debug_writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "fenra/records/public_key_lookup.hpp"

namespace fenra::records {
namespace {

// These names appear in base64 and length errors, so renaming one changes the error text callers
// see.
constexpr std::string_view kEd25519SigField = "ed25519_sig";
constexpr std::string_view kEd25519PubkeyField = "ed25519_pubkey";
constexpr std::string_view kMlDsaSigField = "ml_dsa_65_sig";
constexpr std::string_view kMlDsaPubkeyField = "ml_dsa_65_pubkey";

// Integer part, then the fraction with trailing zeros trimmed (no point when it is zero).
// `divisor` is the place value of the fraction's first digit.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor) {
  // For 1 s and 50,000,000 ns the divisor is 100,000,000: the first digit is 0, the next is 5, and
  // the zero remainder ends the loop, giving 1.05. The fraction must stay below ten times the
  // divisor, or the first character would run past '9'.
  std::string out = std::to_string(integer);
  if (fraction == 0) return out;
  out.push_back('.');
  while (fraction > 0 && divisor > 0) {
    out.push_back(static_cast<char>('0' + fraction / divisor));
    fraction %= divisor;
    divisor /= 10;
  }
  return out;
}

std::string optional_duration(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "None";
  return "Some(" + format_duration(*d) + ")";
}

std::vector<std::uint8_t> decode_field(std::string_view text, std::string_view field,
                                       std::size_t expected) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::EncodingError& e) {
    throw HybridVerifyError::base64(field, e.what());
  }
  // An exact match is required because fixed-size spans are later laid over the decoded bytes; a
  // shorter buffer would be read past its end.
  if (bytes.size() != expected) {
    throw HybridVerifyError::invalid_length(field, bytes.size(), expected);
  }
  return bytes;
}

}  // namespace

std::string format_duration(const Duration& duration) {
  const std::uint64_t nanos = duration.nanos;
  // The largest unit with a non-zero integer part is chosen: 1,500,000 ns prints as 1.5ms, 999 ns
  // as 999ns and zero as 0ns.
  if (duration.secs > 0) return decimal(duration.secs, nanos, 100'000'000) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100) + "\u00b5s";
  return std::to_string(nanos) + "ns";
}

std::string debug_text(const HybridVerifyOutcome& outcome, bool alternate) {
  if (std::holds_alternative<HybridVerified>(outcome)) return "HybridVerified";
  if (std::holds_alternative<Ed25519VerifiedFallback>(outcome)) return "Ed25519VerifiedFallback";
  // Two alternatives are already handled above, so the pending one is what remains, and it alone
  // carries data to print.
  const auto& pending = std::get<Ed25519VerifiedHybridPending>(outcome);
  const debug_detail::DebugWriter w(alternate);
  const std::string age =
      pending.row_age ? w.tuple("Some", {format_duration(*pending.row_age)}) : "None";
  return w.structure("Ed25519VerifiedHybridPending", {{"row_age", age}});
}

std::string format_duration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  std::string sign;
  std::uint64_t total;
  if (ns < 0) {
    sign = "-";
    // Negating the smallest int64 value would overflow, so one is added before the negation and
    // one after it, in unsigned arithmetic. For -1500 this gives 1499 + 1 = 1500, printed as -1.5
    // microseconds.
    total = static_cast<std::uint64_t>(-(ns + 1)) + 1;
  } else {
    total = static_cast<std::uint64_t>(ns);
  }
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  if (secs > 0) return sign + decimal(secs, nanos, 100'000'000) + "s";
  if (nanos >= 1'000'000)
    return sign + decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000) + "ms";
  if (nanos >= 1'000) return sign + decimal(nanos / 1'000, nanos % 1'000, 100) + "\u00b5s";
  return sign + std::to_string(nanos) + "ns";
}

std::string_view wire_word(VerifyOutcome::Kind kind) noexcept {
  switch (kind) {
    case VerifyOutcome::Kind::HybridVerified:
      return "hybrid_verified";
    case VerifyOutcome::Kind::Ed25519VerifiedHybridPending:
      return "ed25519_hybrid_pending";
    case VerifyOutcome::Kind::Ed25519VerifiedFallback:
      return "ed25519_fallback";
  }
  return "";
}

HybridVerifyError::HybridVerifyError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

HybridVerifyError HybridVerifyError::hybrid_pending_rejected() {
  return HybridVerifyError(Kind::HybridPendingRejected,
                           "hybrid-pending row rejected by Strict policy");
}

HybridVerifyError HybridVerifyError::soft_freshness_expired(
    std::optional<std::chrono::nanoseconds> row_age, std::chrono::nanoseconds window) {
  HybridVerifyError e(Kind::SoftFreshnessExpired,
                      "hybrid-pending row rejected by SoftFreshness (row_age " +
                          optional_duration(row_age) + ", window " + format_duration(window) + ")");
  e.row_age_ = row_age;
  e.window_ = window;
  return e;
}

HybridVerifyError HybridVerifyError::pqc_fields_mismatch() {
  return HybridVerifyError(Kind::PqcFieldsMismatch,
                           "PQC signature without pubkey (or vice versa) \u2014 both required");
}

HybridVerifyError HybridVerifyError::base64(std::string_view field, std::string error) {
  // The display text copies the error before the move below; moving first could leave the message
  // without its reason.
  HybridVerifyError e(Kind::Base64, "base64 decode " + std::string(field) + ": " + error);
  e.field_ = field;
  e.text_ = std::move(error);
  return e;
}

HybridVerifyError HybridVerifyError::invalid_length(std::string_view field, std::size_t got,
                                                    std::size_t expected) {
  HybridVerifyError e(Kind::InvalidLength, "invalid length for " + std::string(field) + ": got " +
                                               std::to_string(got) + ", expected " +
                                               std::to_string(expected));
  e.field_ = field;
  e.got_ = got;
  e.expected_ = expected;
  return e;
}

HybridVerifyError HybridVerifyError::crypto(std::string text) {
  HybridVerifyError e(Kind::Crypto, "crypto: " + text);
  e.text_ = std::move(text);
  return e;
}

std::string_view HybridVerifyError::code() const noexcept {
  switch (kind_) {
    case Kind::HybridPendingRejected:
      return "verify_hybrid_pending_rejected";
    case Kind::SoftFreshnessExpired:
      return "verify_hybrid_soft_freshness_expired";
    case Kind::PqcFieldsMismatch:
      return "verify_hybrid_pqc_fields_mismatch";
    case Kind::Base64:
      return "verify_hybrid_base64";
    case Kind::InvalidLength:
      return "verify_hybrid_invalid_length";
    case Kind::Crypto:
      return "verify_hybrid_crypto";
  }
  return "";
}

VerifyOutcome verify_hybrid_signature(std::span<const std::uint8_t> message,
                                      std::string_view ed25519_sig_b64,
                                      std::optional<std::string_view> ml_dsa_65_sig_b64,
                                      std::string_view ed25519_pubkey_b64,
                                      std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                      HybridPolicy policy,
                                      std::optional<std::chrono::nanoseconds> row_age) {
  // Pairing comes before any decoding: a half-configured post-quantum side is a record fault
  // whatever the rest looks like.
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value()) {
    // Either field without the other ends here, under every policy, so a lone signature or key is
    // not treated as a classical-only row.
    throw HybridVerifyError::pqc_fields_mismatch();
  }
  // The signature is decoded before the key, so when both are malformed the signature is the one
  // reported.
  const auto ed_sig =
      decode_field(ed25519_sig_b64, kEd25519SigField, crypto::kEd25519SignatureBytes);
  const auto ed_key =
      decode_field(ed25519_pubkey_b64, kEd25519PubkeyField, crypto::kEd25519PublicKeyBytes);
  // This view borrows from ed_key, which must outlive both verification branches; decode_field has
  // already fixed its length.
  const std::span<const std::uint8_t, crypto::kEd25519PublicKeyBytes> ed_key_span(
      ed_key.data(), crypto::kEd25519PublicKeyBytes);

  // Testing the signature is enough, since the pairing check guarantees the key is present too.
  // Policy and row age play no part in this branch.
  if (ml_dsa_65_sig_b64) {
    const auto pq_sig =
        decode_field(*ml_dsa_65_sig_b64, kMlDsaSigField, crypto::kMlDsa65SignatureBytes);
    const auto pq_key =
        decode_field(*ml_dsa_65_pubkey_b64, kMlDsaPubkeyField, crypto::kMlDsa65VerifyingKeyBytes);
    bool classical_ok = false;
    try {
      // Two failures are kept apart: an exception carries the library's own text, while false
      // means the signature did not verify.
      classical_ok = crypto::ed25519_verify_checked(ed_key_span, message, ed_sig);
    } catch (const crypto::CryptoError& e) {
      throw HybridVerifyError::crypto(e.what());
    }
    if (!classical_ok) {
      throw HybridVerifyError::crypto(
          crypto::CryptoError::classical_verification_failed(crypto::ClassicalAlgorithm::Ed25519)
              .what());
    }
    // The Ed25519 signature is passed as decoded bytes, because those are what the post-quantum
    // signature covers. Both post-quantum lengths were checked during decoding, so false here is
    // reported as a failed verification.
    if (!bound_post_quantum_half_verifies(message, ed_sig, pq_key, pq_sig)) {
      throw HybridVerifyError::crypto(
          crypto::CryptoError::pqc_verification_failed(crypto::PqcAlgorithm::MlDsa65).what());
    }
    return {VerifyOutcome::Kind::HybridVerified, {}};
  }

  bool classical_ok = false;
  try {
    classical_ok = crypto::ed25519_verify_checked(ed_key_span, message, ed_sig);
  } catch (const crypto::CryptoError& e) {
    // The key bytes are not a usable key: the key library's own text, not a mismatch.
    throw HybridVerifyError::crypto(std::string("ed25519: ") + e.what());
  }
  if (!classical_ok) throw HybridVerifyError::crypto("ed25519 signature mismatch");
  // Policy is consulted only after Ed25519 has verified, so a bad classical signature gives a
  // crypto error even under Ed25519Fallback.
  switch (policy.kind) {
    case HybridPolicy::Kind::Strict:
      throw HybridVerifyError::hybrid_pending_rejected();
    case HybridPolicy::Kind::Ed25519Fallback:
      return {VerifyOutcome::Kind::Ed25519VerifiedFallback, {}};
    case HybridPolicy::Kind::SoftFreshness:
      // The bound is exclusive and an unknown age counts as expired: with a 60 s window, a row
      // aged 59 s is pending, while one aged 60 s or without an age is refused.
      if (row_age && *row_age < policy.window) {
        return {VerifyOutcome::Kind::Ed25519VerifiedHybridPending, *row_age};
      }
      throw HybridVerifyError::soft_freshness_expired(row_age, policy.window);
  }
  // Reached only if the policy kind matches no case above; it is then refused just as under
  // Strict.
  throw HybridVerifyError::hybrid_pending_rejected();
}

VerifyOutcome verify_hybrid_via_directory(const PublicKeyLookup& directory,
                                          std::span<const std::uint8_t> message,
                                          std::string_view signature_key_id,
                                          std::string_view ed25519_sig_b64,
                                          std::optional<std::string_view> ml_dsa_65_sig_b64,
                                          HybridPolicy policy,
                                          std::optional<std::chrono::nanoseconds> row_age) {
  std::optional<KeyRecord> record;
  try {
    // A failed lookup is rethrown as a crypto error with a prefix, so it stays distinguishable
    // from an unknown key, which is reported separately below.
    record = directory.lookup_public_key(signature_key_id);
  } catch (const FederationError& e) {
    throw HybridVerifyError::crypto(std::string("federation directory lookup: ") + e.what());
  }
  if (!record) throw HybridVerifyError::crypto("verify_unknown_key");
  std::optional<std::string_view> ml_dsa_key;
  // The view points into record, which stays alive through the call below. If the record has this
  // key but the row has no ML-DSA signature, the pairing check refuses the row before policy is
  // considered.
  if (record->pubkey_ml_dsa_65_base64) ml_dsa_key = *record->pubkey_ml_dsa_65_base64;
  return verify_hybrid_signature(message, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                 record->pubkey_ed25519_base64, ml_dsa_key, policy, row_age);
}

}  // namespace fenra::records
