// Whether a peer's announced wire is this node's: the version rules in their order and the
// vocabulary pin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/federation/peering/wire_check.hpp"

namespace fenra::server::routes::federation::peering {
namespace {

const std::string kVocabulary(64, 'a');

TEST(AdminWireCheck, SemverReadsTheStandardsGrammar) {
  const auto v = parse_semver("1.0.7-rc2.x-y+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.0.7-rc2.x-y");
  for (const char* bad :
       {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1..0", "1.0.0-rc 2", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_TRUE(parse_semver("1.0.0-0a"));
}

TEST(AdminWireCheck, RulesInOrder) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> vocabulary;
    std::string code;  // empty: accepted
    std::string peer_text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "", "1.0.0-rc2"},
      {"1.0.9-rc2", std::nullopt, "", "1.0.9-rc2"},
      {"1.0.0", std::nullopt, "wire_version_incompatible", "1.0.0"},
      {"1.0.0-rc3", std::nullopt, "wire_version_incompatible", "1.0.0-rc3"},
      {"2.0.0-rc2", std::nullopt, "wire_version_incompatible", "2.0.0-rc2"},
      {"one", std::string(64, 'b'), "wire_version_malformed", "one"},
      {std::nullopt, " " + std::string(64, 'A') + "\n", "", "1.0.0-rc2"},
      {std::nullopt, std::string(64, 'b'), "wire_vocabulary_mismatch", "1.0.0-rc2"},
      {std::nullopt, std::string(63, 'a'), "wire_vocabulary_mismatch", "1.0.0-rc2"},
  };
  for (const Case& c : cases) {
    const auto outcome = check_peer_wire(c.version, c.vocabulary, kVocabulary);
    if (c.code.empty()) {
      ASSERT_TRUE(std::holds_alternative<WireVersion>(outcome)) << c.version.value_or("-");
      EXPECT_EQ(std::get<WireVersion>(outcome).text(), c.peer_text);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<WireRefusal>(outcome)) << c.version.value_or("-");
    const WireRefusal& refusal = std::get<WireRefusal>(outcome);
    EXPECT_EQ(refusal.code, c.code);
    EXPECT_EQ(refusal.peer_version, c.peer_text);
    EXPECT_EQ(refusal.local_version, "1.0.0-rc2");
    EXPECT_EQ(refusal.peer_vocabulary, c.vocabulary);
  }
  const auto pre = std::get<WireRefusal>(check_peer_wire("1.0.0", std::nullopt, kVocabulary));
  EXPECT_NE(pre.message.find("only an EXACT minor + pre-release match interoperates"),
            std::string::npos);
  const auto major = std::get<WireRefusal>(check_peer_wire("2.0.0-rc2", std::nullopt, kVocabulary));
  EXPECT_NE(major.message.find("a differing MAJOR"), std::string::npos);
}

}  // namespace
}  // namespace fenra::server::routes::federation::peering
