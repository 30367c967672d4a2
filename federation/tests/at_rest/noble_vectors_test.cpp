// The at-rest formats against an independent implementation: vectors/at_rest_noble.json
// (tools/vectors/gen_at_rest_vectors.sh: ML-KEM-768, X25519 and HKDF from the pinned @noble
// packages) holds v2 key wraps made for fixed recipients, STREAM nonces and at-rest envelopes.
// This node must open every wrap with the recipient's private halves (the ML-KEM key rebuilt
// from its seed), derive every nonce and open every envelope to the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"

namespace fenra::federation::at_rest {
namespace {

using base::json::Value;

const Value& vectors() {
  static const Value doc = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/at_rest_noble.json",
                     std::ios::binary);
    if (!in) throw std::runtime_error("cannot open vectors/at_rest_noble.json");
    std::stringstream text;
    text << in.rdbuf();
    return base::json::parse(text.str());
  }();
  return doc;
}

std::vector<std::uint8_t> hex_of(const Value& object, std::string_view name) {
  return base::hex_decode(object.find(name)->as_string());
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(AtRestNobleVectors, EveryV2WrapOpensToItsKeyAndNoTamperedOneDoes) {
  const base::json::Array& wraps = vectors().find("v2_wraps")->as_array();
  ASSERT_FALSE(wraps.empty());
  for (const Value& v : wraps) {
    const std::vector<std::uint8_t> seed = hex_of(v, "recipient_ml_kem_seed");
    const crypto::MlKem768KeyPair pair = crypto::mlkem768_keypair_from_seed(seed);
    const std::vector<std::uint8_t> published = hex_of(v, "recipient_ml_kem_public");
    ASSERT_TRUE(std::equal(published.begin(), published.end(), pair.encapsulation_key.begin(),
                           pair.encapsulation_key.end()));

    ContentKemPrivateHalves halves;
    halves.x25519_private = fixed<32>(hex_of(v, "recipient_x25519_private"));
    halves.ml_kem_768_private = seed;
    halves.ml_kem_768_public = published;
    const std::string envelope = v.find("envelope")->as_string();
    const Dek dek = unwrap_key_grant_v2(halves, envelope);
    const std::vector<std::uint8_t> want = hex_of(v, "dek");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dek.bytes().begin(), dek.bytes().end()));

    // A flipped byte of either secret's input, or of the sealed key, opens nothing.
    for (const char* member :
         {"ml_kem_ciphertext_b64", "ephemeral_x25519_public_key_b64", "ciphertext_b64"}) {
      SCOPED_TRACE(member);
      Value doc = base::json::parse(envelope);
      std::vector<std::uint8_t> bytes = base::base64_decode(doc.find(member)->as_string());
      bytes[5] ^= 0x01;
      doc.as_object().set(member, Value(base::base64_encode(bytes)));
      EXPECT_THROW((void)unwrap_key_grant_v2(halves, base::json::write_compact(doc)),
                   AtRestCryptoError);
    }
  }
}

TEST(AtRestNobleVectors, StreamNoncesAndEnvelopesAgree) {
  for (const Value& v : vectors().find("stream_nonces")->as_array()) {
    const std::array<std::uint8_t, 32> dek = fixed<32>(hex_of(v, "dek"));
    const Nonce nonce =
        stream_nonce(dek, v.find("stream_id")->as_string(),
                     static_cast<std::uint64_t>(std::stoull(v.find("epoch")->as_number().text)),
                     static_cast<std::uint32_t>(std::stoul(v.find("counter")->as_number().text)),
                     v.find("last")->as_bool());
    EXPECT_EQ(base::hex_encode(nonce), v.find("nonce")->as_string());
  }
  for (const Value& v : vectors().find("envelopes")->as_array()) {
    const std::array<std::uint8_t, 32> key = fixed<32>(hex_of(v, "key"));
    const std::vector<std::uint8_t> body = hex_of(v, "envelope");
    std::optional<std::vector<std::uint8_t>> aad;
    if (!v.find("aad")->is_null()) aad = hex_of(v, "aad");
    std::optional<ByteView> aad_view;
    if (aad) aad_view = ByteView(*aad);
    EXPECT_EQ(aes_gcm_open(key, aad_view, parse_at_rest_envelope(body)), hex_of(v, "plaintext"));
    // The parsed envelope encodes back to the same bytes.
    const AtRestEnvelope parsed = parse_at_rest_envelope(body);
    EXPECT_EQ(encode_at_rest_envelope(parsed), body);
  }
}

}  // namespace
}  // namespace fenra::federation::at_rest
