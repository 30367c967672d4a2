// The conferred capability set a serve primes from its own key record: which role strings count,
// and that a record that cannot be read leaves the set unknown (null on the route), never empty.

#include <gtest/gtest.h>

#include <stdexcept>

#include "compose/boot_views.hpp"
#include "node/conformance/conformance.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::compose {
namespace {

// Reads the primed set back through the conformance declaration, the way a reader of the route
// would see it. The lookup passed in answers nullopt to everything, since only the capabilities
// member is of interest. An outer nullopt means unknown, an empty vector a known set with nothing
// in it.
std::optional<std::vector<std::string>> slot() {
  return node::conformance::declared_conformance(
             [](std::string_view) -> std::optional<base::json::Value> { return std::nullopt; })
      .capabilities;
}

TEST(ComposeConferredCapabilities, OnlyColonRolesCountSortedOnce) {
  struct Case {
    std::vector<std::string> roles;
    std::vector<std::string> expected;
  };
  // In the last case the text " , :" splits into a blank token, which is dropped, and ":", which
  // is kept: holding a colon is the whole test, with nothing required on either side of it.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"node", "canonical"}, {}},
      {{"relay:v1", "node", "archive:v2"}, {"archive:v2", "relay:v1"}},
      // A role text: comma-separated tokens, trimmed; a repeated capability counted once.
      {{" relay:v1 , node,archive:v2", "relay:v1"}, {"archive:v2", "relay:v1"}},
      {{" , :"}, {":"}},
  };
  for (const Case& c : cases) {
    records::KeyRecord record;
    record.roles = c.roles;
    EXPECT_EQ(conferred_capabilities_of(record), c.expected);
  }
}

// No object is passed between the prime and slot(): the set lives in state shared by the process.
// Each step therefore sees what the one before it left, and the order of the calls matters.
TEST(ComposeConferredCapabilities, TheSlotHoldsTheSetOrStaysUnknown) {
  base::log::Capture capture;
  records::KeyRecord record;
  record.roles = {"witness:v1", "node"};
  // The lookup must be asked for the very key that was given. Of the two roles only "witness:v1"
  // has a colon, so "node" is missing from the set read back.
  prime_conferred_capabilities("k1", [&](const std::string& key) {
    EXPECT_EQ(key, "k1");
    return std::optional(record);
  });
  EXPECT_EQ(slot(), std::optional(std::vector<std::string>{"witness:v1"}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("conferred capability set primed"), std::string::npos);
  EXPECT_NE(capture.lines()[0].find("witness:v1"), std::string::npos);

  // A record with no capability is a known, empty set.
  prime_conferred_capabilities(
      "k1", [](const std::string&) { return std::optional(records::KeyRecord{}); });
  EXPECT_EQ(slot(), std::optional(std::vector<std::string>{}));

  const std::function<std::optional<records::KeyRecord>(const std::string&)> unreadable =
      [](const std::string&) -> std::optional<records::KeyRecord> {
    throw std::runtime_error("store down");
  };
  const std::function<std::optional<records::KeyRecord>(const std::string&)> absent =
      [](const std::string&) -> std::optional<records::KeyRecord> { return std::nullopt; };
  // Four ways of having no record: the lookup throws, it finds nothing, the node has no key, or
  // the key is empty. The exception must not escape the prime, and all four must end in the same
  // unknown state.
  for (const auto& [key, lookup] :
       std::vector<std::pair<std::optional<std::string>,
                             std::function<std::optional<records::KeyRecord>(const std::string&)>>>{
           {"k1", unreadable}, {"k1", absent}, {std::nullopt, absent}, {"", absent}}) {
    // Puts a known, empty set in the slot before each case. Without this, the nullopt left by the
    // previous case would satisfy the check even if the prime had done nothing.
    prime_conferred_capabilities(
        "k0", [](const std::string&) { return std::optional(records::KeyRecord{}); });
    // Opened only after the resetting prime, so that the line this one logs is not counted against
    // the single warning expected.
    base::log::Capture warned;
    prime_conferred_capabilities(key, lookup);
    EXPECT_EQ(slot(), std::nullopt);
    ASSERT_EQ(warned.lines().size(), 1u);
    EXPECT_NE(warned.lines()[0].find("will report `null` (unknown), never an empty set"),
              std::string::npos)
        << warned.lines()[0];
  }
}

}  // namespace
}  // namespace fenra::server::compose
