// The hand-editable JSON form of a crossing's description: every axis reads in its object and
// positional forms, the written form is compact and in member order and reads back equal, and
// each refusal has its fixed text with the position where reading stopped.

#include "fenra/codecs/contextual_integrity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

const std::string kWritten =
    R"({"sender":"k-a","data_subject":{"kind":"keys","key_ids":["s-1","s-1",""]},)"
    R"("recipient_see":{"family":{"family_key_id":"f-1"}},"recipient_revoke":{"kind":"producer_only"},)"
    R"("recipient_receive":"mandatory","information_type":"session_claim",)"
    R"("transmission_principle":{"kind":"consent_grant","attestation_id":"g-1"},)"
    R"("temporal_lifecycle":{"asserted_at":"2025-01-01T00:00:00.120Z","expires_at":"2025-01-02T00:00:00.000001500Z"},)"
    R"("content":{"kind":"sha256_hex","hash":"ab"}})";

records::ContextualIntegrity sample() {
  records::ContextualIntegrity d;
  d.sender = "k-a";
  d.data_subject = records::data_subject::Keys{{"s-1", "s-1", ""}};
  d.recipient_see = records::audience::Family{"f-1"};
  d.recipient_revoke = records::revocation_authority::ProducerOnly{};
  d.recipient_receive = records::ReceiveMode::Mandatory;
  d.information_type = records::InformationType::SessionClaim;
  d.transmission_principle = records::crossing_basis::ConsentGrant{"g-1"};
  d.temporal_lifecycle = {base::parse_rfc3339("2025-01-01T00:00:00.12Z"),
                          base::parse_rfc3339("2025-01-02T00:00:00.0000015Z")};
  d.content = records::content_ref::Sha256Hex{"ab"};
  return d;
}

std::string refusal(const std::string& text) {
  try {
    (void)read_contextual_integrity(text);
  } catch (const base::json::ParseError& error) {
    return error.what();
  }
  return "<read>";
}

