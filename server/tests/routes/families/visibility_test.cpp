// Which household the owner may see: the accord's own family never, a missing household and
// one the owner is not in alike, and a directory that fails answers 503 naming the read.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::families {
namespace {

// Drives visible_household and count_founders with scripted family data instead of a real store.
// visible_household answers with a variant: the household and its roster, or an HTTP response that
// refuses. The family lookup and the roster read can each be made to throw, so a test can tell
// which one a 503 names. The first test takes one directory through its cases in order, and a
// switch it sets stays set until it is cleared.
class FamilyDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::Family> family;
  std::vector<records::FamilyMember> roster;
  bool lookup_down = false;
  bool roster_down = false;
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    if (lookup_down) throw std::runtime_error("disk I/O error");
    return family && family->family_key_id == key ? family : std::nullopt;
  }
  // The key is ignored: the roster comes back whatever family is asked for, so an unknown
  // household has to be caught by lookup_family.
  std::vector<records::FamilyMember> active_family_members(std::string_view) const override {
    if (roster_down) throw std::runtime_error("database is locked");
    return roster;
  }
};

std::string reason_of(const http::Response& reply) {
  const auto at = reply.body.find("\"reason_id\":\"");
  // The marker is 13 characters long, and the other 2 of the 15 are the closing quote and brace.
  // This works because reason_id is the last member of the body.
  return at == std::string::npos ? "" : reply.body.substr(at + 13, reply.body.size() - at - 15);
}

TEST(VisibleHousehold, OnlyAnActiveMemberSeesItAndFailuresNameTheirRead) {
  FamilyDirectory directory;
  records::Family family;
  family.family_key_id = "family:v1:aa";
  directory.family = family;
  directory.roster = {{"ada", {}, std::string("founder")}, {"bob", {}, std::nullopt}};

  auto seen = visible_household(directory, "family:v1:aa", "bob");
  ASSERT_TRUE(std::holds_alternative<VisibleHousehold>(seen));
  EXPECT_EQ(std::get<VisibleHousehold>(seen).roster.size(), 2u);

  const struct {
    const char* id;
    // In turn: a viewer missing from the roster, a family the directory does not hold, and a
    // member's id in another case.
    const char* viewer;
  } hidden[] = {{"family:v1:aa", "cy"}, {"family:v1:bb", "ada"}, {"family:v1:aa", "Ada"}};
  for (const auto& c : hidden) {
    auto reply = visible_household(directory, c.id, c.viewer);
    ASSERT_TRUE(std::holds_alternative<http::Response>(reply)) << c.id << c.viewer;
    EXPECT_EQ(std::get<http::Response>(reply).status, 404);
    EXPECT_EQ(reason_of(std::get<http::Response>(reply)), "family.not_found");
  }
  // The accord's family is refused before the directory is asked.
  directory.lookup_down = true;
  // With lookup_down set, a lookup would throw and give the 503 seen below, so a 404 shows that
  // none took place.
  auto accord = visible_household(directory, kAccordFamilyId, "ada");
  EXPECT_EQ(std::get<http::Response>(accord).status, 404);

  auto down = visible_household(directory, "family:v1:aa", "ada");
  ASSERT_TRUE(std::holds_alternative<http::Response>(down));
  EXPECT_EQ(std::get<http::Response>(down).status, 503);
  EXPECT_EQ(std::get<http::Response>(down).body,
            "{\"detail\":\"lookup_family: disk I/O error\",\"error\":\"The node couldn't read or "
            "write its household records.\",\"reason_id\":\"family.store_unavailable\"}");
  // The lookup has to work again, or its failure would hide the roster's.
  directory.lookup_down = false;
  directory.roster_down = true;
  auto roster = visible_household(directory, "family:v1:aa", "ada");
  EXPECT_EQ(std::get<http::Response>(roster).status, 503);
  EXPECT_NE(std::get<http::Response>(roster).body.find("active_members: database is locked"),
            std::string::npos);
}

TEST(VisibleHousehold, FoundersAreCountedByTheExactWord) {
  const std::vector<records::FamilyMember> roster = {{"a", {}, std::string("Founder")},
                                                     {"b", {}, std::nullopt},
                                                     {"c", {}, std::string("founder")}};
  EXPECT_EQ(count_founders(roster), 1u);
  EXPECT_EQ(count_founders({roster[0]}), 0u);
}

}  // namespace
}  // namespace fenra::server::routes::families
