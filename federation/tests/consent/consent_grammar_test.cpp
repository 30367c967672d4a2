/*
 * Checks the consent grammar manifest from two sides: its own text, and its agreement with the
 * payload reader. The first tests pin the canonical bytes, the word lists and the form of the
 * digest. The last one walks the manifest's lists, splices each word into a small payload and
 * parses it with the records reader, so a change to the grammar on one side alone shows up as a
 * mismatch. Each test builds its own manifest or digest, and no state passes between them.
 */
#include "fenra/federation/consent/consent_grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::federation {
namespace {

using base::json::Value;

// Keeps the array's order, so comparing the result checks the order of the words as well as their
// presence.
std::vector<std::string> words(const Value& array) {
  std::vector<std::string> out;
  for (const Value& word : array.as_array()) out.push_back(word.as_string());
  return out;
}

TEST(ConsentGrammar, CanonicalFormIsSortedAtEveryLevelAndKeepsArrayOrder) {
  const Value manifest = consent_grammar_manifest();
  const std::string canonical = base::json::jcs_canonical_bytes(manifest);
  // Pins the length of the whole text: an edit to the manifest that changes its length fails here
  // even if none of the members below is touched.
  EXPECT_EQ(canonical.size(), 1976u);
  EXPECT_TRUE(canonical.starts_with(R"({"audiences":["self","family","community",)"));
  // Held with sorted keys at every level: the compact text as built is already canonical.
  EXPECT_EQ(base::json::write_compact(manifest), canonical);
  EXPECT_EQ(manifest.as_object().size(), 11u);
  EXPECT_EQ(words(*manifest.find("principles")),
            (std::vector<std::string>{"retain", "share", "analyze", "train", "publish"}));
  EXPECT_EQ(words(*manifest.find("directions")), (std::vector<std::string>{"egress", "ingress"}));
  EXPECT_EQ(words(*manifest.find("cohort_entry")->find("scopes")),
            (std::vector<std::string>{"affiliations", "community", "family"}));
  // Compared as canonical text, which sorts the keys, so "args" stands before "op" in the expected
  // string.
  EXPECT_EQ(base::json::jcs_canonical_bytes(*manifest.find("restriction_ops")),
            R"([{"args":["path"],"op":"strip_field"},)"
            R"({"args":["capability"],"op":"recipient_capability"}])");
  const auto& kinds = manifest.find("kind_transferability")->as_array();
  // Fatal on a mismatch, because front(), back() and kinds[1] below need a filled array.
  ASSERT_EQ(kinds.size(), 19u);
  EXPECT_EQ(kinds.front().find("kind")->as_string(), "Key");
  EXPECT_EQ(kinds.back().find("kind")->as_string(), "CommunityMembershipListing");
  int consentable = 0;
  for (const Value& kind : kinds)
    consentable += kind.find("transferability")->as_string() == "Consentable";
  EXPECT_EQ(consentable, 1);
  // With the count of one above, this makes the second entry the only consentable kind.
  EXPECT_EQ(kinds[1].find("transferability")->as_string(), "Consentable");
}

TEST(ConsentGrammar, DigestIsStableLowerCaseHex) {
  const std::string digest = consent_grammar_digest();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest, consent_grammar_digest());
}

// The manifest declares what the payload reader decides: its defaults, consentable kinds,
// audiences, words and legacy alias are the reader's own.
TEST(ConsentGrammar, DeclaresWhatThePayloadReaderApplies) {
  const Value manifest = consent_grammar_manifest();
  // The members go in after a comma and before the two closing braces, so callers pass them
  // without a leading comma: "grants":"transfer" becomes the second member of the payload.
  auto parse = [](const std::string& members) {
    return records::parse_consent_transfer_policy(base::json::parse(
        R"({"payload":{"attestation_prefixes":["a:"],)" + members + "}}"));
  };
  auto accepted = [&](const std::string& members) {
    return std::holds_alternative<records::ConsentTransferPolicy>(parse(members));
  };
  for (const Value& entry : manifest.find("kind_transferability")->as_array()) {
    const std::string& kind = entry.find("kind")->as_string();
    // An equality, so it tests both ways: a consentable kind must be accepted and a kind with
    // another transferability must be refused.
    EXPECT_EQ(accepted(R"("grants":"transfer","kinds":[")" + kind + "\"]"),
              entry.find("transferability")->as_string() == "Consentable")
        << kind;
  }
  for (const std::string& audience : words(*manifest.find("audiences")))
    EXPECT_TRUE(accepted(R"("grants":"transfer","audience":")" + audience + "\"")) << audience;
  for (const std::string& principle : words(*manifest.find("principles")))
    EXPECT_TRUE(accepted(R"("grants":"transfer","principle":")" + principle + "\"")) << principle;
  for (const std::string& direction : words(*manifest.find("directions")))
    EXPECT_TRUE(accepted(R"("grants":"transfer","direction":")" + direction + "\"")) << direction;
  // Both the legacy word and the token it maps to must be accepted as the value of "grants".
  for (const auto& [legacy, token] : manifest.find("legacy_compat")->as_object())
    EXPECT_TRUE(accepted(R"("grants":")" + legacy + "\"") && accepted(R"("grants":")" + token.as_string() + "\""));

  // Only "grants" is given, so the other fields hold the reader's defaults. std::get throws if the
  // payload was refused, which fails the test.
  const auto defaults = std::get<records::ConsentTransferPolicy>(parse(R"("grants":"transfer")"));
  const Value& declared = *manifest.find("defaults");
  EXPECT_EQ(defaults.audience, declared.find("audience")->as_string());
  EXPECT_EQ(records::consent_direction_word(defaults.direction),
            declared.find("direction")->as_string());
  EXPECT_EQ(records::consent_principle_word(defaults.principle),
            declared.find("principle")->as_string());
  EXPECT_EQ(defaults.kinds, words(*declared.find("kinds")));
}

}  // namespace
}  // namespace fenra::federation
