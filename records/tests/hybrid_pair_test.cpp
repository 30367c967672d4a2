/*
 * Checks the pair verifier against committed vectors: an untouched pair must verify, and a pair
 * with one spoiled field must be blamed on the right half. The vectors are decoded into plain byte
 * records; the first test copies a record, spoils one field and compares the verdict. The second
 * test shows that the post-quantum half covers the classical signature as well as the message.
 */
#include "fenra/records/hybrid_pair.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::vector_string;
using Bytes = std::vector<std::uint8_t>;

// Holds decoded bytes rather than base64, so a case can flip a bit or change a length without an
// encoding error getting in the way.
struct Pair {
  Bytes message, ed_key, ed_sig, pq_key, pq_sig;
};

HybridPairCheck check(const Pair& p) {
  return check_hybrid_pair(p.message, p.ed_key, p.ed_sig, p.pq_key, p.pq_sig);
}

// The committed pairs were made by python3-nacl (Ed25519) and @noble/post-quantum (ML-DSA-65
// over M || sig), independently of this code.
std::vector<Pair> vector_pairs() {
  const auto& v = test::vectors();
  std::vector<Pair> out;
  for (const auto& c : v.find("hybrid")->as_array()) {
    // Both keys come from the top level of the vectors and are repeated in every pair; only the
    // message and signatures vary. The order must follow the fields of Pair: all five share one
    // type, so a swap would still compile.
    out.push_back({test::unhex(vector_string(c, "message")),
                   base::base64_decode(vector_string(v, "ed25519_pubkey_b64")),
                   base::base64_decode(vector_string(c, "ed25519_sig_b64")),
                   base::base64_decode(vector_string(v, "ml_dsa_65_pubkey_b64")),
                   base::base64_decode(vector_string(c, "ml_dsa_65_sig_b64"))});
  }
  return out;
}

TEST(HybridPair, AcceptsIndependentPairsAndNamesTheHalfThatFails) {
  for (const Pair& good : vector_pairs()) {
    SCOPED_TRACE("message of " + std::to_string(good.message.size()) + " bytes");
    EXPECT_EQ(check(good), HybridPairCheck::Verified);
    EXPECT_TRUE(
        bound_post_quantum_half_verifies(good.message, good.ed_sig, good.pq_key, good.pq_sig));

    struct Case {
      const char* what;
      void (*spoil)(Pair&);
      HybridPairCheck expected;
    };
    // The first two changes also break the post-quantum half, which signs M || sig, yet the
    // expected verdict is ClassicalFailed: when both halves are bad, the classical one is
    // reported.
    const Case cases[] = {
        {"message changed", [](Pair& p) { p.message.push_back(0x00); },
         HybridPairCheck::ClassicalFailed},
        {"classical signature changed", [](Pair& p) { p.ed_sig[10] ^= 0x01; },
         HybridPairCheck::ClassicalFailed},
        {"classical key short", [](Pair& p) { p.ed_key.pop_back(); },
         HybridPairCheck::ClassicalFailed},
        {"post-quantum signature changed", [](Pair& p) { p.pq_sig[100] ^= 0x01; },
         HybridPairCheck::PostQuantumFailed},
        {"post-quantum signature short", [](Pair& p) { p.pq_sig.pop_back(); },
         HybridPairCheck::PostQuantumFailed},
        {"post-quantum key short", [](Pair& p) { p.pq_key.pop_back(); },
         HybridPairCheck::PostQuantumFailed},
        {"post-quantum key long", [](Pair& p) { p.pq_key.push_back(0x00); },
         HybridPairCheck::PostQuantumFailed},
        {"post-quantum key empty", [](Pair& p) { p.pq_key.clear(); },
         HybridPairCheck::PostQuantumFailed},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A fresh copy for each case keeps one spoiled field from leaking into the next.
      Pair spoiled = good;
      c.spoil(spoiled);
      EXPECT_EQ(check(spoiled), c.expected);
    }
  }
}

TEST(HybridPair, PostQuantumHalfMustBeBoundToTheClassicalSignature) {
  const auto& v = test::vectors();
  const Bytes pq_key = base::base64_decode(vector_string(v, "ml_dsa_65_pubkey_b64"));
  // Guards against a vector file without any unbound signature, where the loop would skip every
  // entry and the test would pass without checking anything.
  bool seen = false;
  for (const auto& c : v.find("hybrid")->as_array()) {
    const auto* unbound = c.find("ml_dsa_65_sig_unbound_b64");
    if (unbound == nullptr) continue;
    seen = true;
    const Bytes message = test::unhex(vector_string(c, "message"));
    const Bytes ed_sig = base::base64_decode(vector_string(c, "ed25519_sig_b64"));
    const Bytes ed_key = base::base64_decode(vector_string(v, "ed25519_pubkey_b64"));
    // A valid ML-DSA-65 signature over M alone is not the second half of the pair.
    const Bytes unbound_sig = base::base64_decode(unbound->as_string());
    EXPECT_EQ(check_hybrid_pair(message, ed_key, ed_sig, pq_key, unbound_sig),
              HybridPairCheck::PostQuantumFailed);
    // Nor is the bound half valid under another classical signature of the same message.
    Bytes other_sig = ed_sig;
    // One flipped bit changes the bytes that the post-quantum signature covers. The half is
    // checked directly, because the pair check would already stop at the altered classical
    // signature.
    other_sig[0] ^= 0x01;
    const Bytes good_pq = base::base64_decode(vector_string(c, "ml_dsa_65_sig_b64"));
    EXPECT_FALSE(bound_post_quantum_half_verifies(message, other_sig, pq_key, good_pq));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace fenra::records
