// The live members' key records over a directory of plain lists: lookups run one at a time in
// roster order, and the first member without a record, or the first failing lookup, ends the
// call with nothing returned.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using records::RosteredCohort;
using ::testing::ElementsAre;

class RosterDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> roster;
  std::map<std::string, std::optional<FederationError>> keys;  // a failure, or none: a record
  mutable std::vector<std::string> lookups;

  std::vector<records::FamilyMember> active_family_members(std::string_view) const override {
    std::vector<records::FamilyMember> out;
    for (const std::string& key_id : roster) {
      out.push_back({key_id, base::parse_rfc3339("2026-01-01T00:00:00Z"), std::nullopt});
    }
    return out;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    lookups.emplace_back(key_id);
    const auto found = keys.find(std::string(key_id));
    if (found == keys.end()) return std::nullopt;
    if (found->second) throw *found->second;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    return record;
  }
};

std::string refusal_of(const RosterDirectory& dir) {
  try {
    (void)dir.active_member_keys(RosteredCohort::family, "fam");
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " " + error.what();
  }
  return "not refused";
}

TEST(ActiveMemberKeys, StopsAtTheFirstMemberWithoutARecordOrAFailingLookup) {
  RosterDirectory dir;
  dir.roster = {"k-a", "k-b", "k-c"};
  dir.keys = {{"k-a", std::nullopt}, {"k-b", std::nullopt}, {"k-c", std::nullopt}};
  EXPECT_EQ(dir.active_member_keys(RosteredCohort::family, "fam").size(), 3u);

  dir.keys.erase("k-b");
  dir.lookups.clear();
  EXPECT_EQ(refusal_of(dir),
            "federation_invalid_argument invalid argument: active_member_keys: roster member k-b "
            "of family fam has no federation_keys row (broken roster \u2014 refusing to "
            "undercount a quorum)");
  EXPECT_THAT(dir.lookups, ElementsAre("k-a", "k-b"));

  // A store failure is the caller's, unchanged, not the refusal.
  dir.keys["k-a"] = FederationError::backend("keys down");
  dir.lookups.clear();
  EXPECT_EQ(refusal_of(dir), "federation_backend backend: keys down");
  EXPECT_THAT(dir.lookups, ElementsAre("k-a"));

  dir.roster.clear();
  dir.lookups.clear();
  EXPECT_TRUE(dir.active_member_keys(RosteredCohort::family, "fam").empty());
  EXPECT_TRUE(dir.lookups.empty());
}

}  // namespace
}  // namespace fenra::federation
