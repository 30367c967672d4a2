/*
 * Checks how a signed statement that ties a federation key to a Reticulum transport destination is
 * verified, and which verdict a given defect leads to. The fixture holds a typed binding, a signer
 * and a list of candidates: sign() projects the binding to JSON and stores the envelope and its
 * signature back in it, and check() verifies that state. A test changes the binding before sign()
 * if the signed bytes are to agree with it, and afterwards if they are not. Defects come back as
 * verdicts, but an envelope that has no canonical form throws VerifyCoreError.
 */
#include "fenra/verify/transport_binding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "verify-core/tests/test_signers.hpp"

namespace fenra::verify {
namespace {

using test::seed_of;

std::array<std::uint8_t, 32> bytes_from(std::uint8_t first) { return seed_of(first); }

std::string b64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

// Hashes of the identity x25519 = 00..1f, ed25519 = 20..3f, worked out with hashlib from the
// rule SHA-256(SHA-256(name)[:10] || SHA-256(x25519 || ed25519)[:16])[:16].
TEST(ReticulumDestinationHash, MatchesTheRuleComputedIndependently) {
  const auto x = bytes_from(0x00), e = bytes_from(0x20);
  struct Case {
    std::string app;
    std::vector<std::string> aspects;
    const char* hex;
  };
  const Case cases[] = {
      {"fenra", {"federation", "node"}, "f5de2d07d2fb89cbcfced4421d61f486"},
      {"fenra", {}, "59c7f3ebe84f56d009da5bc771599603"},         // no trailing full stop
      {"fenra.app", {"x"}, "06033f22d88fd745367f97b7019cb146"},  // the app name as it is
  };
  for (const Case& c : cases) {
    const auto hash = reticulum_destination_hash(c.app, c.aspects, x, e);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(base::hex_encode(*hash), c.hex) << c.app;
  }
  // Full stops separate the parts of the name, so the aspect "a.b" would read the same as the two
  // aspects "a" and "b". The function returns no hash for it.
  const std::vector<std::string> dotted{"a.b"};
  EXPECT_FALSE(reticulum_destination_hash("fenra", dotted, x, e).has_value());
}

class TransportBindingTest : public ::testing::Test {
 public:  // the case table's changes reach the fixture through a reference
  TransportBindingTest() {
    binding_.attesting_key_id = "fed-key";
    ReticulumTransportDestination& d = binding_.transport_destination;
    d.reticulum_x25519_pubkey = b64(x_);
    d.reticulum_ed25519_pubkey = b64(e_);
    d.app_name = "fenra";
    d.aspects = {"federation", "node"};
    // Comes after the name and aspects are set, because the hash is computed from them and the two
    // transport keys.
    d.destination_hash = b64(*reticulum_destination_hash(d.app_name, d.aspects, x_, e_));
    binding_.encryption_pubkeys = EncryptionPubkeys{b64(bytes_from(0x90)), "bWxrZW0="};
    const SignerIdentity id = signer_.public_identity();
    // The first candidate has another id and key, so the signer must be found by id and not by
    // position. "fed-key" has to stay last: the unknown-signer case removes it with pop_back.
    candidates_ = {{"other", std::nullopt, b64(bytes_from(0x77)), std::nullopt},
                   {"fed-key", std::nullopt, id.pubkey_ed25519_base64, id.pubkey_ml_dsa_65_base64}};
  }

  // Signs the projection (plus one extra top-level member) as the envelope.
  void sign() {
    // The projection is a snapshot of the binding, so a later change to the typed fields does not
    // reach the signed envelope.
    base::json::Value envelope = transport_binding_projection(binding_);
    envelope.as_object().set("issued_at", "2026-01-01T00:00:00Z");
    resign(std::move(envelope));
  }
  // Signs the given envelope without touching the typed fields, which is how a test gets a valid
  // signature over a subject that differs from the binding.
  void resign(base::json::Value envelope) {
    binding_.signed_envelope = std::move(envelope);
    const HybridSignaturePair pair = sign_canonical(binding_.signed_envelope, signer_);
    binding_.signature = {pair.ed25519, pair.ml_dsa_65};
  }
  // Besides returning the verdict, this holds every result to two rules: `verified` is set exactly
  // for Verified, and a subject error is present exactly for SubjectMismatch.
  TransportBindingVerdict check() const {
    const TransportBindingCheck result = verify_transport_binding(binding_, candidates_);
    EXPECT_EQ(result.verified, result.verdict == TransportBindingVerdict::Verified);
    EXPECT_EQ(result.subject_error.has_value(),
              result.verdict == TransportBindingVerdict::SubjectMismatch);
    return result.verdict;
  }

