// The crypto tier of a write: the pure mapping, the directory-backed resolution and its
// refusals, and the infrastructure test on a community record.

#include "fenra/federation/at_rest/crypto_tier.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::at_rest {
namespace {

using Tier = CryptoTier;

// Communities and key records by key id; any other operation fails loudly, so a test that
// expects no directory read passes only when none happens. `fail` makes the named read throw.
class TierDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::Community> communities;
  std::map<std::string, records::KeyRecord> keys;
  std::string fail;
  // Mutable so that the const lookups can log themselves. Tests check that it is empty to prove a
  // decision was made without the directory.
  mutable std::vector<std::string> reads;

  std::optional<records::Community> lookup_community(std::string_view id) const override {
    // Logged before the fail check, so a read that throws is recorded too.
    reads.push_back("lookup_community " + std::string(id));
    if (fail == "lookup_community") throw records::FederationError(records::federation_error::Backend{"disk gone"});
    auto it = communities.find(std::string(id));
    // An unknown id is an empty optional, not an exception; turning it into a refusal is left to
    // the resolver.
    return it == communities.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    reads.push_back("lookup_public_key " + std::string(id));
    if (fail == "lookup_public_key") throw records::FederationError(records::federation_error::Backend{"disk gone"});
    auto it = keys.find(std::string(id));
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }

  // A null policy_json leaves policy_blob at its default, and empty identity_types adds no key
  // record. A community can therefore exist without the key record that the infrastructure check
  // looks for under the same id.
  void add_community(const std::string& id, const char* policy_json,
                     std::optional<std::string> identity_types) {
    records::Community community;
    community.community_key_id = id;
    if (policy_json != nullptr) community.policy_blob = base::json::parse(policy_json);
    communities[id] = community;
    if (identity_types) {
      records::KeyRecord key;
      key.key_id = id;
      key.identity_type = *identity_types;
      keys[id] = key;
    }
  }
};

// Returns the refusal's text after checking its kind. Only BlobError is caught, so a directory's
// FederationError that reached the caller unconverted would fail the test.
std::string refusal(const TierDirectory& directory, std::string_view scope,
                    const std::optional<std::string>& key_id, BlobError::Kind kind) {
  try {
    resolve_write_tier(directory, scope, key_id);
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no refusal for " << scope;
  return {};
}

TEST(CryptoTier, PureMappingIsTotalWithANegativeDefault) {
  struct Case {
    const char* scope;
    std::optional<std::string_view> subkind;
    Tier tier;
  };
  // Words are matched exactly, and the two defaults differ. An unknown scope such as "Self" gives
  // Plaintext, while an unknown subkind such as "infrastructure " leaves a community at
  // CommunityDek. The subkind has no effect on self. Because a misspelt scope comes out as
  // Plaintext, callers need the closed-set check that resolve_write_tier makes first.
  const Case cases[] = {
      {"self", std::nullopt, Tier::InvisibleEncrypted},
      {"family", std::nullopt, Tier::InvisibleEncrypted},
      {"self", "infrastructure", Tier::InvisibleEncrypted},
      {"community", std::nullopt, Tier::CommunityDek},
      {"affiliations", std::nullopt, Tier::CommunityDek},
      {"community", "infrastructure", Tier::Plaintext},
      {"affiliations", "infrastructure", Tier::Plaintext},
      {"community", "Infrastructure", Tier::CommunityDek},
      {"community", "infrastructure ", Tier::CommunityDek},
      {"species", std::nullopt, Tier::Plaintext},
      {"biosphere", std::nullopt, Tier::Plaintext},
      {"federation", std::nullopt, Tier::Plaintext},
      {"", std::nullopt, Tier::Plaintext},
      {"Self", std::nullopt, Tier::Plaintext},
      {" family", std::nullopt, Tier::Plaintext},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto_tier(c.scope, c.subkind), c.tier) << c.scope;
  }
}

TEST(CryptoTier, ScopeClassesAndTheirTiers) {
  struct Case {
    CohortScope scope;
    const char* name;
    Tier tier;
  };
  // Community and affiliations fall into one class, and a class carries no subkind, so this form
  // gives CommunityDek for both. Plaintext for infrastructure communities needs the form that
  // takes a subkind.
  const Case cases[] = {
      {CohortScope::self, "SelfCollective", Tier::InvisibleEncrypted},
      {CohortScope::family, "Targeted(Family)", Tier::InvisibleEncrypted},
      {CohortScope::community, "Targeted(Room)", Tier::CommunityDek},
      {CohortScope::affiliations, "Targeted(Room)", Tier::CommunityDek},
      {CohortScope::species, "Commons", Tier::Plaintext},
      {CohortScope::biosphere, "Commons", Tier::Plaintext},
      {CohortScope::federation, "Commons", Tier::Plaintext},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_class_name(scope_class(c.scope)), c.name);
    EXPECT_EQ(crypto_tier(scope_class(c.scope)), c.tier) << c.name;
  }
}

TEST(CryptoTier, ResolutionReadsTheDirectoryOnlyForCommunityWords) {
  TierDirectory directory;  // no communities: any lookup would answer "unknown"
  // "nobody" is in no directory, yet it is accepted: outside the community words the key id is
  // neither looked up nor refused.
  EXPECT_EQ(resolve_write_tier(directory, "self", std::string("nobody")), Tier::InvisibleEncrypted);
  EXPECT_EQ(resolve_write_tier(directory, "family", std::nullopt), Tier::InvisibleEncrypted);
  EXPECT_EQ(resolve_write_tier(directory, "federation", std::string("nobody")), Tier::Plaintext);
  EXPECT_EQ(resolve_write_tier(directory, "species", std::nullopt), Tier::Plaintext);
  EXPECT_EQ(resolve_write_tier(directory, "biosphere", std::nullopt), Tier::Plaintext);
  EXPECT_TRUE(directory.reads.empty());
}

