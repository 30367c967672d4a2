// The succession check of a group supersede and the tally of a head's witnesses.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/rules/group_links.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

// Turns a call into text: the refusal's message if it throws a FederationError, or the empty
// string if it returns. The tests below read an empty result as acceptance. An exception of
// another type is not caught here and fails the test that made the call.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one must still hand the message back.
    EXPECT_EQ(error.kind_token(), "federation_conflict");
    return error.what();
  }
  return "";
}

TEST(HeadSuccession, NamesTheHeldHeadOrIsAnAuthorizedAccordBirth) {
  struct Case {
    const char* name;
    std::string named;
    // nullopt passes no authorization, while a JSON text of the wrong type, such as an array, is
    // parsed and passed on, so both forms are tried.
    std::optional<std::string> authorization;  // JSON text
    bool replaces;
  };
  // The held head is "h" in each case. Naming "h" passes even with an authorization for "x".
  // Naming none passes only if a birth or rebirth member is the string "h"; with birth "x" and
  // rebirth "h" the second one is enough. Once "other" is named, no authorization rescues the
  // version.
  const std::vector<Case> cases = {
      {"names the held head", "h", std::nullopt, true},
      {"names the held head, any authorization", "h", R"({"accord_birth_replaces_unrooted":"x"})",
       true},
      {"names none, no authorization", "", std::nullopt, false},
      {"accord birth of the held head", "", R"({"accord_birth_replaces_unrooted":"h"})", true},
      {"accord rebirth of the held head", "", R"({"accord_rebirth_replaces_stalled":"h"})", true},
      {"birth names another head, rebirth the held one", "",
       R"({"accord_birth_replaces_unrooted":"x","accord_rebirth_replaces_stalled":"h"})", true},
      {"birth of the held head names a predecessor", "other",
       R"({"accord_birth_replaces_unrooted":"h","accord_rebirth_replaces_stalled":"h"})", false},
      {"rebirth naming a predecessor", "other", R"({"accord_rebirth_replaces_stalled":"h"})",
       false},
      {"birth member a number", "", R"({"accord_birth_replaces_unrooted":7})", false},
      {"rebirth member an object", "", R"({"accord_rebirth_replaces_stalled":{"h":1}})", false},
      {"authorization an array", "", R"(["h"])", false},
      {"authorization a string", "", R"("h")", false},
      {"names another head", "other", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<base::json::Value> authorization;
    if (c.authorization) authorization = base::json::parse(*c.authorization);
    const std::string text =
        refusal([&] { accord_birth_replacement("community", "c-1", c.named, "h", authorization); });
    EXPECT_EQ(text.empty(), c.replaces) << c.name << ": " << text;
  }
  // The whole message is pinned here, with another group kind and id, to show that both reach the
  // text and that an empty name is printed as "".
  EXPECT_EQ(refusal([] { accord_birth_replacement("family", "f-1", "", "h", std::nullopt); }),
            "conflicts with existing row: family f-1: lineage_prev_head_mismatch \u2014 the "
            "version names prev_head_digest \"\", but this node holds head h; a version must "
            "name the head it succeeds (VR 3.2 T6)");
}

TEST(HeadSuccession, CountsEachWitnessOfAHeadOnce) {
  const auto cosign = [](std::string head, std::string witness) {
    records::LineageHeadCosign entry;
    entry.head_digest_sha256_hex = std::move(head);
    entry.witness_key_id = std::move(witness);
    return entry;
  };
  // w2 signs "h" twice and w3 signs only "g", so three entries for "h" stand for two witnesses.
  const std::vector<records::LineageHeadCosign> cosigns = {
      cosign("h", "w2"), cosign("h", "w1"), cosign("h", "w2"), cosign("g", "w3")};
  const std::set<std::string, std::less<>> none;
  const std::set<std::string, std::less<>> without_w1 = {"w1"};

  // The result comes back sorted, though w2 is first in the input.
  EXPECT_EQ(distinct_head_cosigners(cosigns, "h", none), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(distinct_head_cosigners(cosigns, "h", without_w1), (std::vector<std::string>{"w2"}));
  EXPECT_TRUE(distinct_head_cosigners({}, "h", none).empty());

  // A threshold of 0 is not met even with two witnesses present.
  EXPECT_FALSE(head_cosign_quorum_met(cosigns, "h", none, 0));
  EXPECT_TRUE(head_cosign_quorum_met(cosigns, "h", none, 2));
  // Three entries name "h"; counting entries instead of distinct keys would wrongly meet this
  // threshold.
  EXPECT_FALSE(head_cosign_quorum_met(cosigns, "h", none, 3));
  // Leaving out w1 leaves one witness, short of 2.
  EXPECT_FALSE(head_cosign_quorum_met(cosigns, "h", without_w1, 2));
  for (std::uint32_t threshold : {0u, 1u, 2u}) EXPECT_FALSE(head_cosign_quorum_met({}, "h", none, threshold));
}

}  // namespace
}  // namespace fenra::federation::rules