  // Members are initialized in the order of declaration, so the seeds must stay above signer_,
  // which is built from them.
  std::array<std::uint8_t, 32> ed_ = seed_of(1), ml_ = seed_of(2);
  SoftwareHybridSigner signer_{"fed-key", ed_, ml_};
  // 40..5f and 60..7f overlap neither each other nor the encryption key 90..af, so the binding
  // passes the key separation check until a test reuses a key.
  std::array<std::uint8_t, 32> x_ = bytes_from(0x40), e_ = bytes_from(0x60);
  TransportBinding binding_;
  std::vector<records::ThresholdMember> candidates_;
};

TEST_F(TransportBindingTest, VerifiedBindingAndTheSubjectChecks) {
  sign();
  const TransportBindingCheck ok = verify_transport_binding(binding_, candidates_);
  EXPECT_EQ(ok.verdict, TransportBindingVerdict::Verified);
  EXPECT_EQ(ok.destination_hash, DestinationHashOutcome::Matched);
  EXPECT_EQ(verdict_name(ok.verdict), "Verified");

  // No encryption keys on either side: the projected null may be absent.
  binding_.encryption_pubkeys.reset();
  base::json::Value plain = transport_binding_projection(binding_);
  plain.as_object().erase("encryption_pubkeys");
  resign(plain);
  EXPECT_EQ(check(), TransportBindingVerdict::Verified);

  // Signed with encryption keys the typed binding lacks.
  binding_.encryption_pubkeys = EncryptionPubkeys{b64(bytes_from(0x90)), "bWxrZW0="};
  // Signing has to come before the reset: the envelope then carries the encryption keys while the
  // typed binding has none.
  sign();
  binding_.encryption_pubkeys.reset();
  const TransportBindingCheck extra = verify_transport_binding(binding_, candidates_);
  EXPECT_EQ(extra.verdict, TransportBindingVerdict::SubjectMismatch);
  EXPECT_EQ(std::string(extra.subject_error->what()),
            "transport binding: subject mismatch on `encryption_pubkeys` \u2014 signed bytes say "
            "{\"x25519_base64\":\"" +
                b64(bytes_from(0x90)) +
                "\",\"ml_kem_768_base64\":\"bWxrZW0=\"}, carrier claims null. The signature is "
                "valid but it is about a DIFFERENT subject.");

  // A nested object with an extra member is a different subject.
  binding_.encryption_pubkeys = EncryptionPubkeys{b64(bytes_from(0x90)), "bWxrZW0="};
  base::json::Value nested = transport_binding_projection(binding_);
  // The top level tolerates an extra member such as issued_at, but a nested object is compared as
  // a whole.
  nested.as_object().find("transport_destination")->as_object().set("port", 1);
  resign(nested);
  EXPECT_EQ(check(), TransportBindingVerdict::SubjectMismatch);

  base::json::Value missing = transport_binding_projection(binding_);
  missing.as_object().erase("attesting_key_id");
  resign(missing);
  const TransportBindingCheck absent = verify_transport_binding(binding_, candidates_);
  EXPECT_EQ(std::string(absent.subject_error->what()),
            "transport binding: signed bytes do not carry `attesting_key_id` \u2014 refusing, an "
            "absent binding is skippable by omission");
  // A bare JSON string can still be canonicalized and signed, so the refusal comes from the
  // subject check and not from the signature.
  resign(base::json::Value("not an object"));
  EXPECT_EQ(std::string(verify_transport_binding(binding_, candidates_).subject_error->what()),
            "transport binding: signed payload is not a JSON object, so it carries no subject "
            "binding");
}

TEST_F(TransportBindingTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(TransportBindingTest&)> change;
    TransportBindingVerdict want;
  };
  const Case cases[] = {
      {"15-byte hash",
       [](TransportBindingTest& t) {
         t.binding_.transport_destination.destination_hash = b64(std::vector<std::uint8_t>(15, 1));
         t.candidates_.clear();  // refused before the signer is looked up
         t.sign();
       },
       TransportBindingVerdict::Malformed},
      {"unknown signer",
       [](TransportBindingTest& t) {
         // Drops "fed-key" and leaves the other candidate, so the list is not empty but holds no
         // match for the attesting id.
         t.candidates_.pop_back();
         t.sign();
       },
       TransportBindingVerdict::UnknownSigner},
      {"transport key is the federation key",
       [](TransportBindingTest& t) {
         auto& d = t.binding_.transport_destination;
         d.reticulum_ed25519_pubkey = t.signer_.public_identity().pubkey_ed25519_base64;
         const auto ed = base::base64_decode(d.reticulum_ed25519_pubkey);
         // The destination hash is worked out again for the replaced key. Otherwise it would no
         // longer fit the keys, and the case would not isolate the reuse of the federation key.
         d.destination_hash = b64(*reticulum_destination_hash(
             d.app_name, d.aspects, t.x_, std::span<const std::uint8_t, 32>(ed.data(), 32)));
         t.sign();
       },
       TransportBindingVerdict::KeySeparationViolation},
      {"encryption key is the transport key",
       [](TransportBindingTest& t) {
         t.binding_.encryption_pubkeys->x25519_base64 = b64(t.x_);
         t.sign();
       },
       TransportBindingVerdict::KeySeparationViolation},
      {"short encryption key",
       [](TransportBindingTest& t) {
         t.binding_.encryption_pubkeys->x25519_base64 = b64(std::vector<std::uint8_t>(31, 1));
         t.sign();
       },
       TransportBindingVerdict::Malformed},
      {"Ed25519 half alone",
       [](TransportBindingTest& t) {
         t.sign();
         // The signature is whole when made and loses its ML-DSA-65 half afterwards; a valid
         // Ed25519 half does not suffice.
         t.binding_.signature.mldsa65_signature_base64.reset();
       },
       TransportBindingVerdict::SignatureInvalid},
      {"signature over other bytes",
       [](TransportBindingTest& t) {
         t.sign();
         // issued_at is not part of the compared subject, so nothing but the signature can notice
         // this change.
         t.binding_.signed_envelope.as_object().set("issued_at", "later");
       },
       TransportBindingVerdict::SignatureInvalid},
      {"aspect with a full stop",
       [](TransportBindingTest& t) {
         // No destination hash exists for such an aspect, and the verdict is a mismatch rather
         // than Malformed.
         t.binding_.transport_destination.aspects = {"fed.eration"};
         t.sign();
       },
       TransportBindingVerdict::DestinationHashMismatch},
  };
  for (const Case& c : cases) {
    TransportBindingTest& t = *this;
    // The changes work on the fixture itself, so both members are saved and put back to keep one
    // case from leaking into the next.
    const TransportBinding original = binding_;
    const auto candidates = candidates_;
    c.change(t);
    EXPECT_EQ(verdict_name(check()), verdict_name(c.want)) << c.name;
    binding_ = original;
    candidates_ = candidates;
  }

  // An envelope without canonical bytes is an error, not a verdict.
  sign();
  // 1e400 is beyond the range of a double: the reader accepts it, but canonicalization does not.
  // It is set after sign(), because signing needs the same canonical bytes and would throw first,
  // as the last line shows.
  binding_.signed_envelope.as_object().set("n", base::json::parse("1e400"));
  try {
    verify_transport_binding(binding_, candidates_);
    FAIL() << "verdict for an envelope without canonical bytes";
  } catch (const VerifyCoreError& e) {
    EXPECT_STREQ(e.what(),
                 "Integrity check error: JCS canonicalization failed: invalid float value");
  }
  EXPECT_THROW(sign_canonical(binding_.signed_envelope, signer_), VerifyCoreError);
}

}  // namespace
}  // namespace fenra::verify
