// The member rule of a community write over a directory that cannot answer the trust-root
// reads: such a directory holds no standing, so a trust-root-grade community is not excused and
// its node and agent members are judged for steward binding.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community {
namespace {

using records::FederationError;

[[noreturn]] void unsupported(const char* method) {
  throw FederationError(records::federation_error::Unsupported{method});
}

// Key records and one community; the signed-row reads are not carried.
class ProxiedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::optional<records::Community> community;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return community;
  }
  std::optional<records::SignedCommunity> lookup_signed_community(std::string_view) const override {
    unsupported("lookup_signed_community");
  }
  std::vector<records::ServedCommunity> list_signed_communities_since(
      const std::optional<records::FeedPosition>&, std::uint32_t) const override {
    unsupported("list_signed_communities_since");
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view) const override {
    return {};
  }
};

TEST(CommunityMemberStewardship, AnUnansweredStandingExcusesNoMember) {
  ProxiedDirectory dir;
  records::KeyRecord node;
  node.key_id = "n1";
  node.identity_type = "node";
  dir.keys["n1"] = node;
  records::Community c;
  c.community_key_id = "infra-root";
  c.consensus_protocol = "quorum:1/1";
  c.members = {{"n1", base::Instant{}, std::string("member")}};
  c.policy_blob =
      base::json::parse(R"({"cohort_subkind_payload":{"infrastructure_constraint":{}}})");
  dir.community = c;
  try {
    check_community_member_stewardship(dir, c, base::Instant::now());
    ADD_FAILURE() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_unstewarded_community_member") << error.what();
  }
}

}  // namespace
}  // namespace fenra::federation::community

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
