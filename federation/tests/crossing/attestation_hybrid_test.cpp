// The federation-tier signature gate: a bound hybrid over the canonical bytes verifies (member
// order aside) and yields the content hash; every other shape is refused with the reason of the
// check that failed, against the keys the directory holds.

#include "crossing/attestation_hybrid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using namespace testing;

// The two registered keys differ in one respect: "k-hybrid" has both an Ed25519 and an ML-DSA-65
// public key on record, "k-classical" only the first. The refusals about one half being absent
// rest on this difference.
class AttestationHybrid : public ::testing::Test {
 protected:
  AttestationHybrid() : hybrid_("k-hybrid", 1), classical_("k-classical", 2) {
    directory_.add_key(hybrid_.record());
    directory_.add_key(classical_.record(/*with_mldsa=*/false));
  }

  // Runs the gate on a call that is expected to be refused, checks what the refusals have in
  // common, and returns the reason for the caller to compare.
  std::string reason_of(std::string_view key_id, const std::string& classical,
                        std::optional<std::string> pqc) {
    const FederationError error = error_of([&] {
      // Converted by hand so that "no signature" and "an empty signature" stay distinct. The first
      // makes the row pending, while the second is a signature of length 0 and is refused for its
      // length.
      std::optional<std::string_view> pqc_view;
      if (pqc) pqc_view = *pqc;
      verify_attestation_hybrid(directory_, key_id, envelope_, classical, pqc_view);
    });
    EXPECT_EQ(error.kind_token(), "federation_federation_tier_unverified");
    const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
    // Without the expected fields the function returns "", which matches none of the reasons the
    // callers look for, so the test fails there and a null pointer is never read.
    if (fields == nullptr) return "";
    // The gate receives a key id, an envelope and signatures but no row id, so it has none to
    // report.
    EXPECT_EQ(fields->attestation_id, "");
    EXPECT_EQ(fields->attesting_key_id, key_id);
    return fields->reason;
  }

  Signer hybrid_, classical_;
  MapDirectory directory_;
  // "b" stands before "a" on purpose: the text is out of sorted order, which gives the reordered
  // envelope in the first test something to differ in.
  base::json::Value envelope_ = base::json::parse(R"({"b":1,"a":[true,"x"]})");
};

TEST_F(AttestationHybrid, BoundHybridVerifiesWhateverTheMemberOrder) {
  // The signature is made over one member order and verified against the other. It holds only
  // because both sides work on the canonical bytes and not on the text as received.
  const HybridSignature signature = hybrid_.sign(envelope_);
  const base::json::Value reordered = base::json::parse(R"({"a":[true,"x"],"b":1})");
  const std::string hash = verify_attestation_hybrid(directory_, "k-hybrid", reordered,
                                                     signature.classical, *signature.pqc);
  EXPECT_EQ(hash, canonical_hash(envelope_));
  // 64 lowercase hex digits encode a 32-byte digest. Comparing with canonical_hash alone would not
  // pin the length or the letter case.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AttestationHybrid, EveryOtherShapeIsRefusedWithItsReason) {
  const HybridSignature good = hybrid_.sign(envelope_);
  const std::string classical_only = classical_.sign_classical(envelope_);
  // Wrong in two ways for the case that uses it: it is signed by the other key, and over `{}`
  // instead of the envelope.
  const std::string wrong_classical = hybrid_.sign_classical(base::json::parse("{}"));
  struct Case {
    const char* name;
    std::string key_id;
    std::string classical;
    std::optional<std::string> pqc;
    std::string reason;
  };
  // The pairs of cases show the order of the checks. A pending row with a bad Ed25519 signature
  // reports the mismatch, and only one with a valid signature gets as far as the policy's refusal.
  // Key ids are matched exactly, so "k-HYBRID" counts as unregistered.
  const std::vector<Case> cases = {
      {"pending row, valid Ed25519", "k-classical", classical_only, std::nullopt,
       "hybrid-verify: hybrid-pending row rejected by Strict policy "
       "(verify_hybrid_pending_rejected)"},
      {"pending row, wrong Ed25519", "k-classical", wrong_classical, std::nullopt,
       "hybrid-verify: crypto: ed25519 signature mismatch (verify_hybrid_crypto)"},
      {"post-quantum signature but the key has no ML-DSA-65 key", "k-classical", classical_only,
       good.pqc,
       "hybrid-verify: PQC signature without pubkey (or vice versa) \u2014 both required "
       "(verify_hybrid_pqc_fields_mismatch)"},
      {"no post-quantum signature but the key has one", "k-hybrid", good.classical, std::nullopt,
       "hybrid-verify: PQC signature without pubkey (or vice versa) \u2014 both required "
       "(verify_hybrid_pqc_fields_mismatch)"},
      {"an empty post-quantum text is present", "k-hybrid", good.classical, std::string(),
       "hybrid-verify: invalid length for ml_dsa_65_sig: got 0, expected 3309 "
       "(verify_hybrid_invalid_length)"},
      {"ML-DSA-65 over the bytes alone, not bound", "k-hybrid", good.classical,
       hybrid_.sign_pqc_unbound(envelope_), ""},
      {"unregistered key", "k-HYBRID", good.classical, good.pqc,
       "attesting_key_id k-HYBRID is not registered \u2014 no pubkeys to verify the "
       "bound-hybrid signature against"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = reason_of(c.key_id, c.classical, c.pqc);
    // An empty expected reason means that only the two ends of the text are pinned, which leaves
    // the wording of the crypto error between them free to vary.
    if (c.reason.empty()) {
      EXPECT_TRUE(reason.starts_with("hybrid-verify: crypto: ")) << reason;
      EXPECT_TRUE(reason.ends_with("(verify_hybrid_crypto)")) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST_F(AttestationHybrid, ALookupFailureIsARefusalCarryingTheStoreError) {
  // The signatures used here are valid, so the refusal can come only from the failed lookup. The
  // store error is wrapped as a tier refusal, with its text and kind token kept in the reason, and
  // does not pass through as a backend error.
  directory_.lookup_failure = FederationError::backend("lookup_public_key: disk I/O error");
  const HybridSignature good = hybrid_.sign(envelope_);
  EXPECT_EQ(reason_of("k-hybrid", good.classical, good.pqc),
            "attester lookup_public_key: backend: lookup_public_key: disk I/O error "
            "(federation_backend)");
}

TEST_F(AttestationHybrid, TheTextQuotesTheIdsAndShowsTheReasonPlain) {
  // "s" and "p" are not usable signatures, yet the reason is about the key: registration is
  // settled before the signatures are looked at.
  const FederationError error =
      error_of([&] { verify_attestation_hybrid(directory_, "k\"x", envelope_, "s", "p"); });
  // The same id appears twice, once escaped inside quotes and once as it is within the reason. The
  // quote character in "k\"x" is there to tell the two apart.
  EXPECT_EQ(std::string(error.what()),
            "federation-tier attestation \"\" (attesting_key_id=\"k\\\"x\") rejected at the bulk "
            "ingest gate: attesting_key_id k\"x is not registered \u2014 no pubkeys to verify the "
            "bound-hybrid signature against \u2014 a federation-tier row MUST carry a valid hybrid "
            "Ed25519 + ML-DSA-65 signature verified against the attester's registered key (VR "
            "5.3.2.4.3.1; classical-only / non-PQC producers are confined to local-tier)");
}

}  // namespace
}  // namespace fenra::federation::crossing
