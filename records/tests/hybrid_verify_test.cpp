/*
 * Exercises hybrid signature verification from base64 text to outcome or error: pairing of the
 * post-quantum fields, decoding and lengths, the classical half, the post-quantum half, and the
 * policy for rows that lack the latter. Most tests go through a helper that expects a throw and
 * hands back the error, whose kind, code and exact text are then compared. Keys and signatures
 * come from committed vectors or from generated test keys. The last tests cover the printed forms
 * of durations and outcomes, and verification with keys looked up in a fake directory by key id.
 */
#include "fenra/records/hybrid_verify.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::expect_throw;
using test::vector_string;

using Kind = HybridVerifyError::Kind;

std::string b64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }
// Filler that is valid base64 of exactly n bytes, so decoding succeeds and the length check is
// what refuses it.
std::string b64_of_size(std::size_t n) { return b64(std::vector<std::uint8_t>(n, 0x5a)); }

// Runs a verification that must fail and returns the error by value, so one variable can be reused
// for several failures. The defaults, strict policy and unknown row age, suit calls that carry
// both halves; tests of rows without a post-quantum half pass their own policy.
HybridVerifyError verify_error(std::span<const std::uint8_t> message, std::string_view ed_sig,
                               std::optional<std::string_view> pq_sig, std::string_view ed_key,
                               std::optional<std::string_view> pq_key,
                               HybridPolicy policy = HybridPolicy::strict(),
                               std::optional<std::chrono::nanoseconds> age = std::nullopt) {
  return expect_throw<HybridVerifyError>(
      [&] { verify_hybrid_signature(message, ed_sig, pq_sig, ed_key, pq_key, policy, age); });
}

// Pairs made by python3-nacl (Ed25519) and @noble/post-quantum (ML-DSA-65 over M || sig).
TEST(HybridVerify, AcceptsIndependentlyMadePairsBoundOverTheClassicalSignature) {
  const auto& v = test::vectors();
  const std::string& ed_key = vector_string(v, "ed25519_pubkey_b64");
  const std::string& pq_key = vector_string(v, "ml_dsa_65_pubkey_b64");
  for (const auto& c : v.find("hybrid")->as_array()) {
    const auto message = test::unhex(vector_string(c, "message"));
    SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
    const std::string& ed_sig = vector_string(c, "ed25519_sig_b64");
    const std::string& pq_sig = vector_string(c, "ml_dsa_65_sig_b64");
    // A complete pair leaves nothing for the policy to decide, so all three policies must give the
    // same outcome, even with an unknown row age. The outcome must carry no age either.
    for (auto policy : {HybridPolicy::strict(), HybridPolicy::soft_freshness(1s),
                        HybridPolicy::ed25519_fallback()}) {
      EXPECT_EQ(
          verify_hybrid_signature(message, ed_sig, pq_sig, ed_key, pq_key, policy, std::nullopt),
          (VerifyOutcome{VerifyOutcome::Kind::HybridVerified, {}}));
    }
    // With M empty, M || sig is just sig, so the raw ML-DSA-65 primitive can be called without
    // building a joined buffer. This ties the binding rule to the primitive and not only to the
    // verifier under test.
    if (message.empty()) {
      // Over an empty message the post-quantum half covers exactly the 64 signature bytes.
      const auto key = base::base64_decode(pq_key);
      const auto sig = base::base64_decode(ed_sig);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_TRUE(crypto::mldsa65_verify(
          std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(), key.size()),
          sig, base::base64_decode(pq_sig)));
    }
    if (const auto* unbound = c.find("ml_dsa_65_sig_unbound_b64")) {
      // A post-quantum signature over M alone does not satisfy the rule.
      const auto e = verify_error(message, ed_sig, unbound->as_string(), ed_key, pq_key);
      EXPECT_EQ(e.kind(), Kind::Crypto);
      EXPECT_STREQ(e.what(), "crypto: PQC signature verification failed: MlDsa65");
    }
  }
}

