/*
 * Checks the functions that look into serialized records for a few members without needing the
 * rest to be well formed. One group decides whether a batch of attestation rows consists of owner
 * bindings, and the other collects signer key ids from a batch or steps through it one id at a
 * time. The rows carry odd extra members on purpose, to show that these are passed over.
 */
#include "fenra/codecs/record_peek.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

// The envelope is pasted in as raw JSON, so a caller can supply an object or a quoted string. The
// type is placed between quotes and must need no escaping.
std::string row(const std::string& type, const std::string& envelope) {
  return R"({"attestation":{"x":[1,{"y":null}],"attestation_type":")" + type +
         R"(","attestation_envelope":)" + envelope + R"(},"signature":{"odd":true}})";
}
// This envelope qualifies through its dimension alone and kPurpose through its delegation_purpose
// alone. In each, the other member holds a text that does not match.
const std::string kDimension =
    R"({"dimension":"ownership:responsible_party:node:v1","delegation_purpose":"x"})";
const std::string kPurpose = R"({"dimension":"other","delegation_purpose":"owner_binding"})";

TEST(OwnerBindingDoor, Answers) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> rows;
    bool want;
  };
  // The answer is true only if there is at least one row and each row qualifies, so a single bad
  // row or an empty batch gives false. Kind and type are compared exactly, and an envelope held as
  // a string is not opened.
  const Case cases[] = {
      {"dimension", "attestation", {row("delegates_to", kDimension)}, true},
      {"purpose",
       "attestation",
       {row("delegates_to", kPurpose), row("delegates_to", kDimension)},
       true},
      {"empty", "attestation", {}, false},
      {"other kind", "key", {row("delegates_to", kDimension)}, false},
      {"trailing space", "attestation", {row("delegates_to ", kDimension)}, false},
      {"capital", "attestation", {row("Delegates_to", kDimension)}, false},
      {"envelope as text",
       "attestation",
       {row("delegates_to", R"("{\"delegation_purpose\":\"owner_binding\"}")")},
       false},
      {"one bad row",
       "attestation",
       {row("delegates_to", kDimension), row("delegates_to", "{}")},
       false},
      {"trailing bytes", "attestation", {row("delegates_to", kDimension) + " x"}, false},
      {"second attestation",
       "attestation",
       {R"({"attestation":{"attestation_type":"delegates_to","attestation_envelope":)" +
        kDimension + R"(},"attestation":{}})"},
       false},
      {"positional",
       "attestation",
       {R"([{"attestation_type":"delegates_to","attestation_envelope":)" + kDimension + "}]",
        R"([["delegates_to",)" + kPurpose + "]]"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_signed_peek(c.kind, c.rows), c.want);
  }
}

TEST(OwnerBindingEnvelope, OnlyObjectsWithTheExactTexts) {
  using records::is_owner_binding_envelope;
  namespace json = base::json;
  EXPECT_TRUE(is_owner_binding_envelope(json::parse(kPurpose)));
  // A member of the wrong type counts as no match and raises no error.
  EXPECT_FALSE(is_owner_binding_envelope(json::parse(R"({"dimension":5})")));
  EXPECT_FALSE(is_owner_binding_envelope(json::parse(R"({"delegation_purpose":"Owner_binding"})")));
  EXPECT_FALSE(is_owner_binding_envelope(json::parse(R"(["owner_binding"])")));
}

TEST(BootstrapDoor, SignerKeyIdsSortedWithoutRepeats) {
  // The batch mixes a repeated id, a row that is not JSON, an array-form row and a record without
  // a key_id. Rows that give no id are skipped and do not spoil the batch.
  const std::vector<std::string> keys = {R"({"record":{"key_id":"zeta","other":[]}})",
                                         R"({"record":{"key_id":"alpha"}})", "not json",
                                         R"([{"key_id":"zeta"}])", R"({"record":{}})"};
  EXPECT_EQ(delivery_signer_key_ids("key", keys), (std::vector<std::string>{"alpha", "zeta"}));
  const std::vector<std::string> destinations = {R"({"transport_destination":{}})"};
  // An empty list means that the kind is handled but no id was found. A kind that is not handled
  // gives nullopt instead, as the attestation call below shows.
  EXPECT_EQ(delivery_signer_key_ids("transport_destination", destinations),
            std::vector<std::string>{});
  // For this kind the id comes from attesting_key_id at the top level, not from a nested record.
  const std::vector<std::string> occurrences = {R"({"attesting_key_id":"b"})",
                                                R"({"attesting_key_id":"a"})"};
  EXPECT_EQ(delivery_signer_key_ids("identity_occurrence", occurrences),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(delivery_signer_key_ids("attestation", occurrences), std::nullopt);

  // Each call moves the span past the rows it has looked at, so the order of these calls matters.
  // Unlike the list above, repeats are kept and nothing is sorted. The last call uses up the
  // record without an id and leaves the span empty.
  std::span<const std::string> rest(keys);
  EXPECT_EQ(next_record_key_id(rest), "zeta");
  EXPECT_EQ(next_record_key_id(rest), "alpha");
  EXPECT_EQ(next_record_key_id(rest), "zeta");  // passed over "not json"
  EXPECT_EQ(next_record_key_id(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace fenra::codecs