TEST(CryptoTier, WordsOutsideTheClosedSetAreRefusedBeforeAnyRead) {
  TierDirectory directory;
  // The id "c1" is supplied but not registered. A missing id therefore cannot be the cause of the
  // refusal, and a lookup made too early would complain about the id instead of the word.
  for (const char* word : {"Self", " self", "self ", "", "room"}) {
    EXPECT_EQ(refusal(directory, word, std::string("c1"), BlobError::Kind::InvalidArgument),
              "invalid argument: cohort_scope \"" + std::string(word) +
                  "\" is not in the closed set {self, family, community, affiliations, species, "
                  "biosphere, federation}");
  }
  EXPECT_TRUE(directory.reads.empty());
}

// Plaintext needs two things to agree: a policy whose cohort_subkind is "infrastructure", and a
// key record whose identity types include substrate_persist. When either is missing or malformed
// the content stays at CommunityDek, so a faulty record does not leave it unencrypted.
TEST(CryptoTier, CommunityContentTakesItsTierFromTheCommunityRecord) {
  TierDirectory directory;
  directory.add_community("plain", nullptr, "community");
  // The policy claims infrastructure, but the key's identity types do not back it up, so the claim
  // alone changes nothing.
  directory.add_community("says-infra", R"({"cohort_subkind":"infrastructure"})", "community,registry");
  // The identity types are a comma-separated list, and the spaces around an entry do not stop it
  // from matching.
  directory.add_community("infra", R"({"cohort_subkind":"infrastructure"})", "node , substrate_persist");
  // Without a key record the claim cannot be confirmed, and that counts as not infrastructure
  // instead of as an error.
  directory.add_community("infra-no-key", R"({"cohort_subkind":"infrastructure"})", std::nullopt);
  directory.add_community("other-kind", R"({"cohort_subkind":"guild"})", "substrate_persist");
  // A subkind that is not a JSON string is treated as no subkind, not as a failure.
  directory.add_community("not-string", R"({"cohort_subkind":1})", "substrate_persist");
  // The right word inside an array does not count; the policy has to be an object with the
  // cohort_subkind member.
  directory.add_community("array-policy", R"(["infrastructure"])", "substrate_persist");
  // An empty id is an ordinary key: it resolves when such a community is registered.
  directory.add_community("", nullptr, "community");
  struct Case {
    const char* scope;
    const char* id;
    Tier tier;
  };
  const Case cases[] = {
      {"community", "plain", Tier::CommunityDek},
      {"affiliations", "plain", Tier::CommunityDek},
      {"community", "says-infra", Tier::CommunityDek},
      {"community", "infra", Tier::Plaintext},
      {"affiliations", "infra", Tier::Plaintext},
      {"community", "infra-no-key", Tier::CommunityDek},
      {"community", "other-kind", Tier::CommunityDek},
      {"community", "not-string", Tier::CommunityDek},
      {"community", "array-policy", Tier::CommunityDek},
      {"community", "", Tier::CommunityDek},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_write_tier(directory, c.scope, std::string(c.id)), c.tier) << c.id;
  }
}

TEST(CryptoTier, CommunityRefusalsAndDirectoryFailures) {
  TierDirectory directory;
  directory.add_community("infra", R"({"cohort_subkind":"infrastructure"})", "substrate_persist");
  // No id at all is refused before any read, with a message of its own. The empty string below
  // does count as an id, so it is looked up and reported as unknown.
  EXPECT_EQ(refusal(directory, "affiliations", std::nullopt, BlobError::Kind::InvalidArgument),
            "invalid argument: cohort_scope \"affiliations\" requires community_key_id: the tier "
            "of community content is a property of the community record, not of the label");
  EXPECT_TRUE(directory.reads.empty());
  EXPECT_EQ(refusal(directory, "community", std::string(""), BlobError::Kind::InvalidArgument),
            "invalid argument: unknown community_key_id \"\"");
  // The id is quoted with escapes, so a quote mark inside it cannot be mistaken for the end of the
  // id in the message.
  EXPECT_EQ(refusal(directory, "community", std::string("a\"b"), BlobError::Kind::InvalidArgument),
            "invalid argument: unknown community_key_id \"a\\\"b\"");

  directory.fail = "lookup_community";
  // The community is registered, so the refusal comes from the failed read alone. It is a Backend
  // error that names the step, not an unknown id, which would blame the caller's argument.
  const std::string lookup = refusal(directory, "community", std::string("infra"), BlobError::Kind::Backend);
  EXPECT_EQ(lookup, "backend: resolve_write_tier: lookup_community: backend: disk gone");
  directory.fail = "lookup_public_key";
  // The community read works again, so resolution gets as far as the key record. A failed read
  // there is an error, unlike the absent record of "infra-no-key", which resolves to CommunityDek.
  const std::string infra = refusal(directory, "community", std::string("infra"), BlobError::Kind::Backend);
  EXPECT_EQ(infra, "backend: resolve_write_tier: infra check: backend: disk gone");
}

}  // namespace
}  // namespace fenra::federation::at_rest
