// The NodeCode: the text a node prints on its claim banner and serves on
// GET /v1/federation/node-code, and the decoder every claim reads it back with, its refusal texts
// included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/federation/peers/node_code.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::server::routes::federation::peers {
namespace {

// Builds a key of n equal bytes. The default of 32 is the raw length the encoder demands, so a
// test that passes another n, such as 31, gets well-formed base64 that fails on length alone.
std::string key_b64(std::uint8_t fill, std::size_t n = 32) {
  return base::base64_encode(std::vector<std::uint8_t>(n, fill));
}

NodeCode sample() {
  NodeCode code;
  code.key_id = "fenra-server-abc123";
  code.pubkey_ed25519_base64 = key_b64(0x42);
  code.transport_hint = "http://10.0.0.5:4243";
  return code;
}

// Gives the base32 characters without prefix or group dashes, so tests can put another prefix in
// front. The text must be at least as long as the prefix, since substr throws otherwise.
std::string body_of(const std::string& text) {
  std::string out;
  for (char c : text.substr(kNodeCodePrefix.size())) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Re-encodes a payload (bytes before the CRC) with a correct CRC as a code text.
std::string with_crc(std::vector<std::uint8_t> payload) {
  // The CRC goes in high byte first. Because it is always right here, an altered payload gets past
  // the CRC check and reaches the later check under test.
  const std::uint16_t crc = verify::fedcode_crc16(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  std::string b32 = base::base32_encode(payload);
  while (!b32.empty() && b32.back() == '=') b32.pop_back();
  return std::string(kNodeCodePrefix) + b32;
}

// Undoes the encoder down to the payload bytes. encode_node_code gives base32 without prefix or
// padding, so the padding is put back up to a multiple of 8 before decoding.
std::vector<std::uint8_t> payload_of(const NodeCode& code) {
  std::string b32 = encode_node_code(code);
  while (b32.size() % 8 != 0) b32.push_back('=');
  std::vector<std::uint8_t> bytes = base::base32_decode(b32);
  bytes.resize(bytes.size() - 2);  // the CRC
  return bytes;
}

TEST(NodeCode, EveryTextFormReadsBackTheSameIdentity) {
  const NodeCode code = sample();
  const std::string text = format_node_code(code);
  ASSERT_TRUE(text.starts_with("FENRA-V1-"));
  // With the nine-character prefix, the dashes are expected at 13, 18, 23 and so on.
  for (std::size_t i = kNodeCodePrefix.size() + 4; i < text.size(); i += 5) {
    EXPECT_EQ(text[i], '-') << i;  // groups of four
  }
  std::string spaced;
  // This also widens the dashes inside the prefix, so whitespace has to be ignored there too, not
  // just between the groups.
  for (char c : text) spaced += c == '-' ? std::string(" -\n ") : std::string(1, c);
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  for (const std::string& form :
       {text, std::string(kNodeCodePrefix) + body_of(text), "FENRAV1" + body_of(text), spaced,
        lower, "FENRA-V01-" + body_of(text), "FENRA-V+1-" + body_of(text),
        "\u00a0" + text + "\u3000"}) {
    EXPECT_EQ(parse_node_code(form), code) << form;
  }
  // Empty hints read as absent; the node code is a version 1 fedcode too.
  NodeCode plain = code;
  // An empty hint is not the same value as an absent one, so this code does not read back equal to
  // itself; only the hint is compared.
  plain.transport_hint = "";
  NodeCode read = parse_node_code(format_node_code(plain));
  EXPECT_EQ(read.transport_hint, std::nullopt);
  const verify::Fedcode fedcode = verify::parse_fedcode(text);
  EXPECT_EQ(fedcode.key_id, code.key_id);
  EXPECT_EQ(fedcode.pubkey, code.pubkey_ed25519_base64);
}

TEST(NodeCode, TheRouteBodyNamesCodeKeyAndQrPayload) {
  NodeCode code = sample();
  const std::string body = node_code_response(code);
  const std::string text = format_node_code(code);
  // The QR payload keeps the dashes of the prefix but drops those between groups, while "code"
  // carries the full banner text. An absent alias is written as null, not left out.
  EXPECT_EQ(body, "{\"alias_hint\":null,\"code\":\"" + text + "\",\"key_id\":\"" + code.key_id +
                      "\",\"qr_payload\":\"FENRA-V1-" + body_of(text) + "\"}");
  code.alias_hint = "kitchen";
  EXPECT_NE(node_code_response(code).find("\"alias_hint\":\"kitchen\""), std::string::npos);
}

TEST(NodeCode, EncodingRefusesWhatThePayloadCannotCarry) {
  const struct {
    NodeCode code;
    const char* text;
  } cases[] = {
      {{std::string(256, 'k'), key_b64(1), {}, {}},
       "malformed NodeCode: key_id exceeds 255-byte limit (256 bytes)"},
      {{"k", key_b64(1), std::string(256, 'h'), {}},
       "malformed NodeCode: hint field exceeds 255-byte limit (256 bytes)"},
      {{"k", key_b64(1, 31), {}, {}},
       "malformed NodeCode: pubkey_ed25519 must be 32 raw bytes, got 31"},
  };
  for (const auto& c : cases) {
    try {
      (void)format_node_code(c.code);
      ADD_FAILURE() << c.text;
    } catch (const NodeCodeError& e) {
      // The whole text is compared here, while the decoding test compares only the start of each
      // message.
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.kind(), NodeCodeError::Kind::Malformed);
    }
  }
  // 255 bytes is the longest key id that fits, one below the refused 256.
  EXPECT_NO_THROW((void)format_node_code({std::string(255, 'k'), key_b64(1), {}, {}}));
}

TEST(NodeCode, DecodingRefusalsNameTheFault) {
  const NodeCode code = sample();
  const std::string text = format_node_code(code);
  std::string one_off = text;
  char& last = one_off[one_off.size() - 3];
  // Choosing B when the character is already A guarantees a change. The third character from the
  // end is used because the very last one can hold unused base32 bits.
  last = last == 'A' ? 'B' : 'A';
  std::vector<std::uint8_t> v2 = payload_of(code);
  // The first payload byte is the binary version, checked apart from the V1 in the textual prefix.
  v2[0] = 0x02;
  std::vector<std::uint8_t> forged = payload_of(code);
  forged[66] = static_cast<std::uint8_t>(forged[66] ^ 0x01);  // the key id, its hash kept
  std::vector<std::uint8_t> trailing = payload_of(code);
  trailing.push_back(0);
  // The encoder accepts an empty key id, so this refusal belongs to the decoder alone.
  std::vector<std::uint8_t> empty_id = payload_of({"", key_b64(3), {}, {}});
  const struct {
    std::string text;
    const char* starts;
  } cases[] = {
      {"FENRA-V2-" + body_of(text),
       "unsupported NodeCode version: textual prefix V2; this build supports V1"},
      {"FENRA-V1-", "malformed NodeCode: NodeCode has no payload after prefix"},
      {"FENRAV",
       "malformed NodeCode: NodeCode does not start with FENRA-V1- (or its undashed equivalent)"},
      {"", "malformed NodeCode: NodeCode does not start with FENRA-V1-"},
      {"FENRA-Vx-AAAA", "malformed NodeCode: malformed FENRA-V<version>- prefix"},
      {"FENRA-V1-" + body_of(text).substr(0, 20) + "1",
       "malformed NodeCode: invalid base32 character: '1'"},
      {"FENRA-V1-AAAA",
       "malformed NodeCode: NodeCode payload too short (2 bytes; need at least 70)"},
      {one_off, "NodeCode CRC mismatch (declared 0x"},
      {with_crc(v2), "unsupported NodeCode version: binary version 0x02; this build supports 0x01"},
      {with_crc(forged),
       "malformed NodeCode: decoded key_id hash does not match key_id string \u2014 NodeCode is "
       "corrupt"},
      {with_crc(trailing),
       "malformed NodeCode: NodeCode has trailing garbage after parsed fields (1 extra bytes)"},
      {with_crc(empty_id),
       "malformed NodeCode: decoded key_id is empty \u2014 NodeCode is malformed"},
  };
  // For example, FENRA-V1-AAAA carries 4 x 5 = 20 bits, which is 2 whole bytes, and so fails the
  // minimum of 70 before any CRC is compared.
  for (const auto& c : cases) {
    try {
      (void)parse_node_code(c.text);
      ADD_FAILURE() << c.text;
    } catch (const NodeCodeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.starts)) << e.what() << " for " << c.text;
    }
  }
}

}  // namespace
}  // namespace fenra::server::routes::federation::peers