TEST(HybridVerify, ClassicalHalfIsCheckedFirst) {
  const test::TestKeys keys(1);
  const auto message = bytes_of("record bytes");
  auto pair = keys.sign(message);
  // A genuine signature by the same key over different bytes: it has the right length and
  // encoding, so only the signature check itself can reject it.
  const auto other = keys.sign(bytes_of("other bytes"));
  // A wrong Ed25519 signature beside a valid ML-DSA-65 one fails on the classical half.
  auto e = verify_error(message, other.ed25519_sig, pair.ml_dsa_65_sig, keys.ed25519_pubkey_b64(),
                        keys.ml_dsa_65_pubkey_b64());
  EXPECT_STREQ(e.what(), "crypto: Classical signature verification failed: Ed25519");
  EXPECT_EQ(e.code(), "verify_hybrid_crypto");
  // Tampered message: the classical half fails before the post-quantum one is looked at.
  e = verify_error(bytes_of("record bytez"), pair.ed25519_sig, pair.ml_dsa_65_sig,
                   keys.ed25519_pubkey_b64(), keys.ml_dsa_65_pubkey_b64());
  EXPECT_STREQ(e.what(), "crypto: Classical signature verification failed: Ed25519");
  // A post-quantum signature by another key fails on the post-quantum half.
  const test::TestKeys stranger(2);
  // The classical signature is the right one here, so the check gets past it. The temporary pair
  // lives until the end of the full expression, which keeps the view of its signature valid during
  // the call.
  e = verify_error(message, pair.ed25519_sig, stranger.sign(message).ml_dsa_65_sig,
                   keys.ed25519_pubkey_b64(), keys.ml_dsa_65_pubkey_b64());
  EXPECT_STREQ(e.what(), "crypto: PQC signature verification failed: MlDsa65");
}

TEST(HybridVerify, PairingAndDecodingRefusals) {
  const test::TestKeys keys(1);
  const auto message = bytes_of("m");
  const auto pair = keys.sign(message);
  const std::string ed_key = keys.ed25519_pubkey_b64();
  const std::string pq_key = keys.ml_dsa_65_pubkey_b64();
  // 64 bytes whose last symbol carries a non-zero unused bit.
  std::string trailing_bits = pair.ed25519_sig;
  // 64 bytes encode as 21 groups of four symbols (84), then two symbols and "==", 88 characters in
  // all. The symbol at index 85 holds two data bits and four unused ones; 'B' has value 1, which
  // sets an unused bit. For the same reason, cutting the text to 86 characters in a case below
  // removes exactly the padding.
  trailing_bits[85] = 'B';  // valid last symbols here are multiples of 16: A, Q, g, w

  // Each row names the field to be blamed and the kind of refusal. The strings are owned by the
  // row, and an absent optional means that the argument is not given at all, which differs from an
  // empty string.
  const struct {
    const char* name;
    std::string ed_sig;
    std::optional<std::string> pq_sig;
    std::string ed_key;
    std::optional<std::string> pq_key;
    Kind kind;
    std::string field;
    std::string text;  // the whole display text, or empty to skip the comparison
  } cases[] = {
      // Pairing comes before anything is decoded.
      {"pq sig without key", "not base64!", pair.ml_dsa_65_sig, ed_key, std::nullopt,
       Kind::PqcFieldsMismatch, "",
       "PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"pq key without sig", "not base64!", std::nullopt, ed_key, pq_key, Kind::PqcFieldsMismatch,
       "", ""},
      {"63-byte classical sig", b64_of_size(63), std::nullopt, ed_key, std::nullopt,
       Kind::InvalidLength, "ed25519_sig", "invalid length for ed25519_sig: got 63, expected 64"},
      {"missing padding", pair.ed25519_sig.substr(0, 86), std::nullopt, ed_key, std::nullopt,
       Kind::Base64, "ed25519_sig", ""},
      {"non-zero trailing bits", trailing_bits, std::nullopt, ed_key, std::nullopt, Kind::Base64,
       "ed25519_sig", ""},
      {"31-byte classical key", pair.ed25519_sig, std::nullopt, b64_of_size(31), std::nullopt,
       Kind::InvalidLength, "ed25519_pubkey",
       "invalid length for ed25519_pubkey: got 31, expected 32"},
      {"classical key not base64", pair.ed25519_sig, std::nullopt, "%%%%", std::nullopt,
       Kind::Base64, "ed25519_pubkey", ""},
      {"short pq sig", pair.ed25519_sig, b64_of_size(3308), ed_key, pq_key, Kind::InvalidLength,
       "ml_dsa_65_sig", "invalid length for ml_dsa_65_sig: got 3308, expected 3309"},
      {"pq sig not base64", pair.ed25519_sig, "@@@@", ed_key, pq_key, Kind::Base64, "ml_dsa_65_sig",
       ""},
      {"long pq key", pair.ed25519_sig, pair.ml_dsa_65_sig, ed_key, b64_of_size(1953),
       Kind::InvalidLength, "ml_dsa_65_pubkey",
       "invalid length for ml_dsa_65_pubkey: got 1953, expected 1952"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verifier takes views, so these point into the row, which outlives the call. An absent
    // string must stay absent: a view of empty text would count as a given half and change the
    // pairing result.
    std::optional<std::string_view> pq_sig, pq_k;
    if (c.pq_sig) pq_sig = *c.pq_sig;
    if (c.pq_key) pq_k = *c.pq_key;
    // The fallback policy accepts a missing post-quantum half, so rows without one can fail only
    // for the defect they name and not for being pending.
    const auto e =
        verify_error(message, c.ed_sig, pq_sig, c.ed_key, pq_k, HybridPolicy::ed25519_fallback());
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.field(), c.field);
    if (!c.text.empty()) {
      EXPECT_EQ(e.what(), c.text);
    }
    // The decoder's own message is not pinned; the test only requires that it is embedded after
    // the field name and is also available through text().
    if (c.kind == Kind::Base64) {
      EXPECT_EQ(std::string(e.what()), "base64 decode " + c.field + ": " + e.text());
      EXPECT_EQ(e.code(), "verify_hybrid_base64");
    }
  }
}

