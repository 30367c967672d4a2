/*
 * Checks how a provenance chain and its links are decoded from a parsed JSON value and encoded
 * back into one. The tests build their inputs by putting kLink, or an edited copy of it, into a
 * chain text. They cover the sorted output, the looser forms that are accepted, and the exact
 * message for each refused form, in both the object and the array layout.
 */
#include "fenra/codecs/provenance.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ProvenanceChain;

// The envelope's keys are out of order so that sorting becomes visible, and the timestamp is plain
// words to show that it is carried as text. Both optional members are absent. Other tests cut
// pieces out of this text by length, so edits here affect their counts.
const std::string kLink =
    R"({"key_id":"k","pubkey_ed25519_base64":"ed","identity_type":"node","identity_ref":"r",)"
    R"("registration_envelope":{"b":1,"a":2},"original_content_hash":"h",)"
    R"("scrub_signature_classical":"c","scrub_key_id":"root","scrub_timestamp":"not parsed",)"
    R"("is_self_signed":false})";

// Returns the decoder's message, or an empty string when the text was accepted, so a wrongly
// accepted case fails the comparison with its expected error. Any other kind of exception escapes
// and fails the test.
std::string error_of(const std::string& text) {
  try {
    decode_provenance_chain(json::parse(text));
  } catch (const ValueReadError& e) {
    return e.what();
  }
  return "";
}

TEST(ProvenanceChainCodec, EncodesSortedAndReadsBack) {
  // terminates_at_steward_bootstrap is left out of this input and reads as false, yet the encoder
  // writes it out.
  const ProvenanceChain chain =
      decode_provenance_chain(json::parse(R"({"chain":[)" + kLink + R"(],"key_id":"k"})"));
  ASSERT_EQ(chain.chain.size(), 1u);
  EXPECT_FALSE(chain.terminates_at_steward_bootstrap);
  EXPECT_FALSE(chain.chain[0].pubkey_ml_dsa_65_base64 || chain.chain[0].scrub_signature_pqc);
  const json::Value value = encode_provenance_chain(chain);
  EXPECT_EQ(json::write_compact(value),
            R"({"chain":[{"identity_ref":"r","identity_type":"node","is_self_signed":false,)"
            R"("key_id":"k","original_content_hash":"h","pubkey_ed25519_base64":"ed",)"
            R"("registration_envelope":{"a":2,"b":1},"scrub_key_id":"root",)"
            R"("scrub_signature_classical":"c","scrub_timestamp":"not parsed"}],"key_id":"k",)"
            R"("terminates_at_steward_bootstrap":false})");
  EXPECT_EQ(decode_provenance_chain(value), chain);
}

TEST(ProvenanceChainCodec, AcceptedVariations) {
  // Nulls and extra members read as absent; a null envelope is kept.
  std::string link = kLink;
  // Position 1 is just after the opening brace, so the inserted members need the trailing comma to
  // join the ones that follow.
  link.insert(1, R"("pubkey_ml_dsa_65_base64":null,"scrub_signature_pqc":null,"extra":[1],)");
  // The replaced envelope is 13 characters long. Unlike the optional members, a null here is a
  // value of its own and does not count as missing.
  link.replace(link.find(R"({"b":1,"a":2})"), 13, "null");
  const ProvenanceChain chain = decode_provenance_chain(json::parse(
      R"({"key_id":"k","chain":[)" + link + R"(],"terminates_at_steward_bootstrap":true})"));
  EXPECT_TRUE(chain.terminates_at_steward_bootstrap);
  EXPECT_TRUE(chain.chain[0].registration_envelope.is_null());
  EXPECT_FALSE(chain.chain[0].pubkey_ml_dsa_65_base64);
  // Positional forms.
  EXPECT_EQ(decode_provenance_chain(json::parse(R"(["k",[]])")), (ProvenanceChain{"k", {}, false}));
  // The nulls at indexes 2, 5 and 8 are the optional ML-DSA key, the envelope and the optional
  // post-quantum signature. Their places must be filled so that later values land in the right
  // members.
  EXPECT_EQ(decode_provenance_chain(
                json::parse(
                    R"(["k",[["k","ed",null,"node","r",null,"h","c",null,"root","t",true]],true])"))
                .chain[0]
                .is_self_signed,
            true);
}

TEST(ProvenanceChainCodec, RefusedForms) {
  struct Case {
    std::string text;
    const char* error;
  };
  std::string no_envelope = kLink;
  // 38 characters cover the name, the colon, the 13-character envelope and the comma after it,
  // which leaves valid JSON.
  no_envelope.erase(no_envelope.find(R"("registration_envelope")"), 38);
  std::string no_type_no_scrub = kLink;
  // Two required members are removed here, 23 and 22 characters with their commas. The expected
  // error names only identity_type, the earlier one in the link's order.
  no_type_no_scrub.erase(no_type_no_scrub.find(R"("identity_type")"), 23);
  no_type_no_scrub.erase(no_type_no_scrub.find(R"("scrub_key_id")"), 22);
  // For short arrays, the number reported is the index of the first required element not found. A
  // link of two elements passes over the optional index 2 and reports 3, and one of eight passes
  // over index 8 and reports 9. Arrays that are too long report their real length. A flag may be
  // left out of the object form, but an explicit null is refused.
  const Case cases[] = {
      {R"({"key_id":"k","chain":[],"terminates_at_steward_bootstrap":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"key_id":"k","chain":[)" + no_envelope + "]}", "missing field `registration_envelope`"},
      {R"({"key_id":"k","chain":[)" + no_type_no_scrub + "]}", "missing field `identity_type`"},
      {R"({"chain":[]})", "missing field `key_id`"},
      {R"({"key_id":"k","chain":{}})", "invalid type: map, expected a sequence"},
      {R"({"key_id":"k","chain":[5]})",
       "invalid type: integer `5`, expected struct ProvenanceLink"},
      {R"(["k"])", "invalid length 1, expected struct ProvenanceChain with 3 elements"},
      {R"(["k",[],false,1])", "invalid length 4, expected fewer elements in array"},
      {R"(["k",[["k","ed",null,"node","r",null,"h","c",null,"root","t"]]])",
       "invalid length 11, expected struct ProvenanceLink with 12 elements"},
      {R"(["k",[["k","ed",null,"node","r",null,"h","c",null,"root","t",true,1]]])",
       "invalid length 13, expected fewer elements in array"},
      {R"("k")", "invalid type: string \"k\", expected struct ProvenanceChain"},
      // A link array that ends before an optional field reports the next required position.
      {R"(["k",[["k","ed"]]])",
       "invalid length 3, expected struct ProvenanceLink with 12 elements"},
      {R"(["k",[["k","ed",null,"node","r",null,"h","c"]]])",
       "invalid length 9, expected struct ProvenanceLink with 12 elements"},
      {R"([])", "invalid length 0, expected struct ProvenanceChain with 3 elements"},
      {R"({"key_id":"k","chain":[],"terminates_at_steward_bootstrap":null})",
       "invalid type: null, expected a boolean"},
      {R"({"key_id":"k","chain":["link"]})",
       "invalid type: string \"link\", expected struct ProvenanceLink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
