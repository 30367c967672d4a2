// The checks an aggregate composite's verification inputs pass before admission, signed with
// real keys: the preimage layout per version, the bound-hybrid signature and the two gates.

#include "fenra/records/aggregation_inputs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"

namespace fenra::records {
namespace {

// These are 64 hex digits, 32 bytes once decoded. The lower-case half gives the letter-case test
// something to change, and the first digit is the one the mismatch case overwrites.
const std::string kMember = std::string(32, 'a') + std::string(32, 'B');  // mixed case hex
const std::string kMass(64, '7');
using Kind = AggregationMetaRejection::Kind;
// Expected refusals are written out in full, kind and message, because the cases compare whole
// rejection values.
const AggregationMetaRejection kBound{
    Kind::HybridRequired, "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)"};
const AggregationMetaRejection kDominance{
    Kind::Dominated,
    "aggregation_meta §19.7.1.2 dominance gate: effective source count below the noise-floor "
    "ratio (n_eff too low, or a version-1 tier with no signed n_eff)"};
const AggregationMetaRejection kMultiplicity{
    Kind::Multiplicity,
    "aggregation_meta §19.7.1.3 multiplicity gate: content-similar cluster exceeds the "
    "corpus-pinned floor (max_source_multiplicity too high, or a pre-v3 tier with no signed "
    "multiplicity surface)"};

// The detail lands between the parentheses, so each malformed field is told apart by text while
// the kind stays Invalid.
AggregationMetaRejection invalid(const char* detail) {
  return {Kind::Invalid,
          std::string("aggregation_meta verify: malformed verification input (") + detail + ")"};
}

std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> a{};
  a.fill(byte);
  return a;
}

// An empty string gives 32 zero bytes, which is what gets signed when the mass commitment is left
// out. The copy has no bound of its own, so the input must hold at most 64 hex digits; a shorter
// one leaves zeros at the end.
std::array<std::uint8_t, 32> decoded32(const std::string& hex) {
  std::array<std::uint8_t, 32> a{};
  if (hex.empty()) return a;
  const std::vector<std::uint8_t> bytes = base::hex_decode(hex);
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

class AggregationInputs : public ::testing::Test {
 protected:
  // Fixed seeds give the same two key pairs on every run. The envelope holds the public halves,
  // and inputs_ is left unsigned so that each case signs its own copy.
  AggregationInputs()
      : ed_(crypto::ed25519_keypair_from_seed(filled(3))),
        ml_(crypto::mldsa65_keypair_from_seed(filled(4))) {
    base::json::Object object;
    object.push_back("pubkey_ed25519", base::json::Value(base::base64_encode(ed_.public_key())));
    object.push_back("pubkey_ml_dsa_65",
                     base::json::Value(base::base64_encode(ml_.verifying_key())));
    envelope_ = base::json::Value(std::move(object));
    inputs_.version = 3;
    inputs_.content_id = "agg-1";
    inputs_.corpus_kind = "docs";
    inputs_.tier = 2;
    inputs_.aggregation_algorithm_id = "mean-v1";
    // The counts sit exactly on both limits: 500 of 1000 is the lowest n_eff that passes and the
    // highest multiplicity that passes. The cases with 499 and 501 step just over each edge.
    inputs_.source_count = 1000;
    inputs_.n_eff = 500;
    inputs_.max_source_multiplicity = 500;
    inputs_.mass_commitment_hex = kMass;
    inputs_.member_commitment_hex = kMember;
    inputs_.noise_floor_descriptor = "laplace:0.1";
  }

  // Signs the inputs as they are at the time of the call and overwrites both signature fields. The
  // commitments are decoded from the same struct, so signing again after a change covers the
  // changed value.
  void sign(AggregationMetaVerifyInputsV1& in) const {
    const std::vector<std::uint8_t> pre = aggregation_signing_preimage(
        in, decoded32(in.member_commitment_hex), decoded32(in.mass_commitment_hex));
    const crypto::Ed25519Signature ed = ed_.sign(pre);
    // The ML-DSA-65 signature covers the preimage followed by the Ed25519 signature, so the
    // Ed25519 one has to be made first and neither can be swapped without breaking the pair.
    std::vector<std::uint8_t> bound = pre;
    bound.insert(bound.end(), ed.begin(), ed.end());
    in.sig_ed25519_b64 = base::base64_encode(ed);
    in.sig_ml_dsa_65_b64 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
  }

  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
  base::json::Value envelope_;
  AggregationMetaVerifyInputsV1 inputs_;
};

TEST_F(AggregationInputs, PreimageLayoutGrowsWithTheVersion) {
  AggregationMetaVerifyInputsV1 in;
  in.version = 1;
  in.content_id = "c";
  in.corpus_kind = "k";
  // Four different bytes show the byte order: the tier must appear as 1, 2, 3, 4, highest byte
  // first.
  in.tier = 0x01020304;
  in.aggregation_algorithm_id = "";
  in.source_count = 5;
  in.n_eff = 6;
  in.max_source_multiplicity = 7;
  in.noise_floor_descriptor = "n";
  const auto member = filled(0xee);
  const auto mass = filled(0xdd);
  // Strings carry a four-byte length, so "c" is 0, 0, 0, 1, 'c' and the empty algorithm id is four
  // zeros. The source count 5 follows in four bytes. Although n_eff, the multiplicity and the mass
  // commitment are set, version 1 leaves them out.
  std::vector<std::uint8_t> expected = {
      'A', 'G', 'G', '-', 'M', 'E', 'T', 'A', '-', 'v', '1', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
      0,   0,   1,   'c', 0,   0,   0,   1,   'k', 1,   2,   3, 4, 0, 0, 0, 0, 0, 0, 0, 5};
  expected.insert(expected.end(), member.begin(), member.end());
  expected.insert(expected.end(), {0, 0, 0, 1, 'n'});
  EXPECT_EQ(aggregation_signing_preimage(in, member, mass), expected);
  in.version = 2;
  // Index 19 is the low byte of the version: 11 tag characters and 8 zero bytes come before it.
  expected[19] = 2;
  expected.insert(expected.end(), {0, 0, 0, 6});
  EXPECT_EQ(aggregation_signing_preimage(in, member, mass), expected);
  in.version = 9;  // every later version signs what version 3 signs
  expected[19] = 9;
  // From version 3 on, the multiplicity and then the raw mass commitment follow n_eff. The
  // different fill bytes, 0xee and 0xdd, would expose swapped commitments.
  expected.insert(expected.end(), {0, 0, 0, 7});
  expected.insert(expected.end(), mass.begin(), mass.end());
  EXPECT_EQ(aggregation_signing_preimage(in, member, mass), expected);
}

// Several cases break more than one check, so the expected refusal also fixes the order. Version 1
// signs neither n_eff nor the multiplicity, yet dominance is reported, which puts that gate before
// multiplicity. The 31-byte mass commitment also has stale signatures, but is reported as
// malformed.
TEST_F(AggregationInputs, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(AggregationMetaVerifyInputsV1&, std::string&, base::json::Value&)> change;
    // True signs again after the change, so the refusal comes from the changed value itself. False
    // keeps the old signatures, as needed for a changed tier, or for a cleared signature that
    // signing would put back.
    bool resign;
    // No value means the inputs are admitted.
    std::optional<AggregationMetaRejection> refusal;
  };
  const std::vector<Case> cases = {
      {"version 3 at both floors", [](auto&, auto&, auto&) {}, true, std::nullopt},
      {"the stored commitment in the other letter case",
       [](auto&, auto& stored, auto&) {
         for (char& c : stored) c = static_cast<char>(std::toupper(c));
       },
       true, std::nullopt},
      {"an empty mass commitment signs 32 zero bytes",
       [](auto& in, auto&, auto&) { in.mass_commitment_hex.clear(); }, true, std::nullopt},
      {"a stored commitment that differs", [](auto&, auto& stored, auto&) { stored[0] = 'b'; },
       true,
       AggregationMetaRejection{
           Kind::MemberCommitment,
           "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment"}},
      {"no Ed25519 key in the envelope",
       [](auto&, auto&, auto& env) {
         *env.as_object().find("pubkey_ed25519") = base::json::Value(nullptr);
       },
       true,
       AggregationMetaRejection{Kind::MissingPubkey,
                                "aggregation_meta verify: composite manifest envelope missing "
                                "aggregator pubkey_ed25519"}},
      {"no ML-DSA-65 key in the envelope",
       [](auto&, auto&, auto& env) {
         *env.as_object().find("pubkey_ml_dsa_65") = base::json::Value(std::int64_t{1});
       },
       true, kBound},
      {"a key that is not base64",
       [](auto&, auto&, auto& env) {
         *env.as_object().find("pubkey_ml_dsa_65") = base::json::Value("***");
       },
       true, invalid("pubkey_ml_dsa_65 base64")},
      {"an empty ML-DSA-65 signature", [](auto& in, auto&, auto&) { in.sig_ml_dsa_65_b64.clear(); },
       false, kBound},
      {"a mass commitment of 31 bytes",
       [](auto& in, auto&, auto&) { in.mass_commitment_hex.resize(62); }, false,
       invalid("mass_commitment_hex not 32 bytes")},
      {"a field changed after signing", [](auto& in, auto&, auto&) { in.tier = 3; }, false, kBound},
      {"n_eff 499", [](auto& in, auto&, auto&) { in.n_eff = 499; }, true, kDominance},
      {"max_source_multiplicity 501",
       [](auto& in, auto&, auto&) { in.max_source_multiplicity = 501; }, true, kMultiplicity},
      {"max_source_multiplicity 900",
       [](auto& in, auto&, auto&) { in.max_source_multiplicity = 900; }, true, kMultiplicity},
      {"version 2 with passing numbers", [](auto& in, auto&, auto&) { in.version = 2; }, true,
       kMultiplicity},
      {"version 1", [](auto& in, auto&, auto&) { in.version = 1; }, true, kDominance},
      {"no sources",
       [](auto& in, auto&, auto&) {
         // With zero sources both counts would meet a plain comparison of 0 with 0; the case
         // requires a refusal all the same.
         in.source_count = 0;
         in.n_eff = 0;
         in.max_source_multiplicity = 0;
       },
       true, kDominance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copies, so no change reaches the next case.
    AggregationMetaVerifyInputsV1 in = inputs_;
    std::string stored = kMember;
    base::json::Value envelope = envelope_;
    sign(in);
    c.change(in, stored, envelope);
    if (c.resign) sign(in);
    EXPECT_EQ(aggregation_inputs_refusal(in, stored, envelope), c.refusal);
  }
}

// Each kind names its own token; the store's refusal carries it as its code.
TEST(AggregationMetaRejectionToken, EachKindHasItsToken) {
  // The table is written by hand, so a new kind is checked only once it has a row here.
  const std::pair<Kind, const char*> cases[] = {
      {Kind::HybridRequired, "aggregation_meta_hybrid_required"},
      {Kind::MissingPubkey, "aggregation_meta_missing_pubkey"},
      {Kind::Invalid, "aggregation_meta_invalid"},
      {Kind::MemberCommitment, "aggregation_meta_member_commitment"},
      {Kind::Dominated, "aggregation_meta_dominated"},
      {Kind::Multiplicity, "aggregation_meta_multiplicity"},
  };
  for (const auto& [kind, token] : cases) {
    EXPECT_EQ(aggregation_meta_rejection_token(kind), token);
  }
}

}  // namespace
}  // namespace fenra::records