TEST(HybridVerify, HybridPendingFollowsThePolicy) {
  const test::TestKeys keys(3);
  const auto message = bytes_of("pending row");
  const std::string sig = keys.sign(message).ed25519_sig;
  const std::string key = keys.ed25519_pubkey_b64();
  // Passes no post-quantum signature or key, which is the valid pairing for a pending row; only
  // the policy and the row age vary between calls.
  auto verify = [&](HybridPolicy policy, std::optional<std::chrono::nanoseconds> age) {
    return verify_hybrid_signature(message, sig, std::nullopt, key, std::nullopt, policy, age);
  };

  EXPECT_EQ(verify(HybridPolicy::ed25519_fallback(), std::nullopt).kind,
            VerifyOutcome::Kind::Ed25519VerifiedFallback);
  // The window is exclusive at its end: with 60s, an age of 59999ms is accepted and returned in
  // the outcome, while an age of exactly 60s is refused further down.
  EXPECT_EQ(verify(HybridPolicy::soft_freshness(60s), 59999ms),
            (VerifyOutcome{VerifyOutcome::Kind::Ed25519VerifiedHybridPending, 59999ms}));

  // Strict refuses a pending row however fresh it is, here at an age of one second.
  auto e = expect_throw<HybridVerifyError>([&] { verify(HybridPolicy::strict(), 1s); });
  EXPECT_STREQ(e.what(), "hybrid-pending row rejected by Strict policy");
  EXPECT_EQ(e.code(), "verify_hybrid_pending_rejected");

  e = expect_throw<HybridVerifyError>([&] { verify(HybridPolicy::soft_freshness(60s), 60s); });
  EXPECT_STREQ(e.what(),
               "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)");
  EXPECT_EQ(e.code(), "verify_hybrid_soft_freshness_expired");
  // An unknown age cannot be shown to lie inside the window, so it is refused like an expired one.
  // The error keeps the age absent instead of replacing it with zero.
  e = expect_throw<HybridVerifyError>(
      [&] { verify(HybridPolicy::soft_freshness(1500ms), std::nullopt); });
  EXPECT_STREQ(e.what(),
               "hybrid-pending row rejected by SoftFreshness (row_age None, window 1.5s)");
  EXPECT_FALSE(e.row_age().has_value());

  // The policy is applied only after the classical half verified.
  e = verify_error(bytes_of("another row"), sig, std::nullopt, key, std::nullopt,
                   HybridPolicy::ed25519_fallback());
  EXPECT_STREQ(e.what(), "crypto: ed25519 signature mismatch");
}

TEST(HybridVerify, Ed25519IsStrict) {
  const test::TestKeys keys(4);
  const auto message = bytes_of("strict");
  const auto sig = keys.ed25519().sign(message);

  // S + L: the same scalar, not reduced.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature, stored little-endian, so L is added from byte 32
  // upwards with a carry. For example, 0xff + 0xed = 0x1ec stores 0xec and carries 1. S is below L
  // and L is just above 2^252, so the sum fits in 32 bytes and no final carry is lost. Since L
  // times the base point is the identity, the equation still holds and only a range check on S can
  // reject it.
  auto unreduced = sig;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + kL[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The identity point as key and R with S = 0 satisfies the cofactorless equation, which a
  // lenient verifier accepts for every message.
  std::array<std::uint8_t, 32> identity{};
  // A point is encoded as its y coordinate, little-endian, with the sign of x in the top bit. The
  // identity is x = 0, y = 1, so only byte 0 is set. In the signature the same encoding fills the
  // first 32 bytes as R, and the remaining zeros are S.
  identity[0] = 1;
  std::array<std::uint8_t, 64> identity_sig{};
  identity_sig[0] = 1;

  const struct {
    const char* name;
    std::string sig;
    std::string key;
  } cases[] = {
      {"S not reduced", b64(unreduced), keys.ed25519_pubkey_b64()},
      {"small-order key and R", b64(identity_sig), b64(identity)},
  };
  // The unaltered signature must pass first; otherwise the refusals below could have some
  // unrelated cause and would prove nothing about strictness.
  ASSERT_NO_THROW(verify_hybrid_signature(message, b64(sig), std::nullopt,
                                          keys.ed25519_pubkey_b64(), std::nullopt,
                                          HybridPolicy::ed25519_fallback(), std::nullopt));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = verify_error(message, c.sig, std::nullopt, c.key, std::nullopt,
                                HybridPolicy::ed25519_fallback());
    EXPECT_STREQ(e.what(), "crypto: ed25519 signature mismatch");
  }
}

