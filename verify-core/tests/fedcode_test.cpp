/*
 * Tests fedcodes, a pasteable text made of a prefix and a base32 payload that ends in a two-byte
 * CRC. Content is encoded and parsed back, payload bytes are checked at their offsets, and
 * refusals are provoked on the encoding and the decoding side. Many decoder cases start from a
 * code the encoder made: payload_of opens it, bytes are changed or cut, and code_around seals it
 * with a fresh checksum, because otherwise the checksum error would hide the one under test.
 * node_code supplies a common starting content, and several offsets depend on its text lengths.
 */
#include "fenra/verify/fedcode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::verify {
namespace {

// Equal bytes throughout make the key easy to recognise inside a payload.
std::string key_b64(std::uint8_t fill) {
  return base::base64_encode(std::vector<std::uint8_t>(32, fill));
}

// Decodes to 32 bytes of 0xAA.
const std::string kCommitment(64, 'a');

// The base content that other tests copy and alter. Its key_id is 17 bytes and its label 6, and
// both lengths turn up again in the expected offsets and messages below.
Fedcode node_code() {
  Fedcode code;
  code.key_id = "node-7-ab3xq2m4kd";
  code.pubkey = key_b64(0x11);
  code.label = "Node 7";
  code.ml_dsa_65_pubkey_sha256 = kCommitment;
  code.kind = FedcodeKind::Node;
  return code;
}

// Hands back the message so that the caller can compare the text as well as the kind. Another
// exception type passes through and fails the test; when nothing is thrown, a failure is recorded
// and the result is empty.
std::string expect_refusal(const std::function<void()>& call, FedcodeError::Kind kind) {
  try {
    call();
  } catch (const FedcodeError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no refusal";
  return {};
}

// The payload bytes behind a compact code (prefix cut, checksum kept).
std::vector<std::uint8_t> payload_of(const std::string& compact) {
  // The compact prefix, such as FENRA-V3-, is nine characters. Codes carry no base32 padding, so
  // it is put back up to a multiple of eight before decoding.
  std::string symbols = compact.substr(9);
  while (symbols.size() % 8 != 0) symbols.push_back('=');
  return base::base32_decode(symbols);
}

// A hand-made code around `payload`, with a correct checksum.
std::string code_around(std::vector<std::uint8_t> payload, std::string_view prefix = "FENRA-V3-") {
  // The checksum covers the payload only, so it is taken before its own two bytes are appended,
  // high byte first.
  const std::uint16_t crc = fedcode_crc16(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc));
  std::string text = base::base32_encode(payload);
  while (text.back() == '=') text.pop_back();
  return std::string(prefix) + text;
}

TEST(Fedcode, Crc16IsCcittFalse) {
  const std::string check = "123456789";  // the catalogue's check value for this CRC is 0x29B1
  EXPECT_EQ(fedcode_crc16({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x29B1);
}

TEST(Fedcode, RoundTripsEveryShape) {
  // kind stays at its default here, which has to be User for the owned nodes to be accepted.
  Fedcode user;
  user.key_id = "alice-abcdefghij";
  user.pubkey = key_b64(0x22);
  user.owned_nodes = {{"n1", key_b64(0x33)}, {"n2", key_b64(0x44)}};
  user.hint = "h";
  user.label = "Alice \u00e9";
  user.extra_hint = "x";
  Fedcode plain = node_code();
  plain.ml_dsa_65_pubkey_sha256.reset();
  plain.kind = FedcodeKind::Community;
  for (const Fedcode& code : {node_code(), user, plain}) {
    const std::string display = encode_fedcode(code);
    const std::string compact = encode_fedcode_compact(code);
    EXPECT_EQ(parse_fedcode(display), code) << display;
    EXPECT_EQ(parse_fedcode(compact), code) << compact;
    // The display form without hyphens starts with FENRAV3, seven characters, while the compact
    // form keeps its two prefix hyphens, so its symbols start at nine.
    std::string ungrouped = display;
    std::erase(ungrouped, '-');
    EXPECT_EQ(ungrouped.substr(7), compact.substr(9)) << "groups of four after the prefix";
  }
  EXPECT_TRUE(encode_fedcode(node_code()).starts_with("FENRA-V3-"));
  EXPECT_TRUE(encode_fedcode(user).starts_with("FENRA-V3-"));
  // With neither commitment nor nodes the encoder uses version 2; either of the two calls for
  // version 3.
  EXPECT_TRUE(encode_fedcode(plain).starts_with("FENRA-V2-"));
}

TEST(Fedcode, PayloadLayout) {
  // Node code with commitment, no nodes: version 3, node count 0, tag 0x01 and the raw digest.
  const auto v3 = payload_of(encode_fedcode_compact(node_code()));
  // 67 bytes come before the key_id text: version, kind, the 32-byte hash of the key_id, the
  // 32-byte key and one length byte. With a 17-byte key_id the next field starts at 84.
  const std::size_t texts = 67 + node_code().key_id.size();
  // In order: hint length, label length, 6 label bytes, extra_hint length, node count, commitment
  // tag, 32 digest bytes and the checksum, so 84 + 43 + 2 = 129.
  ASSERT_EQ(v3.size(), texts + 1 + 1 + 6 + 1 + 1 + 1 + 32 + 2);
  EXPECT_EQ(v3[0], 0x03);
  EXPECT_EQ(v3[1], 0x03);
  const auto key_id_hash =
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(node_code().key_id.data()),
                      node_code().key_id.size()});
  EXPECT_TRUE(std::equal(key_id_hash.begin(), key_id_hash.end(), v3.begin() + 2));
  EXPECT_EQ(v3[34], 0x11);
  EXPECT_EQ(v3[66], node_code().key_id.size());
  EXPECT_EQ(v3[texts], 0x00) << "no hint";
  EXPECT_EQ(v3[texts + 1], 6) << "label";
  EXPECT_EQ(v3[texts + 8], 0x00) << "no extra_hint";
  EXPECT_EQ(v3[texts + 9], 0) << "owned-node count";
  EXPECT_EQ(v3[texts + 10], 0x01) << "commitment tag";
  EXPECT_EQ(v3[texts + 11], 0xAA);

  // Without commitment and nodes: version 2, ending after extra_hint; an empty label is 0x00 and
  // reads back as absent.
  Fedcode code = node_code();
  code.ml_dsa_65_pubkey_sha256.reset();
  code.label = "";
  const auto v2 = payload_of(encode_fedcode_compact(code));
  EXPECT_EQ(v2[0], 0x02);
  // Three zero length bytes and the checksum follow the key_id; version 2 has no node count and no
  // commitment tag.
  ASSERT_EQ(v2.size(), texts + 3 + 2);
  EXPECT_EQ(v2[texts + 1], 0x00);
  EXPECT_FALSE(parse_fedcode(encode_fedcode(code)).label.has_value());
}

TEST(Fedcode, PastedFormsParseToTheSameContent) {
  const std::string display = encode_fedcode(node_code());
  std::string lower = display;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = display;
  // Index 12 falls inside the first group of four symbols, so the white space splits a group.
  spaced.insert(12, " \n\t");
  spaced.insert(20, "\u00a0\u3000");  // Unicode white space too
  const std::string bare_prefix = "FENRAV3" + display.substr(9);
  const std::string v2_prefix = "FENRA-V2-" + display.substr(9);  // the payload's version decides
  for (const std::string& text : {lower, spaced, bare_prefix, v2_prefix, "  " + display + "\r\n"}) {
    EXPECT_EQ(parse_fedcode(text), node_code()) << text;
  }
}

TEST(Fedcode, TamperedCodeIsRefused) {
  const std::string display = encode_fedcode(node_code());
  // A symbol changed to another base32 symbol: the checksum catches it and reports the value the
  // code carries.
  const auto compact = encode_fedcode_compact(node_code());
  const auto carried = payload_of(compact);
  const std::uint16_t declared =
      static_cast<std::uint16_t>((carried[carried.size() - 2] << 8) | carried[carried.size() - 1]);
  std::string tampered = display;
  // Index 12 is the fourth symbol after the prefix. Picking A or B by the current value guarantees
  // a change that stays within the alphabet.
  tampered[12] = tampered[12] == 'A' ? 'B' : 'A';
  std::string tampered_compact = tampered;
  std::erase(tampered_compact, '-');
  // The erase also took the two prefix hyphens. Putting them back at 5 and 8 turns FENRAV3 into
  // FENRA-V3- again, which the fixed cut of nine in payload_of needs.
  tampered_compact.insert(5, "-").insert(8, "-");
  const auto received = payload_of(tampered_compact);
  const std::uint16_t computed =
      fedcode_crc16(std::span<const std::uint8_t>(received).first(received.size() - 2));
  ASSERT_NE(computed, declared);
  char want[64];
  std::snprintf(want, sizeof want, "fedcode checksum mismatch: declared 0x%04x, computed 0x%04x",
                declared, computed);
  EXPECT_EQ(expect_refusal([&] { parse_fedcode(tampered); }, FedcodeError::Kind::ChecksumMismatch),
            want);

  // A symbol outside the alphabet.
  std::string foreign = display;
  // 1 and 8 are outside the base32 alphabet of A to Z and 2 to 7; they are refused and not mapped
  // to look-alike letters.
  foreign[12] = '1';
  EXPECT_EQ(expect_refusal([&] { parse_fedcode(foreign); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: invalid base32 char: '1'");
  foreign[12] = '8';
  EXPECT_EQ(expect_refusal([&] { parse_fedcode(foreign); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: invalid base32 char: '8'");
}

TEST(Fedcode, DecoderRefusals) {
  const auto good = payload_of(encode_fedcode_compact(node_code()));
  const std::vector<std::uint8_t> body(good.begin(), good.end() - 2);
  const auto with = [&](std::size_t at, std::uint8_t value) {
    auto p = body;
    p[at] = value;
    return code_around(p);
  };
  // The body ends in the tag and its 32 digest bytes, so the tag is 33 from the end and the node
  // count sits just before it.
  const std::size_t tag_at = body.size() - 33;
  auto cut_after_nodes = body;
  cut_after_nodes.resize(tag_at);  // ends right after the node list: no commitment
  struct Case {
    std::string code;
    FedcodeError::Kind kind;
    std::string text;
  };
  // FENRA-V2-AAAA holds four symbols, 20 bits, hence 2 bytes. Offset 66 is the key_id length and
  // 67 its first byte. A node count of 1 at tag_at - 1 gives the kind error although what follows
  // was not written as a node entry. Cutting the body to 70 bytes leaves 3 of the 17 key_id bytes
  // announced at offset 66.
  const Case cases[] = {
      {"FENRA-X-AAAA", FedcodeError::Kind::Malformed,
       "malformed fedcode: not a FENRA fedcode (expected FENRA-V3-, FENRA-V2- or FENRA-V1-)"},
      {"FENRA-V2---", FedcodeError::Kind::Malformed, "malformed fedcode: no payload after prefix"},
      {"FENRA-V2-", FedcodeError::Kind::Malformed, "malformed fedcode: no payload after prefix"},
      {"FENRA-V2-AAAA", FedcodeError::Kind::Malformed,
       "malformed fedcode: payload too short (2 bytes)"},
      {with(0, 0x04), FedcodeError::Kind::UnsupportedVersion,
       "unsupported fedcode version: binary version 0x04; supported: 0x01 (node), 0x02, 0x03"},
      {with(1, 0x06), FedcodeError::Kind::Malformed, "malformed fedcode: unknown kind byte 6"},
      {with(1, 0x00), FedcodeError::Kind::Malformed, "malformed fedcode: unknown kind byte 0"},
      {with(66, 200), FedcodeError::Kind::Malformed,
       "malformed fedcode: declared field length 200 exceeds buffer"},
      {with(67, 0xFF), FedcodeError::Kind::Malformed,
       "malformed fedcode: field not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {with(tag_at, 0x02), FedcodeError::Kind::Malformed,
       "malformed fedcode: v3 PQC-commitment tag must be 0x00 or 0x01, got 0x02"},
      {with(tag_at - 1, 1), FedcodeError::Kind::Malformed,
       "malformed fedcode: v3 code carries owned nodes but kind is `node`; only a `user` code may "
       "embed nodes"},
      {code_around(std::vector<std::uint8_t>(body.begin(), body.begin() + 70)),
       FedcodeError::Kind::Malformed, "malformed fedcode: declared field length 17 exceeds buffer"},
      {code_around(std::vector<std::uint8_t>(body.begin(), body.end() - 1)),
       FedcodeError::Kind::Malformed, "malformed fedcode: truncated fedcode payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_refusal([&] { parse_fedcode(c.code); }, c.kind), c.text) << c.code;
  }
  // A version 3 code that ends after its node list has no commitment.
  Fedcode no_commitment = node_code();
  no_commitment.ml_dsa_65_pubkey_sha256.reset();
  EXPECT_EQ(parse_fedcode(code_around(cut_after_nodes)), no_commitment);
}

TEST(Fedcode, OwnedNodeRules) {
  Fedcode user = node_code();
  user.kind = FedcodeKind::User;
  // The entries are all alike; the sixteen kept below still round-trip, so equal nodes are neither
  // merged nor refused.
  user.owned_nodes.assign(17, OwnedNode{"n", key_b64(0x55)});
  EXPECT_EQ(expect_refusal([&] { encode_fedcode(user); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: at most 16 owned nodes, got 17");
  user.owned_nodes.resize(16);
  EXPECT_EQ(parse_fedcode(encode_fedcode(user)), user) << "sixteen fit";

  // Seventeen in a hand-made code: the count byte is raised, the entries follow.
  Fedcode one = user;
  // With one node and no commitment the payload ends in the count, one entry of 34 bytes and a tag
  // with no digest behind it. The offsets below count back from that end.
  one.owned_nodes.resize(1);
  one.ml_dsa_65_pubkey_sha256.reset();
  auto p = payload_of(encode_fedcode_compact(one));
  p.resize(p.size() - 2);
  const std::size_t count_at = p.size() - 1 - (1 + 1 + 32) - 1;  // before the entry and the tag
  ASSERT_EQ(p[count_at], 1);
  p[count_at] = 17;
  EXPECT_EQ(expect_refusal([&] { parse_fedcode(code_around(p)); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: at most 16 owned nodes, got 17");

  // The owner's own key as a node's transport key: two texts, one per side.
  Fedcode own = one;
  own.owned_nodes[0].transport_pubkey = own.pubkey;
  EXPECT_EQ(expect_refusal([&] { encode_fedcode(own); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: node `n` transport pubkey equals the OWNER's federation key \u2014 "
            "a destination derived from it is unannounceable and unreachable (FenraServer#335); "
            "embed the node's TRANSPORT key");
  auto q = payload_of(encode_fedcode_compact(one));
  q.resize(q.size() - 2);
  // The last byte is the commitment tag, and the 32 before it are the node's key. 0x11 is the fill
  // byte of the owner's key in node_code.
  std::fill(q.end() - 33, q.end() - 1, 0x11);  // the node's key bytes := the owner's
  EXPECT_EQ(expect_refusal([&] { parse_fedcode(code_around(q)); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: node `n` transport pubkey equals the owner's federation key \u2014 "
            "a destination derived from it is unannounceable and unreachable (FenraServer#335)");

  Fedcode agent = one;
  agent.kind = FedcodeKind::Agent;
  EXPECT_EQ(expect_refusal([&] { encode_fedcode(agent); }, FedcodeError::Kind::Malformed),
            "malformed fedcode: only a `user` code may embed owned nodes, got `agent`");
}

TEST(Fedcode, EncoderRefusals) {
  struct Case {
    std::function<void(Fedcode&)> change;
    std::string text;
  };
  // 40 base64 characters give 30 bytes and AA== one more, hence the 31. label and extra_hint are
  // refused with the same "hint" wording. The two node cases also switch the kind to User, since
  // other kinds may not embed nodes.
  const Case cases[] = {
      {[](Fedcode& c) { c.key_id.assign(256, 'k'); }, "key_id exceeds 255 bytes (256)"},
      {[](Fedcode& c) { c.pubkey = "not base64!"; }, "pubkey is not valid base64: "},
      {[](Fedcode& c) { c.pubkey = key_b64(1).substr(0, 40) + "AA=="; },
       "pubkey must be 32 raw bytes, got 31"},
      {[](Fedcode& c) { c.label.emplace(256, 'l'); }, "hint exceeds 255 bytes (256)"},
      {[](Fedcode& c) { c.extra_hint.emplace(300, 'e'); }, "hint exceeds 255 bytes (300)"},
      {[](Fedcode& c) { c.ml_dsa_65_pubkey_sha256 = std::string(64, 'A'); },
       "ml_dsa_65_pubkey_sha256 must be 64 lowercase hex chars, got " + std::string(64, 'A')},
      {[](Fedcode& c) {
         c.kind = FedcodeKind::User;
         c.owned_nodes = {{"", key_b64(2)}};
       },
       "node key_id must be 1..=255 bytes, got 0"},
      {[](Fedcode& c) {
         c.kind = FedcodeKind::User;
         c.owned_nodes = {{"n9", base::base64_encode(std::vector<std::uint8_t>(16, 2))}};
       },
       "node `n9` transport pubkey must be 32 raw bytes, got 16"},
  };
  for (const Case& c : cases) {
    Fedcode code = node_code();
    c.change(code);
    const std::string text =
        expect_refusal([&] { encode_fedcode(code); }, FedcodeError::Kind::Malformed);
    EXPECT_TRUE(text.starts_with("malformed fedcode: " + c.text)) << text;
  }
}

TEST(Fedcode, PayloadBudgetIs1024Bytes) {
  // Version 2: 67 + 255 (key_id) + 256 (hint) + 256 (label) + 1 + extra = 1024 at extra = 189.
  Fedcode code;
  code.key_id.assign(255, 'k');
  code.pubkey = key_b64(7);
  code.hint.emplace(255, 'h');
  code.label.emplace(255, 'l');
  code.extra_hint.emplace(189, 'e');
  // The budget counts the payload without its checksum, hence the extra 2.
  EXPECT_EQ(payload_of(encode_fedcode_compact(code)).size(), 1024u + 2);
  EXPECT_EQ(parse_fedcode(encode_fedcode(code)), code);
  code.extra_hint->push_back('e');
  EXPECT_EQ(
      expect_refusal([&] { encode_fedcode(code); }, FedcodeError::Kind::Malformed),
      "malformed fedcode: encoded payload is 1025 bytes, over the 1024-byte budget \u2014 the "
      "code would not render as a scannable QR");
}

TEST(Fedcode, VersionOneIsReadAsANodeCode) {
  // Version 1 layout: the version byte, 32 bytes the reader skips, the key, then key_id, hint and
  // label, each behind a length byte. No kind is stored, so Node is implied.
  std::vector<std::uint8_t> p{0x01};
  p.resize(33, 0xEE);  // skipped bytes
  p.resize(65, 0x42);  // the key at offset 33
  // The explicit length of 8 keeps the zero byte of the empty hint, where a C string would stop.
  for (char c : std::string("\x02v1\x00\x03lab", 8)) p.push_back(static_cast<std::uint8_t>(c));
  const Fedcode code = parse_fedcode(code_around(p, "FENRA-V1-"));
  EXPECT_EQ(code.kind, FedcodeKind::Node);
  EXPECT_EQ(code.key_id, "v1");
  EXPECT_FALSE(code.hint.has_value());
  EXPECT_EQ(code.label, "lab");
  EXPECT_EQ(code.pubkey, key_b64(0x42));
  EXPECT_FALSE(code.extra_hint.has_value());
}

TEST(Fedcode, PulledPqcKeyIsAdmittedOnlyAgainstItsCommitment) {
  // 1952 bytes is the size of an ML-DSA-65 public key; the commitment is the SHA-256 of those raw
  // bytes, in hex.
  const std::vector<std::uint8_t> pulled(1952, 0x5C);
  Fedcode code = node_code();
  code.ml_dsa_65_pubkey_sha256 = base::hex_encode(crypto::sha256(pulled));
  EXPECT_NO_THROW(admit_pulled_pqc_key(code, pulled));

  auto other = pulled;
  other[0] ^= 1;
  EXPECT_EQ(
      expect_refusal([&] { admit_pulled_pqc_key(code, other); }, FedcodeError::Kind::Malformed),
      "malformed fedcode: pulled ML-DSA-65 public key does not match the code's commitment "
      "\u2014 the Key Pull was substituted or the code is for a different identity");
  // Without a commitment there is nothing to compare with, so even the matching key is refused.
  code.ml_dsa_65_pubkey_sha256.reset();
  EXPECT_EQ(
      expect_refusal([&] { admit_pulled_pqc_key(code, pulled); }, FedcodeError::Kind::Malformed),
      "malformed fedcode: code carries no ml_dsa_65_pubkey_sha256; a pulled PQC key cannot be "
      "bound to it, so the pair MUST NOT be admitted (FenraVerify#272)");
  EXPECT_EQ(decode_pqc_commitment(std::string(64, 'f')), std::vector<std::uint8_t>(32, 0xFF));
}

}  // namespace
}  // namespace fenra::verify
