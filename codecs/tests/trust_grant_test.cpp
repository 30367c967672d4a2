/*
 * Checks the JSON codec for trust grants, signed grants and trust filters by reading text into
 * records, comparing them with expected values, and writing them back. Exact output strings fix
 * the member order and the way an absent value appears. A grant leaves out missing domains and
 * expiry, whereas a signed grant writes its missing second signature as null. Refused input is
 * judged by the text of the parse error, which `test_support::parse_message_of` hands back as a
 * string.
 */
#include "fenra/codecs/trust_grant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::SignedTrustGrant;
using records::TrustGrant;
using records::TrustRelationship;
using records::TrustType;

std::string write(const TrustGrant& grant) {
  std::string out;
  write_trust_grant(grant, out);
  return out;
}

TEST(TrustGrantCodec, NoneAndEmptyDomainsStayApart) {
  // The two `{}` initializers leave the domains and the expiry unset, so neither key may appear in
  // the output.
  TrustGrant grant{"k", TrustType::partnered, TrustRelationship::registry, {}, "g", {}};
  EXPECT_EQ(write(grant), R"({"key":"k","trust_type":"partnered","trust_relationship":"registry",)"
                          R"("trusted_by":"g"})");
  EXPECT_EQ(read_trust_grant_text(write(grant)), grant);

  // The member now holds a list with no entries, which is a different value from no list: it must
  // be written as `[]` and read back as such.
  grant.trust_domains = std::vector<std::string>{};
  grant.expires_at = base::parse_rfc3339("2030-01-01T00:00:00Z");
  EXPECT_EQ(write(grant),
            R"({"key":"k","trust_type":"partnered","trust_relationship":"registry",)"
            R"("trust_domains":[],"trusted_by":"g","expires_at":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(read_trust_grant_text(write(grant)), grant);
}

TEST(TrustGrantCodec, SequenceFormMayEndBeforeItsOptionalTail) {
  // Values are matched by position, so the missing domains need an explicit null to keep "g" in
  // the fifth place. The sixth value, the expiry, can simply be left off.
  const TrustGrant grant = read_trust_grant_text(R"(["k",{"anonymous":null},"direct",null,"g"])");
  EXPECT_EQ(grant, (TrustGrant{"k", TrustType::anonymous, TrustRelationship::direct, {}, "g", {}}));
  EXPECT_EQ(read_trust_grant_text(R"(["k","temporary","direct",["a"],"g","2030-01-01T00:00:00Z"])")
                .trust_domains,
            std::vector<std::string>{"a"});
}

// The cases are an unknown trust type, an unknown relationship, an object without `trusted_by`,
// and an array that stops before its fifth value.
TEST(TrustGrantCodec, Refusals) {
  for (const char* text : {
           R"({"key":"k","trust_type":"trusted","trust_relationship":"direct","trusted_by":"g"})",
           R"({"key":"k","trust_type":"temporary","trust_relationship":"peer","trusted_by":"g"})",
           R"({"key":"k","trust_type":"temporary","trust_relationship":"direct"})",
           R"(["k","temporary","direct"])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(test_support::parse_message_of([&] { read_trust_grant_text(text); }).empty());
  }
  // The message names the full count of 6, although an array of five values is accepted.
  EXPECT_NE(test_support::parse_message_of([] {
              read_trust_grant_text("[]");
            }).find("struct TrustGrant with 6 elements"),
            std::string::npos);
}

// The trust type as its word or a one-member object naming it with null; the words are
// case-sensitive and each refusal carries the reader's own text.
TEST(TrustGrantCodec, TrustTypeWordsAndTheirRefusals) {
  // The argument is spliced in as raw JSON, so a caller supplies the quotes of a string itself.
  // That is what lets the same helper carry objects, `5` and `null`.
  const auto grant_with = [](const std::string& trust_type) {
    return R"({"key":"k","trust_type":)" + trust_type +
           R"(,"trust_relationship":"direct","trusted_by":"g"})";
  };
  EXPECT_EQ(read_trust_grant_text(grant_with(R"({"temporary":null})")).trust_type,
            TrustType::temporary);
  EXPECT_EQ(read_trust_grant_text(grant_with(R"("anonymous")")).trust_type, TrustType::anonymous);
  const std::string words = "expected one of `temporary`, `partnered`, `anonymous`";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("Temporary")", "unknown variant `Temporary`, " + words},
      {R"({"trusted":null})", "unknown variant `trusted`, " + words},
  };
  for (const auto& [trust_type, message] : refused) {
    SCOPED_TRACE(trust_type);
    // The whole message is compared, so a change to the word list or its order breaks this check.
    EXPECT_EQ(test_support::parse_message_of([&] { read_trust_grant_text(grant_with(trust_type)); }),
              message);
  }
  // A value other than null under the word, a second member, a value of another type.
  for (const char* trust_type : {R"({"temporary":1})", R"({"temporary":null,"partnered":null})",
                                 "5", "null"}) {
    SCOPED_TRACE(trust_type);
    // Here a non-empty message is enough; the wording for these shapes is left open.
    EXPECT_FALSE(test_support::parse_message_of([&] {
                   read_trust_grant_text(grant_with(trust_type));
                 }).empty());
  }
}

TEST(SignedTrustGrantCodec, PostQuantumHalfIsNullWhenAbsent) {
  const SignedTrustGrant signed_grant = read_signed_trust_grant_text(
      R"({"grant":{"key":"k","trust_type":"temporary","trust_relationship":"direct",)"
      R"("trusted_by":"g"},"signature_classical_base64":"c"})");
  // The key is missing from the input, yet the write below spells it out as null, and that null
  // must read back as the same unset value.
  EXPECT_EQ(signed_grant.signature_pqc_base64, std::nullopt);
  std::string out;
  write_signed_trust_grant(signed_grant, out);
  EXPECT_EQ(out, R"({"grant":{"key":"k","trust_type":"temporary","trust_relationship":"direct",)"
                 R"("trusted_by":"g"},"signature_classical_base64":"c",)"
                 R"("signature_pqc_base64":null})");
  EXPECT_EQ(read_signed_trust_grant_text(out), signed_grant);
}

TEST(TrustFilterCodec, EveryMemberIsOptionalAndIncludeExpiredDefaultsToFalse) {
  EXPECT_EQ(read_trust_filter_text("{}"), records::TrustFilter{});
  const records::TrustFilter filter = read_trust_filter_text(
      R"({"domain":"d","include_expired":true,"trust_type":"anonymous","trust_relationship":null})");
  // The initializer follows the record's field order, not the order of the keys in the text: type,
  // relationship, domain, then the expired flag.
  EXPECT_EQ(filter, (records::TrustFilter{TrustType::anonymous, {}, "d", true}));
  // Null stands for "not set" on `trust_relationship` above, but the boolean `include_expired` has
  // no such state and refuses it. `any` is refused because it is not a trust type word; leaving
  // the member out is how a filter stays open.
  for (const char* text : {R"({"include_expired":null})", R"({"trust_type":"any"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_trust_filter_text(text), base::json::ParseError);
  }
}

}  // namespace
}  // namespace fenra::codecs