// A 32-byte key that is not a point of the curve (y = 2 has no x) cannot be checked at all:
// the key library's invalid-key text, not a signature mismatch, on both paths.
TEST(HybridVerify, AKeyOffTheCurveGetsTheInvalidKeyText) {
  const test::TestKeys keys(7);
  const auto message = bytes_of("off the curve");
  const auto pair = keys.sign(message);
  std::array<std::uint8_t, 32> off_curve{};
  // Little-endian y = 2. The length is correct, so the key passes decoding and the size check and
  // fails only when it is read as a point.
  off_curve[0] = 2;
  const std::string invalid = "Invalid public key: Ed25519 public key is not a valid curve point";

  auto e = verify_error(message, pair.ed25519_sig, std::nullopt, b64(off_curve), std::nullopt,
                        HybridPolicy::ed25519_fallback());
  EXPECT_EQ(e.kind(), Kind::Crypto);
  // The path without a post-quantum half puts "ed25519: " before the library's text, while the
  // path with both halves adds nothing but the common prefix. Callers that compare texts see this
  // difference.
  EXPECT_EQ(std::string(e.what()), "crypto: ed25519: " + invalid);
  e = verify_error(message, pair.ed25519_sig, pair.ml_dsa_65_sig, b64(off_curve),
                   keys.ml_dsa_65_pubkey_b64());
  EXPECT_EQ(e.kind(), Kind::Crypto);
  EXPECT_EQ(std::string(e.what()), "crypto: " + invalid);
}

