// The hybrid signature check as admission and ingest call it: the order of its checks, what the
// policy decides for a hybrid-pending row, and the texts and tokens of every refusal.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::records {
namespace {

using namespace std::chrono_literals;
using Kind = HybridVerifyError::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string b64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

// One hybrid key and the pair it makes over kMessage, bound as the rule says.
struct Signer {
  // The ML-DSA half signs the message followed by the Ed25519 signature, in that order: 19 message
  // bytes and 64 signature bytes make 83. A second ML-DSA signature over the message alone is kept
  // as well, so that a test can present a pair that is not bound. Fixed seeds and deterministic
  // ML-DSA signing give the same strings on each run.
  Signer()
      : ed(crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{7})),
        pq(crypto::mldsa65_keypair_from_seed(std::array<std::uint8_t, 32>{9})) {
    const auto message = bytes_of(kMessage);
    const auto ed_sig = ed.sign(message);
    std::vector<std::uint8_t> bound = message;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    ed25519_sig = b64(ed_sig);
    ml_dsa_65_sig = b64(crypto::mldsa65_sign_deterministic(pq.signing_key(), bound));
    unbound_ml_dsa_65_sig = b64(crypto::mldsa65_sign_deterministic(pq.signing_key(), message));
    ed25519_pubkey = b64(ed.public_key());
    ml_dsa_65_pubkey = b64(pq.verifying_key());
  }

  static constexpr std::string_view kMessage = "canonical row bytes";
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;
  std::string ed25519_sig, ml_dsa_65_sig, unbound_ml_dsa_65_sig, ed25519_pubkey, ml_dsa_65_pubkey;
};

// Built at the first call and then shared by the tests. It is const, so cases that need a damaged
// value must copy the strings and change the copy.
const Signer& signer() {
  static const Signer s;
  return s;
}

// Holds the arguments of one check and owns their text. The helpers below fill it by position, so
// the order of the members matters; message comes last with a default, which lets them leave it
// out.
struct Call {
  std::string ed25519_sig;
  std::optional<std::string> ml_dsa_65_sig;
  std::string ed25519_pubkey;
  std::optional<std::string> ml_dsa_65_pubkey;
  HybridPolicy policy = HybridPolicy::strict();
  std::optional<std::chrono::nanoseconds> row_age;
  std::string message = std::string(Signer::kMessage);
};

VerifyOutcome run(const Call& c) {
  // The views point into the strings of c, which outlive the check. The parameter has to stay a
  // reference, since a view into a by-value copy would dangle once the lambda returned.
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };
  return verify_hybrid_signature(bytes_of(c.message), c.ed25519_sig, opt(c.ml_dsa_65_sig),
                                 c.ed25519_pubkey, opt(c.ml_dsa_65_pubkey), c.policy, c.row_age);
}

// For hand-made fields, such as undecodable or short ones. The policy is strict and the row age
// unknown.
Call raw(std::string ed25519_sig, std::optional<std::string> ml_dsa_65_sig,
         std::string ed25519_pubkey, std::optional<std::string> ml_dsa_65_pubkey) {
  return {std::move(ed25519_sig),      std::move(ml_dsa_65_sig), std::move(ed25519_pubkey),
          std::move(ml_dsa_65_pubkey), HybridPolicy::strict(),   std::nullopt};
}

// A hybrid-pending row: the Ed25519 half is valid and both ML-DSA fields are absent. Only such
// rows make the policy and the row age matter.
Call pending(HybridPolicy policy, std::optional<std::chrono::nanoseconds> row_age = {}) {
  return {signer().ed25519_sig, std::nullopt, signer().ed25519_pubkey,
          std::nullopt,         policy,       row_age};
}

Call complete(HybridPolicy policy = HybridPolicy::strict()) {
  return {signer().ed25519_sig,
          signer().ml_dsa_65_sig,
          signer().ed25519_pubkey,
          signer().ml_dsa_65_pubkey,
          policy,
          std::nullopt};
}

