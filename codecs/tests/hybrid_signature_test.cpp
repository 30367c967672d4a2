/*
 * Checks the stored JSON form of a hybrid signature, which joins a classical and a post-quantum
 * part under one mode. A sample record and its exact text serve as the pair that writing and
 * reading must map onto each other. The refusal cases are cut from the same text, so the columns
 * in the expected messages depend on its length and member order; a change to the sample text
 * moves them.
 */
#include "fenra/codecs/hybrid_signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::HybridMode;
using records::HybridSignature;
using test_support::error_of;

// The post-quantum public key stays empty and is written as [], not left out. crypto_kind is not
// set here either, yet it appears in the text.
HybridSignature sample() {
  HybridSignature s;
  s.classical.algorithm = crypto::ClassicalAlgorithm::Ed25519;
  s.classical.signature = {1, 2};
  s.classical.public_key = {255};
  s.pqc.algorithm = crypto::PqcAlgorithm::MlDsa65;
  s.pqc.signature = {0};
  s.mode = HybridMode::PqcOnly;
  return s;
}

const std::string kSample =
    R"({"crypto_kind":[70,69,78,49],"classical":{"algorithm":"Ed25519","signature":[1,2],)"
    R"("public_key":[255]},"pqc":{"algorithm":"MlDsa65","signature":[0],"public_key":[]},)"
    R"("mode":"PqcOnly"})";

TEST(HybridSignatureCodec, WritesAndReadsTheStoredForm) {
  EXPECT_EQ(write_hybrid_signature(sample()), kSample);
  EXPECT_EQ(read_hybrid_signature_text(kSample), sample());
  EXPECT_EQ(read_hybrid_signature_text(kSample + " \n\t\r"), sample());

  // Every mode and algorithm word reads back to itself.
  HybridSignature s = sample();
  for (HybridMode mode :
       {HybridMode::ClassicalOnly, HybridMode::HybridRequired, HybridMode::PqcOnly}) {
    // Three modes are tried with the second pair of algorithms; the first pair is covered by the
    // sample itself.
    s.mode = mode;
    s.classical.algorithm = crypto::ClassicalAlgorithm::EcdsaP384;
    s.pqc.algorithm = crypto::PqcAlgorithm::SlhDsaSha2_256s;
    EXPECT_EQ(read_hybrid_signature_text(write_hybrid_signature(s)), s);
  }

  // The array form, and unknown members skipped.
  EXPECT_EQ(read_hybrid_signature_text(
                R"([[70,69,78,49],["Ed25519",[1,2],[255]],["MlDsa65",[0],[]],"PqcOnly"])"),
            sample());
  // Dropping the opening brace of the sample lets the literal supply its own, with the unknown
  // member in front.
  EXPECT_EQ(read_hybrid_signature_text(R"({"extra":{"a":1},)" + kSample.substr(1)), sample());
}

TEST(HybridSignatureCodec, RefusalTexts) {
  // The tail starts at the comma before classical. The cases that use it end their own crypto_kind
  // with a comma, so they skip that first character.
  const std::string tail = kSample.substr(kSample.find(R"(,"classical")"));
  // The sample is 181 bytes long, so extra text is reported at column 182. Without its mode, 163
  // bytes and a closing brace remain, hence column 164. A crypto_kind of three numbers is refused
  // at its closing bracket, one of five at the fifth number.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kSample + "{}", "trailing characters at line 1 column 182"},
      {R"({"crypto_kind":[70,69,78],)" + tail.substr(1),
       "invalid length 3, expected an array of length 4 at line 1 column 25"},
      {R"({"crypto_kind":[70,69,78,49,0],)" + tail.substr(1),
       "trailing characters at line 1 column 29"},
      {kSample.substr(0, kSample.find(R"(,"mode")")) + "}",
       "missing field `mode` at line 1 column 164"},
      {kSample.substr(0, kSample.find("PqcOnly")) + R"(Hybrid"})",
       "unknown variant `Hybrid`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly` at "
       "line 1 column 179"},
      {R"([[70,69,78,49],["Ed25519",[],[]],["MlDsa65",[],[]]])",
       "invalid length 3, expected struct HybridSignature with 4 elements at line 1 column 51"},
      {"null", "invalid type: null, expected struct HybridSignature at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<base::json::ParseError>([&] { read_hybrid_signature_text(c.text); }),
              c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
