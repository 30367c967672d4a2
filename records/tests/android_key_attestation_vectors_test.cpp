// Android key attestation chains made by an independent X.509 library
// (vectors/gen_android_attestation_chains.py): RSA PKCS #1 v1.5 over SHA-1, SHA-256, SHA-384 and
// SHA-512, ECDSA over P-256 and P-384 with SHA-256 and SHA-384, and Ed25519, each accepted whole
// and refused with a leaf or intermediate signature altered by one bit; RSA over SHA-224, ECDSA
// over SHA-512 and a P-521 issuer refused as unsupported; a P-256 leaf key; a lifted attestation.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/android_key_attestation.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;

TEST(AndroidKeyAttestation, ChainsMadeByAnotherLibrary) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/android_attestation_chains.json",
                   std::ios::binary);
  ASSERT_TRUE(in) << "cannot open vectors/android_attestation_chains.json";
  std::ostringstream text;
  text << in.rdbuf();
  const json::Value doc = json::parse(text.str());
  std::size_t seen = 0;
  for (const json::Value& c : doc.find("cases")->as_array()) {
    SCOPED_TRACE(c.find("name")->as_string());
    const auto bytes = [&](std::string_view member) {
      return base::hex_decode(c.find(member)->as_string());
    };
    std::vector<std::vector<std::uint8_t>> links;
    for (const json::Value& link : c.find("links_hex")->as_array()) {
      links.push_back(base::hex_decode(link.as_string()));
    }
    std::string got;
    try {
      const AndroidKeyAttestationSummary summary = verify_android_key_attestation_chain(
          bytes("leaf_hex"), links, bytes("anchor_hex"), bytes("expected_key_hex"),
          std::vector<std::uint8_t>{'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'});
      EXPECT_TRUE(summary.challenge_checked);
      EXPECT_EQ(summary.attestation_version, 200u);
      got = "accepted " + std::to_string(summary.attestation_security_level) + " " +
            std::to_string(summary.key_mint_security_level);
    } catch (const AndroidKeyAttestationError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.find("expected")->as_string());
    ++seen;
  }
  EXPECT_EQ(seen, 33u);
}

}  // namespace
}  // namespace fenra::records
