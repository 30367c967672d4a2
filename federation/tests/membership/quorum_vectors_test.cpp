// Quorum shares cross-checked against independent implementations: vectors/quorum.json holds a
// membership-change envelope, its RFC 8785 bytes and three members' bound hybrid shares made by
// python3-nacl and @noble/post-quantum (tools/vectors/gen_records_vectors.py). Our canonical
// form must give the same bytes, our count must accept their shares, and our own deterministic
// signing from the same seeds must give the same signatures.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"

namespace fenra::federation::membership {
namespace {

namespace json = base::json;

const json::Value& vectors() {
  static const json::Value doc = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/quorum.json", std::ios::binary);
    if (!in) throw std::runtime_error("cannot open vectors/quorum.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return doc;
}

std::string text(const json::Value& object, std::string_view name) {
  return object.find(name)->as_string();
}

TEST(QuorumVectors, IndependentSharesCountAndOurSigningMatchesThem) {
  const json::Value& doc = vectors();
  const std::string message = json::jcs_canonicalize(*doc.find("envelope"));
  EXPECT_EQ(base::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                       message.size())),
            text(doc, "canonical_bytes_hex"));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());

  std::vector<records::ThresholdMember> members;
  std::vector<records::ThresholdSignature> shares;
  for (const json::Value& m : doc.find("members")->as_array()) {
    members.push_back({text(m, "member_id"), std::nullopt, text(m, "ed25519_public_key_base64"),
                       text(m, "mldsa65_public_key_base64")});
    shares.push_back({text(m, "member_id"), text(m, "ed25519_signature_base64"),
                      text(m, "mldsa65_signature_base64")});

    // The same keys and the same deterministic signatures from the same seeds.
    const std::vector<std::uint8_t> ed_seed = base::hex_decode(text(m, "ed25519_seed"));
    const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(
        std::span<const std::uint8_t, crypto::kEd25519SeedBytes>(ed_seed.data(), ed_seed.size()));
    const crypto::MlDsa65KeyPair pq =
        crypto::mldsa65_keypair_from_seed(base::hex_decode(text(m, "ml_dsa_65_seed")));
    EXPECT_EQ(base::base64_encode(ed.public_key()), members.back().ed25519_public_key_base64);
    EXPECT_EQ(base::base64_encode(pq.verifying_key()), members.back().mldsa65_public_key_base64);
    const crypto::Ed25519Signature ed_sig = ed.sign(bytes);
    EXPECT_EQ(base::base64_encode(ed_sig), shares.back().ed25519_signature_base64);
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    EXPECT_EQ(base::base64_encode(crypto::mldsa65_sign_deterministic(pq.signing_key(), bound)),
              shares.back().mldsa65_signature_base64);
  }
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(verify_quorum_signatures(bytes, members, shares, 3), 3u);

  // The unbound half (ML-DSA-65 over the bytes alone) makes its share count for nothing.
  records::ThresholdSignature unbound = shares[1];
  unbound.mldsa65_signature_base64 =
      text(doc.find("members")->as_array()[1], "mldsa65_unbound_signature_base64");
  try {
    verify_quorum_signatures(bytes, members, std::vector{shares[0], unbound, shares[2]}, 3);
    ADD_FAILURE() << "the unbound share counted";
  } catch (const QuorumError& error) {
    EXPECT_EQ(std::string(error.what()), "insufficient distinct valid signatures: 2 < threshold 3");
  }
}

}  // namespace
}  // namespace fenra::federation::membership