TEST(HybridCheck, RefusalsComeInTheOrderOfTheChecks) {
  const Signer& s = signer();
  // A 32-byte key takes 44 base64 characters, the last of them a padding sign. Keeping 43 drops
  // just the padding, and the strict decoder refuses the result.
  const std::string unpadded_key = s.ed25519_pubkey.substr(0, 43);
  // 63 bytes encode without any padding, so this text decodes cleanly and is stopped by the length
  // check, not by the decoder.
  const std::string sig_63 = b64(std::vector<std::uint8_t>(63, 1));
  struct Case {
    const char* name;
    Call call;
    Kind kind;
    std::string text;  // empty: the decoder's own text follows the field name
    std::string_view code;
  };
  const std::string mismatch = "PQC signature without pubkey (or vice versa) \u2014 both required";
  Call unbound = complete();
  // Both signatures are genuine, but the ML-DSA one does not cover the Ed25519 signature, so the
  // pair must fail.
  unbound.ml_dsa_65_sig = s.unbound_ml_dsa_65_sig;
  // The most lenient policy is used here and for bad_pending, to show that it does not excuse a
  // signature that fails to verify.
  Call wrong_message = complete(HybridPolicy::ed25519_fallback());
  wrong_message.message = "other bytes";
  Call bad_pending = pending(HybridPolicy::ed25519_fallback());
  bad_pending.message = "other bytes";
  // Several rows carry two faults, and the one reported shows which check ran first. The %% fields
  // could not be decoded, yet the pairing error wins. A 3308-byte ML-DSA signature is reported
  // although its key is undecodable too. With the wrong message both halves of the pair would
  // fail, and the classical one is named. For soft freshness, an age equal to the window is
  // already too old, and an unknown age is refused as well.
  const Case cases[] = {
      // Pairing is judged before anything is decoded.
      {"pq sig without key", raw("%%", s.ml_dsa_65_sig, "%%", std::nullopt),
       Kind::PqcFieldsMismatch, mismatch, "verify_hybrid_pqc_fields_mismatch"},
      {"pq key without sig", raw("%%", std::nullopt, "%%", s.ml_dsa_65_pubkey),
       Kind::PqcFieldsMismatch, mismatch, "verify_hybrid_pqc_fields_mismatch"},
      {"63-byte sig", raw(sig_63, std::nullopt, s.ed25519_pubkey, std::nullopt),
       Kind::InvalidLength, "invalid length for ed25519_sig: got 63, expected 64",
       "verify_hybrid_invalid_length"},
      {"unpadded key", raw(s.ed25519_sig, std::nullopt, unpadded_key, std::nullopt), Kind::Base64,
       "", "verify_hybrid_base64"},
      {"sig checked before key", raw("!", std::nullopt, "!", std::nullopt), Kind::Base64, "",
       "verify_hybrid_base64"},
      {"pq sig decoded before pq key",
       raw(s.ed25519_sig, b64(std::vector<std::uint8_t>(3308, 0)), s.ed25519_pubkey, "!"),
       Kind::InvalidLength, "invalid length for ml_dsa_65_sig: got 3308, expected 3309",
       "verify_hybrid_invalid_length"},
      {"pq key length",
       raw(s.ed25519_sig, s.ml_dsa_65_sig, s.ed25519_pubkey,
           b64(std::vector<std::uint8_t>(1951, 0))),
       Kind::InvalidLength, "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952",
       "verify_hybrid_invalid_length"},
      // A bad signature is Crypto whatever the policy.
      {"pq half over the message alone", unbound, Kind::Crypto,
       "crypto: PQC signature verification failed: MlDsa65", "verify_hybrid_crypto"},
      {"classical half of a full pair", wrong_message, Kind::Crypto,
       "crypto: Classical signature verification failed: Ed25519", "verify_hybrid_crypto"},
      {"pending mismatch under fallback", bad_pending, Kind::Crypto,
       "crypto: ed25519 signature mismatch", "verify_hybrid_crypto"},
      {"pending under strict", pending(HybridPolicy::strict()), Kind::HybridPendingRejected,
       "hybrid-pending row rejected by Strict policy", "verify_hybrid_pending_rejected"},
      {"pending at the window", pending(HybridPolicy::soft_freshness(60s), 60s),
       Kind::SoftFreshnessExpired,
       "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)",
       "verify_hybrid_soft_freshness_expired"},
      {"pending of unknown age", pending(HybridPolicy::soft_freshness(60s)),
       Kind::SoftFreshnessExpired,
       "hybrid-pending row rejected by SoftFreshness (row_age None, window 60s)",
       "verify_hybrid_soft_freshness_expired"},
      {"pending of 90s", pending(HybridPolicy::soft_freshness(250ms), 90s),
       Kind::SoftFreshnessExpired,
       "hybrid-pending row rejected by SoftFreshness (row_age Some(90s), window 250ms)",
       "verify_hybrid_soft_freshness_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.call);
      // This failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const HybridVerifyError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.code(), c.code);
      if (c.text.empty()) {
        // The decoder's wording is not fixed by the table. The full message is rebuilt from the
        // field name and the text that the error itself carries, and that text must not be empty.
        EXPECT_EQ(std::string(e.what()),
                  "base64 decode " + std::string(e.field()) + ": " + e.text());
        EXPECT_FALSE(e.text().empty());
      } else {
        // One side is a std::string, so this compares characters and not pointers.
        EXPECT_EQ(e.what(), c.text);
      }
    }
  }
}

TEST(HybridCheck, PolicyDecidesOnlyValidPendingRows) {
  // A complete, valid pair passes under every policy; the row age is not consulted.
  for (HybridPolicy policy : {HybridPolicy::strict(), HybridPolicy::ed25519_fallback(),
                              HybridPolicy::soft_freshness(1ns)}) {
    Call c = complete(policy);
    // An hour is far beyond the 1ns window, so a pending row of this age would be refused; the
    // full pair must pass all the same.
    c.row_age = 1h;
    EXPECT_EQ(run(c).kind, VerifyOutcome::Kind::HybridVerified);
  }
  EXPECT_EQ(run(pending(HybridPolicy::ed25519_fallback())).kind,
            VerifyOutcome::Kind::Ed25519VerifiedFallback);
  // 59.9 seconds lies inside the 60-second window. The outcome also hands the row age back, so the
  // caller can see how old the accepted row was.
  const VerifyOutcome fresh = run(pending(HybridPolicy::soft_freshness(60s), 59900ms));
  EXPECT_EQ(fresh.kind, VerifyOutcome::Kind::Ed25519VerifiedHybridPending);
  EXPECT_EQ(fresh.row_age, 59900ms);
  // One nanosecond under the window is accepted, while the refusal table has exactly 60s refused:
  // the age must be strictly less than the window.
  EXPECT_EQ(run(pending(HybridPolicy::soft_freshness(60s), 60s - 1ns)).kind,
            VerifyOutcome::Kind::Ed25519VerifiedHybridPending);

  EXPECT_EQ(wire_word(VerifyOutcome::Kind::HybridVerified), "hybrid_verified");
  EXPECT_EQ(wire_word(VerifyOutcome::Kind::Ed25519VerifiedHybridPending), "ed25519_hybrid_pending");
  EXPECT_EQ(wire_word(VerifyOutcome::Kind::Ed25519VerifiedFallback), "ed25519_fallback");
}

}  // namespace
}  // namespace fenra::records
