// The known-subject rule against a scripted directory: which subjects it places, the order in
// which it looks (a key record wins before any group is read), unsupported group reads taken as
// "not held", and the named refusal of a trust-root community whose root it cannot judge.

#include "fenra/federation/admission/attested_key.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::FederationError;

// Keys, families and communities by id; "broken" fails every read; `unsupported_groups` makes
// the group reads answer as a directory that does not carry them. Reads are logged in order.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    log.push_back("key " + std::string(id));
    if (id == "broken") throw FederationError::backend("disk on fire");
    if (!keys.contains(std::string(id))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(id);
    return record;
  }
  std::optional<records::Family> lookup_family(std::string_view id) const override {
    log.push_back("family " + std::string(id));
    if (unsupported_groups) throw FederationError::unsupported("lookup_family");
    if (id == "broken-group") throw FederationError::backend("disk on fire");
    if (!families.contains(std::string(id))) return std::nullopt;
    records::Family family;
    family.family_key_id = std::string(id);
    return family;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    log.push_back("community " + std::string(id));
    if (unsupported_groups) throw FederationError::unsupported("lookup_community");
    const auto found = communities.find(std::string(id));
    if (found == communities.end()) return std::nullopt;
    records::Community community;
    community.community_key_id = std::string(id);
    community.policy_blob = found->second;
    return community;
  }
  // No community is held with its authority's signature.
  std::optional<records::SignedCommunity> lookup_signed_community(
      std::string_view id) const override {
    log.push_back("signed community " + std::string(id));
    return std::nullopt;
  }

  std::set<std::string> keys, families;
  std::map<std::string, std::optional<base::json::Value>> communities;
  bool unsupported_groups = false;
  mutable std::vector<std::string> log;
};

std::string refusal_text(const ScriptedDirectory& directory, std::string_view id) {
  try {
    resolve_attested_key(directory, id);
  } catch (const FederationError& error) {
    return error.what();
  }
  return "admitted";
}

std::string unplaced(std::string_view id) {
  return "invalid argument: attested_key_id " + std::string(id) +
         " resolves as neither a registered federation_keys row, a constitutional family, nor a "
         "trust-root community known to this node";
}

TEST(AttestedKeyTest, PlacesKeysAndEveryFamilyAndRefusesTheRest) {
  ScriptedDirectory directory;
  directory.keys = {"k-1", "both"};
  directory.families = {"fam-ordinary", "both"};
  directory.communities["club"] = base::json::parse(R"({"cohort_subkind":"infrastructure"})");
  directory.communities["infra-root"] =
      base::json::parse(R"({"cohort_subkind_payload":{"infrastructure_constraint":null}})");
  directory.communities["fenra-canonical"] = std::nullopt;
  directory.communities["payload-not-object"] =
      base::json::parse(R"({"cohort_subkind_payload":"infrastructure_constraint"})");

  const struct {
    const char* id;
    std::string text;
  } cases[] = {
      {"k-1", "admitted"},
      {"fam-ordinary", "admitted"},  // any family, not only the accord family
      {"ghost", unplaced("ghost")},
      {"club", unplaced("club")},  // held, but not of trust-root grade
      {"payload-not-object", unplaced("payload-not-object")},
      // Trust-root grade, but this directory serves no signed row: no root to stand under.
      {"infra-root", unplaced("infra-root")},
      {"fenra-canonical", unplaced("fenra-canonical")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(directory, c.id), c.text) << c.id;

  directory.log.clear();
  EXPECT_EQ(refusal_text(directory, "both"), "admitted");
  EXPECT_EQ(directory.log, std::vector<std::string>{"key both"});
}

TEST(AttestedKeyTest, KeyReadFailuresEndTheCallUnsupportedGroupReadsAreNotFound) {
  ScriptedDirectory directory;
  EXPECT_EQ(refusal_text(directory, "broken"), "backend: disk on fire");
  EXPECT_EQ(refusal_text(directory, "broken-group"), "backend: disk on fire");

  directory.unsupported_groups = true;
  directory.log.clear();
  EXPECT_EQ(refusal_text(directory, "ghost"), unplaced("ghost"));
  EXPECT_EQ(directory.log,
            (std::vector<std::string>{"key ghost", "family ghost", "community ghost"}));
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
