// Self key records against vectors written by tools/vectors/gen_self_record_vectors.py, which
// derives the keys from fixed seeds, canonicalizes the envelope, hashes and signs it with
// python3-cryptography alone. Every member of the record's JSON must match the script's, the
// Ed25519 scrub byte for byte; ML-DSA-65 signing is hedged, so the builder's ML-DSA-65 scrub and
// the script's must each verify under the other side's key over the same bound bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "test_signers.hpp"

namespace fenra::verify {
namespace {

using base::json::Value;

bool verifies_bound(const std::string& ml_pub_b64, const std::string& canonical,
                    const std::string& classical_b64, const std::string& pqc_b64) {
  const auto pub = base::base64_decode(ml_pub_b64);
  if (pub.size() != crypto::kMlDsa65VerifyingKeyBytes) return false;
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  const auto classical = base::base64_decode(classical_b64);
  bound.insert(bound.end(), classical.begin(), classical.end());
  return crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pub.data(), pub.size()),
      bound, base::base64_decode(pqc_b64));
}

std::uint8_t byte_at(const Value& seeds, std::string_view name) {
  return static_cast<std::uint8_t>(std::stoi(base::json::write_compact(*seeds.find(name))));
}

TEST(SelfRecordVectors, TheBuilderWritesTheIndependentRecord) {
  const Value doc = test::read_vector_file("self_record.json");
  const auto& cases = doc.find("cases")->as_array();
  ASSERT_GE(cases.size(), 3u);
  for (const Value& c : cases) {
    const std::string& name = c.find("name")->as_string();
    const Value& expected = *c.find("record");
    const Value& seeds = *c.find("seeds");
    const auto ed = test::seed_of(byte_at(seeds, "ed25519_first_byte"));
    const auto ml = test::seed_of(byte_at(seeds, "ml_dsa_65_first_byte"));
    const SoftwareHybridSigner signer(expected.find("key_id")->as_string(), ed, ml);
    std::vector<TransportHint> hints;
    for (const Value& h : c.find("transport_hints")->as_array())
      hints.push_back({h.find("kind")->as_string(), h.find("destination")->as_string()});
    std::optional<std::string> until;
    if (!c.find("valid_until")->is_null()) until = c.find("valid_until")->as_string();

    const records::KeyRecord record = build_federation_self_record(
        signer, c.find("identity_type")->as_string(), c.find("valid_from")->as_string(), until,
        hints);
    EXPECT_EQ(jcs_canonicalize(record.registration_envelope),
              c.find("canonical_envelope")->as_string())
        << name;
    const Value built = base::json::parse(codecs::write_key_record(record));
    for (const auto& [member, value] : expected.as_object()) {
      const Value* got = built.find(member);
      ASSERT_NE(got, nullptr) << name << ": " << member;
      EXPECT_EQ(base::json::write_compact(*got), base::json::write_compact(value))
          << name << ": " << member;
    }
    // Nothing beyond the script's members except the hedged ML-DSA-65 scrub.
    for (const auto& [member, value] : built.as_object()) {
      if (member != "scrub_signature_pqc") EXPECT_NE(expected.find(member), nullptr) << member;
    }
    const std::string& canonical = c.find("canonical_envelope")->as_string();
    const std::string& ml_pub = expected.find("pubkey_ml_dsa_65_base64")->as_string();
    const std::string& classical = expected.find("scrub_signature_classical")->as_string();
    EXPECT_TRUE(verifies_bound(ml_pub, canonical, classical,
                               built.find("scrub_signature_pqc")->as_string()))
        << name;
    EXPECT_TRUE(verifies_bound(base::base64_encode(signer.pqc_public_key()), canonical, classical,
                               c.find("python_scrub_signature_pqc")->as_string()))
        << name;
    // The bound signature is bound: it does not verify over the envelope with another scrub.
    EXPECT_FALSE(verifies_bound(ml_pub, canonical + " ", classical,
                                c.find("python_scrub_signature_pqc")->as_string()))
        << name;
  }
}

}  // namespace
}  // namespace fenra::verify