TEST(ContextualIntegrityJson, WritesCompactInMemberOrderAndReadsBackEqual) {
  EXPECT_EQ(write_contextual_integrity(sample()), kWritten);
  EXPECT_EQ(read_contextual_integrity(kWritten), sample());

  records::ContextualIntegrity plain = sample();
  plain.data_subject = records::data_subject::Nobody{};
  plain.recipient_see = records::audience::SelfOnly{};
  plain.recipient_revoke = records::revocation_authority::Subjects{{}};
  plain.transmission_principle = records::crossing_basis::ProducerAuthority{};
  plain.temporal_lifecycle.expires_at.reset();
  const std::string written = write_contextual_integrity(plain);
  EXPECT_NE(written.find(R"("data_subject":{"kind":"nobody"},"recipient_see":"self_only",)"
                         R"("recipient_revoke":{"kind":"subjects","key_ids":[]})"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("temporal_lifecycle":{"asserted_at":"2025-01-01T00:00:00.120Z"},)"),
            std::string::npos)
      << written;
  EXPECT_EQ(read_contextual_integrity(written), plain);
}

TEST(ContextualIntegrityJson, ReadsEveryAcceptedForm) {
  // Members in another order, tags anywhere, ignored members inside tagged axes and inner
  // audience objects, an offset converted to UTC, a null expiry, a positional lifecycle.
  const std::string reordered =
      R"( {"content":{"hash":"ab","kind":"sha256_hex"},"temporal_lifecycle":["2025-01-01T01:00:00.12+01:00",)"
      R"("2025-01-02T00:00:00.0000015Z"],"transmission_principle":{"attestation_id":"g-1",)"
      R"("kind":"consent_grant","note":1},"information_type":{"session_claim":null},)"
      R"("recipient_receive":"mandatory","recipient_revoke":{"kind":"producer_only","key_ids":["x"]},)"
      R"("recipient_see":{"family":{"other":true,"family_key_id":"f-1"}},)"
      R"("data_subject":{"key_ids":["s-1","s-1",""],"kind":"keys"},"sender":"k-a"} )";
  EXPECT_EQ(read_contextual_integrity(reordered), sample());

  const std::string positional =
      R"(["k-a",{"kind":"keys","key_ids":["s-1","s-1",""]},{"family":["f-1"]},)"
      R"({"kind":"producer_only"},"mandatory","session_claim",)"
      R"({"kind":"consent_grant","attestation_id":"g-1"},)"
      R"({"asserted_at":"2025-01-01T00:00:00.120Z","expires_at":"2025-01-02T00:00:00.0000015Z"},)"
      R"({"kind":"sha256_hex","hash":"ab"}])";
  EXPECT_EQ(read_contextual_integrity(positional), sample());

  records::ContextualIntegrity open = sample();
  open.temporal_lifecycle.expires_at.reset();
  open.recipient_see = records::audience::Species{};
  std::string null_expiry = kWritten;
  null_expiry.replace(null_expiry.find(R"("2025-01-02T00:00:00.000001500Z")"),
                      std::string(R"("2025-01-02T00:00:00.000001500Z")").size(), "null");
  null_expiry.replace(null_expiry.find(R"({"family":{"family_key_id":"f-1"}})"),
                      std::string(R"({"family":{"family_key_id":"f-1"}})").size(),
                      R"({"species":null})");
  EXPECT_EQ(read_contextual_integrity(null_expiry), open);

  EXPECT_EQ(read_crossing_basis(R"({"kind":"producer_authority"})"),
            records::CrossingBasis(records::crossing_basis::ProducerAuthority{}));
  EXPECT_EQ(read_crossing_basis(R"({"attestation_id":"g","kind":"consent_grant"})"),
            records::CrossingBasis(records::crossing_basis::ConsentGrant{"g"}));
}

TEST(ContextualIntegrityJson, RefusalsHaveTheirFixedTexts) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kWritten;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {with(R"("sender":"k-a",)", R"("sender":"k-a","extra":1,)"),
       "unknown field `extra`, expected one of `sender`, `data_subject`, `recipient_see`, "
       "`recipient_revoke`, `recipient_receive`, `information_type`, `transmission_principle`, "
       "`temporal_lifecycle`, `content` at line 1 column "},
      {with(R"("sender":"k-a",)", R"("sender":"k-a","sender":"k-b",)"),
       "duplicate field `sender` at line 1 column "},
      {with(R"("sender":"k-a",)", ""), "missing field `sender` at line 1 column "},
      {"[]", "invalid length 0, expected struct ContextualIntegrity with 9 elements at line 1"},
      {"7", "invalid type: integer `7`, expected struct ContextualIntegrity at line 1"},
      {kWritten + " x", "trailing characters at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", R"({"kind":"keys"})"),
       "missing field `key_ids` at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", R"({"kind":"people"})"),
       "unknown variant `people`, expected `nobody` or `keys` at line 1"},
      {with(R"({"kind":"producer_only"})", R"({"kind":"all"})"),
       "unknown variant `all`, expected `producer_only` or `subjects` at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", "{}"),
       "missing field `kind` at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", "true"),
       "invalid type: boolean `true`, expected internally tagged enum DataSubject at line 1"},
      {with(R"({"family":{"family_key_id":"f-1"}})", R"("family")"),
       "invalid type: unit variant, expected struct variant at line 1"},
      {with(R"({"family":{"family_key_id":"f-1"}})", R"("Species")"),
       "unknown variant `Species`, expected one of `self_only`, `family`, `community`, "
       "`affiliations`, `species`, `biosphere`, `federation` at line 1"},
      {with(R"("session_claim")", R"("Trace")"),
       "unknown variant `Trace`, expected one of `consent`, `trace`, `scores`, `capacity`, "
       "`content_class`, `substrate_health`, `accord`, `moderation`, `provenance_build_manifest`, "
       "`chat`, `session_claim`, `duty`, `unknown` at line 1"},
      {with(R"("mandatory")", R"("always")"),
       "unknown variant `always`, expected `best_effort` or `mandatory` at line 1"},
      {with(R"({"asserted_at":)", R"({"at":1,"asserted_at":)"),
       "unknown field `at`, expected `asserted_at` or `expires_at` at line 1"},
      {with(R"({"asserted_at":"2025-01-01T00:00:00.120Z","expires_at":"2025-01-02T00:00:00.000001500Z"})",
            "[]"),
       "invalid length 0, expected struct Lifecycle with 2 elements at line 1"},
      {with(R"("2025-01-01T00:00:00.120Z")", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1"},
      {with(R"("sender":"k-a")", R"("sender":null)"),
       "invalid type: null, expected a string at line 1"},
      {with(R"("sender":"k-a")", R"("sender":1.5)"),
       "invalid type: floating point `1.5`, expected a string at line 1"},
      {with(R"("sender":"k-a")", R"("sender":["k-a"])"),
       "invalid type: sequence, expected a string at line 1"},
      {with(R"("sender":"k-a")", R"("sender":{})"), "invalid type: map, expected a string at line 1"},
      {with(R"({"kind":"producer_only"})", R"("producer_only")"),
       "invalid type: string \"producer_only\", expected internally tagged enum "
       "RevocationAuthority at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", "[]"), "missing field `kind` at line 1"},
      {with(R"({"kind":"keys","key_ids":["s-1","s-1",""]})", R"(["keys"])"),
       "invalid length 0, expected struct variant DataSubject::Keys with 1 element at line 1"},
      {with(R"({"kind":"producer_only"})", R"(["subjects"])"),
       "invalid length 0, expected struct variant RevocationAuthority::Subjects with 1 element at "
       "line 1"},
      {with(R"({"kind":"consent_grant","attestation_id":"g-1"})", R"(["consent_grant"])"),
       "invalid length 0, expected struct variant CrossingBasis::ConsentGrant with 1 element at "
       "line 1"},
      {with(R"({"kind":"sha256_hex","hash":"ab"})", R"(["sha256_hex"])"),
       "invalid length 0, expected struct variant ContentRef::Sha256Hex with 1 element at line 1"},
      {with(R"({"kind":"sha256_hex","hash":"ab"})", R"({"kind":"sha256_hex","kind":"sha256_hex","hash":"ab"})"),
       "duplicate field `kind` at line 1"},
      {with(R"({"kind":"sha256_hex","hash":"ab"})", R"({"kind":"sha256_hex","hash":"ab","hash":"cd"})"),
       "duplicate field `hash` at line 1"},
      {with(R"({"kind":"sha256_hex","hash":"ab"})", R"({"kind":"md5"})"),
       "unknown variant `md5`, expected `sha256_hex` at line 1"},
      {with(R"({"kind":"consent_grant","attestation_id":"g-1"})", R"({"kind":"consent_grant"})"),
       "missing field `attestation_id` at line 1"},
      {with(R"({"kind":"consent_grant","attestation_id":"g-1"})", R"({"kind":"grant"})"),
       "unknown variant `grant`, expected `producer_authority` or `consent_grant` at line 1"},
      {with(R"({"family":{"family_key_id":"f-1"}})", R"({"community":[]})"),
       "invalid length 0, expected struct variant Audience::Community with 1 element at line 1"},
      {with(R"({"family":{"family_key_id":"f-1"}})", R"({"affiliations":{}})"),
       "missing field `community_key_id` at line 1"},
      {with(R"({"family":{"family_key_id":"f-1"}})", R"({"family":{"family_key_id":"a","family_key_id":"b"}})"),
       "duplicate field `family_key_id` at line 1"},
      {with(R"({"asserted_at":)", R"({"asserted_at":"2025-01-01T00:00:00Z","asserted_at":)"),
       "duplicate field `asserted_at` at line 1"},
      {with(R"({"asserted_at":"2025-01-01T00:00:00.120Z","expires_at":"2025-01-02T00:00:00.000001500Z"})",
            R"({"expires_at":null})"),
       "missing field `asserted_at` at line 1"},
      {R"(["k-a",{"kind":"nobody"}])",
       "invalid length 2, expected struct ContextualIntegrity with 9 elements at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = refusal(c.text);
    EXPECT_EQ(got.substr(0, c.starts_with.size()), c.starts_with) << got;
  }
}

}  // namespace
}  // namespace fenra::codecs
