// Federation codes against vectors written by tools/vectors/gen_fedcode_vectors.py, which lays
// out the payload, its CRC-16 and its base32 text on its own (SHA-256 and the keys from
// python3-cryptography): the encoder must write those exact texts, and the decoder must read
// them, and the read-only version 1 code, back to the same content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/verify/fedcode.hpp"
#include "test_signers.hpp"

namespace fenra::verify {
namespace {

using base::json::Value;

// An absent key becomes nullopt and not an empty string, because the decoder reports a missing
// text as absent.
std::optional<std::string> text_at(const Value& content, std::string_view key) {
  const Value* v = content.find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_string();
}

// Inverts fedcode_kind_name by trying the listed kinds, so a new kind has to join the list before
// vectors can use it. The User returned after the failure only completes the function.
FedcodeKind kind_named(const std::string& name) {
  for (FedcodeKind kind : {FedcodeKind::User, FedcodeKind::Agent, FedcodeKind::Node,
                           FedcodeKind::Family, FedcodeKind::Community}) {
    if (fedcode_kind_name(kind) == name) return kind;
  }
  ADD_FAILURE() << "unknown kind " << name;
  return FedcodeKind::User;
}

// kind, key_id and pubkey are read without a null check, so each content object in the vector file
// must have them; the other texts and the node list may be missing.
Fedcode content_of(const Value& content) {
  Fedcode code;
  code.kind = kind_named(content.find("kind")->as_string());
  code.key_id = content.find("key_id")->as_string();
  code.pubkey = content.find("pubkey")->as_string();
  code.hint = text_at(content, "hint");
  code.label = text_at(content, "label");
  code.extra_hint = text_at(content, "extra_hint");
  code.ml_dsa_65_pubkey_sha256 = text_at(content, "ml_dsa_65_pubkey_sha256");
  if (const Value* nodes = content.find("owned_nodes")) {
    for (const Value& node : nodes->as_array()) {
      code.owned_nodes.push_back(
          {node.find("key_id")->as_string(), node.find("transport_pubkey")->as_string()});
    }
  }
  return code;
}

// Cuts the nine-character prefix and restores the base32 padding, since compact codes are written
// without it.
std::size_t payload_size(const std::string& compact) {
  std::string symbols = compact.substr(9);
  while (symbols.size() % 8 != 0) symbols.push_back('=');
  return base::base32_decode(symbols).size() - 2;  // without the checksum
}

// The file is read once, on first use, and the static document outlives the tests, which hold
// references into it.
const Value& vectors() {
  static const Value doc = test::read_vector_file("fedcode.json");
  return doc;
}

TEST(FedcodeVectors, TheEncoderWritesTheIndependentTextsAndTheDecoderReadsThemBack) {
  const auto& codes = vectors().find("codes")->as_array();
  // Guards against a file with few or no codes, for which the loop would pass without checking
  // much.
  ASSERT_GE(codes.size(), 5u);
  for (const Value& c : codes) {
    const std::string& name = c.find("name")->as_string();
    const Fedcode code = content_of(*c.find("content"));
    EXPECT_EQ(encode_fedcode(code), c.find("display")->as_string()) << name;
    EXPECT_EQ(encode_fedcode_compact(code), c.find("compact")->as_string()) << name;
    EXPECT_EQ(parse_fedcode(c.find("display")->as_string()), code) << name;
    EXPECT_EQ(parse_fedcode(c.find("compact")->as_string()), code) << name;
  }
}

TEST(FedcodeVectors, AVersionOneCodeIsReadAsTheNodeItNames) {
  // Only parsing is compared, as the encoder does not write this version.
  for (const Value& c : vectors().find("read_only")->as_array()) {
    const Fedcode expected = content_of(*c.find("content"));
    EXPECT_EQ(parse_fedcode(c.find("display")->as_string()), expected);
    EXPECT_EQ(parse_fedcode(c.find("compact")->as_string()), expected);
  }
}

TEST(FedcodeVectors, TheBudgetAdmitsExactly1024PayloadBytes) {
  const Value& budget = *vectors().find("budget");
  // "at" sits on the limit and "over" is one byte past it, so together they fix the limit from
  // both sides.
  const Value& at = *budget.find("at");
  const std::string compact = encode_fedcode_compact(content_of(*at.find("content")));
  EXPECT_EQ(compact, at.find("compact")->as_string());
  EXPECT_EQ(payload_size(compact), 1024u);
  try {
    (void)encode_fedcode(content_of(*budget.find("over")->find("content")));
    ADD_FAILURE() << "a 1025-byte payload was encoded";
  } catch (const FedcodeError& e) {
    EXPECT_EQ(e.kind(), FedcodeError::Kind::Malformed);
    // The message goes on after this part, so it is searched for and not compared whole.
    EXPECT_NE(std::string(e.what()).find("encoded payload is 1025 bytes, over the 1024-byte budget"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace fenra::verify