TEST(HybridVerify, DurationsPrintInTheCompactDebugForm) {
  // The unit is the largest one whose whole part is not zero, and trailing zeros of the fraction
  // are dropped: 1500us gives 1.5ms, while 1s + 1ns keeps all nine decimals. Zero falls through to
  // the smallest unit and prints as 0ns.
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {300s, "300s"},   {1500ms, "1.5s"},  {59999ms, "59.999s"},     {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"}, {1500us, "1.5ms"}, {1001ns, "1.001\u00b5s"}, {7ns, "7ns"},
      {0ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
  // The wire duration prints alike, also beyond what nanoseconds can count.
  for (const auto& c : cases) {
    // Splits the count into whole seconds and a remainder: 1500ms becomes 1 second and 500000000
    // nanoseconds. The inputs are not negative, so the remainder stays below one billion and fits
    // in 32 bits.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.d);
    const Duration wire{static_cast<std::uint64_t>(secs.count()),
                        static_cast<std::uint32_t>((c.d - secs).count())};
    EXPECT_EQ(format_duration(wire), c.text);
  }
  // These are 2^64 - 1 seconds. A signed 64-bit nanosecond count ends near 9.2 billion seconds, so
  // formatting must work on the two fields separately and not convert them to nanoseconds first.
  EXPECT_EQ(format_duration(Duration{18446744073709551615u, 500'000'000}),
            "18446744073709551615.5s");
}

TEST(HybridVerify, OutcomesPrintTheirDebugForm) {
  // Each outcome has a one-line form and an alternate form, chosen by the second argument of
  // debug_text. In the alternate form each nested level is indented by four more spaces and its
  // content ends with a comma; outcomes without fields print the same in both.
  const struct {
    HybridVerifyOutcome outcome;
    const char* plain;
    const char* alternate;
  } cases[] = {
      {HybridVerified{}, "HybridVerified", "HybridVerified"},
      {Ed25519VerifiedFallback{}, "Ed25519VerifiedFallback", "Ed25519VerifiedFallback"},
      // An unknown row age prints as None, never as a zero duration.
      {Ed25519VerifiedHybridPending{std::nullopt}, "Ed25519VerifiedHybridPending { row_age: None }",
       "Ed25519VerifiedHybridPending {\n    row_age: None,\n}"},
      {Ed25519VerifiedHybridPending{Duration{5, 7}},
       "Ed25519VerifiedHybridPending { row_age: Some(5.000000007s) }",
       "Ed25519VerifiedHybridPending {\n    row_age: Some(\n        5.000000007s,\n    ),\n}"},
      {Ed25519VerifiedHybridPending{Duration{0, 250'000'000}},
       "Ed25519VerifiedHybridPending { row_age: Some(250ms) }",
       "Ed25519VerifiedHybridPending {\n    row_age: Some(\n        250ms,\n    ),\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.outcome), c.plain);
    EXPECT_EQ(debug_text(c.outcome, true), c.alternate);
  }
}

TEST(HybridVerifyViaDirectory, TakesKeysFromTheDirectoryOnly) {
  const test::TestKeys signer(5);
  const test::TestKeys impostor(6);
  const auto message = bytes_of("signed request");
  const auto pair = signer.sign(message);

  test::FakeLookup directory;
  // One record object is refilled for all three entries, so a field that is not set again carries
  // over from the entry before.
  KeyRecord record;
  record.key_id = "signer-1";
  record.pubkey_ed25519_base64 = signer.ed25519_pubkey_b64();
  record.pubkey_ml_dsa_65_base64 = signer.ml_dsa_65_pubkey_b64();
  directory.put(record);
  record.key_id = "impostor-1";
  record.pubkey_ed25519_base64 = impostor.ed25519_pubkey_b64();
  record.pubkey_ml_dsa_65_base64 = impostor.ml_dsa_65_pubkey_b64();
  directory.put(record);
  record.key_id = "classical-only";
  record.pubkey_ed25519_base64 = signer.ed25519_pubkey_b64();
  // Without this reset the entry would keep the impostor's ML-DSA-65 key and would not stand for a
  // signer that has only a classical key.
  record.pubkey_ml_dsa_65_base64.reset();
  directory.put(record);

  // Takes a key id but no key, and always sends the signer's Ed25519 signature. What varies is the
  // record that the id leads to and whether a post-quantum signature comes with it.
  auto via = [&](std::string_view key_id, std::optional<std::string_view> pq_sig) {
    return verify_hybrid_via_directory(directory, message, key_id, pair.ed25519_sig, pq_sig,
                                       HybridPolicy::strict(), std::nullopt);
  };
  EXPECT_EQ(via("signer-1", pair.ml_dsa_65_sig).kind, VerifyOutcome::Kind::HybridVerified);
  // The directory was asked for the very id that the caller gave.
  EXPECT_EQ(directory.lookups().back(), "signer-1");

  // The impostor's record is complete and its keys are well formed; it fails because the signature
  // was made with another key than the one registered under this id.
  auto e = expect_throw<HybridVerifyError>([&] { via("impostor-1", pair.ml_dsa_65_sig); });
  EXPECT_STREQ(e.what(), "crypto: Classical signature verification failed: Ed25519");
  // Once a key record has its ML-DSA-65 key, a classical-only signature is refused; while it
  // lacks one, a post-quantum signature is.
  e = expect_throw<HybridVerifyError>([&] { via("signer-1", std::nullopt); });
  EXPECT_EQ(e.kind(), Kind::PqcFieldsMismatch);
  e = expect_throw<HybridVerifyError>([&] { via("classical-only", pair.ml_dsa_65_sig); });
  EXPECT_EQ(e.kind(), Kind::PqcFieldsMismatch);

  // An unknown id is reported as a Crypto error with a fixed text, not as an outcome or a kind of
  // its own, so callers must read the text to tell it from a bad signature.
  e = expect_throw<HybridVerifyError>([&] { via("nobody", pair.ml_dsa_65_sig); });
  EXPECT_STREQ(e.what(), "crypto: verify_unknown_key");
  EXPECT_EQ(e.code(), "verify_hybrid_crypto");

  // Set last, so the lookups above ran against a working directory. The same call for signer-1
  // succeeded earlier, which leaves the lookup failure as the only cause. The directory's error
  // must reach the caller as a HybridVerifyError with its text kept behind the prefixes, and never
  // as a FederationError.
  directory.fail_with(FederationError::backend("lookup federation_keys: disk I/O error"));
  e = expect_throw<HybridVerifyError>([&] { via("signer-1", pair.ml_dsa_65_sig); });
  EXPECT_STREQ(
      e.what(),
      "crypto: federation directory lookup: backend: lookup federation_keys: disk I/O error");
  EXPECT_EQ(e.kind(), Kind::Crypto);
}

}  // namespace
}  // namespace fenra::records
