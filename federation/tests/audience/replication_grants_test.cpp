// The device audience rule: roles, the allow list of an owner's live replication grants (which
// grants are live, how several narrow each other), and the decision per audience.

#include "fenra/federation/audience/replication_grants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/consent_policy.hpp"
#include "federation/tests/generated/directory_doubles.hpp"

namespace fenra::federation::audience {
namespace {

const std::string kOwner = "owner";
const std::string kNode = "node-1";

class GrantDirectory : public testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> authored;
  mutable int reads = 0;
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    ++reads;
    EXPECT_EQ(key_id, kOwner);
    return authored;
  }
};

base::Instant shifted(int seconds) {
  base::Instant at = base::Instant::now();
  at.seconds += seconds;
  return at;
}
std::string later(int seconds) { return base::format_rfc3339(shifted(seconds)); }

// A replication grant by the owner for `for_key_id` with the given cohorts (JSON array text, or
// empty for none) and payload valid_until; the node is named in the payload, and also on the
// envelope unless `for_key_in_payload`.
records::Attestation grant(std::string id, std::string for_key_id, std::string cohorts,
                           std::optional<std::string> valid_until = std::nullopt,
                           bool for_key_in_payload = false) {
  std::string payload = R"({"grants":"transfer","direction":{"egress":null},"kinds":["Attestation"],)"
                        R"("attestation_prefixes":["trace:"],"principle":"retain","audience":"self")";
  if (!cohorts.empty()) payload += R"(,"cohorts":)" + cohorts;
  if (valid_until) payload += R"(,"valid_until":")" + *valid_until + "\"";
  // The grammar lets cohorts ride only a grant that names its node in the payload.
  payload += R"(,"for_key_id":")" + for_key_id + "\"";
  payload += "}";
  std::string envelope = R"({"dimension":"consent:replication:v1",)";
  if (!for_key_in_payload) envelope += R"("for_key_id":")" + for_key_id + "\",";
  envelope += R"("payload":)" + payload + "}";
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = kOwner;
  row.attestation_type = "consent";
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

records::Attestation retraction(std::string type, std::string target) {
  records::Attestation row;
  row.attestation_id = "r-" + target;
  row.attesting_key_id = kOwner;
  row.attestation_type = std::move(type);
  row.attestation_envelope = base::json::parse(R"({"references_attestation_id":")" + target + "\"}");
  return row;
}

records::IdentityOccurrence device(std::string key, std::string device_class) {
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = kOwner;
  occurrence.occurrence_key_id = std::move(key);
  occurrence.device_class = std::move(device_class);
  return occurrence;
}

const CohortAllowList kCommunityG = {{"community", "G"}};

TEST(ReplicationGrants, DeviceRolesAreExact) {
  EXPECT_EQ(device_role("phone"), DeviceRole::Personal);
  EXPECT_EQ(device_role("laptop"), DeviceRole::Personal);
  for (const char* infra : {"agent", "server", "service", "embedded"}) {
    EXPECT_EQ(device_role(infra), DeviceRole::Infrastructure) << infra;
  }
  EXPECT_EQ(device_role("Laptop"), std::nullopt);
  EXPECT_EQ(device_role("desktop"), std::nullopt);
}

TEST(ReplicationGrants, ForKeyIdFallsBackToThePayload) {
  EXPECT_EQ(grant_for_key_id(base::json::parse(R"({"for_key_id":"a","payload":{"for_key_id":"b"}})")), "a");
  EXPECT_EQ(grant_for_key_id(base::json::parse(R"({"for_key_id":7,"payload":{"for_key_id":"b"}})")), "b");
  EXPECT_EQ(grant_for_key_id(base::json::parse(R"({"payload":{"for_key_id":1}})")), std::nullopt);
  EXPECT_EQ(grant_for_key_id(base::json::parse(R"(["for_key_id"])")), std::nullopt);
}

TEST(ReplicationGrants, OnlyLiveGrantsForTheNodeCountAndTheyNarrowEachOther) {
  struct Case {
    const char* what;
    std::vector<records::Attestation> rows;
    std::optional<CohortAllowList> allow;
  };
  auto expired_at_now = [] {
    records::Attestation row = grant("g", kNode, R"([{"scope":"community","target":"G"}])");
    row.expires_at = shifted(-1);
    return row;
  };
  auto by_other = [] {
    records::Attestation row = grant("g", kNode, R"([{"scope":"community","target":"G"}])");
    row.attesting_key_id = "someone-else";
    return row;
  };
  const std::string g = R"([{"scope":"community","target":"G"}])";
  // The fixture's grants parse under the closed grammar.
  EXPECT_EQ(records::consent_grant_refusal(grant("g", kNode, g, later(60), true).attestation_envelope),
            std::nullopt);
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one grant", {grant("g", kNode, g)}, kCommunityG},
      {"for another node", {grant("g", "node-2", g)}, std::nullopt},
      {"for key in payload", {grant("g", kNode, g, std::nullopt, true)}, kCommunityG},
      {"no cohorts", {grant("g", kNode, "")}, std::nullopt},
      {"empty cohorts", {grant("g", kNode, "[]")}, CohortAllowList{}},
      {"expired", {expired_at_now()}, std::nullopt},
      {"valid_until past", {grant("g", kNode, g, later(-60))}, std::nullopt},
      {"valid_until ahead", {grant("g", kNode, g, later(3600))}, kCommunityG},
      {"withdrawn", {grant("g", kNode, g), retraction("withdraws", "g")}, std::nullopt},
      {"recanted", {retraction("recants", "g"), grant("g", kNode, g)}, std::nullopt},
      {"superseded", {grant("g", kNode, g), retraction("supersedes", "g")}, std::nullopt},
      {"signed by another", {by_other()}, std::nullopt},
      {"intersection",
       {grant("a", kNode, R"([{"scope":"community","target":"G"},{"scope":"family","target":"F"}])"),
        grant("b", kNode, R"([{"scope":"family","target":"F"}])"), grant("c", kNode, "")},
       CohortAllowList{{"family", "F"}}},
  };
  for (const Case& c : cases) {
    GrantDirectory directory;
    directory.authored = c.rows;
    EXPECT_EQ(live_replication_grants(directory, kOwner, kNode), c.allow) << c.what;
    EXPECT_EQ(directory.reads, 1) << c.what;
  }
}

TEST(ReplicationGrants, AudienceDecisionPerRoleAndAllowList) {
  const ReplicationAudience self{std::nullopt, ""};
  const ReplicationAudience family{"family", "F"};
  const ReplicationAudience community{"community", "G"};
  const ReplicationAudience affiliations{"affiliations", "G"};
  const ReplicationAudience other_community{"community", "H"};
  using R = DeviceRole;
  struct Case {
    R role;
    std::optional<CohortAllowList> allow;
    ReplicationAudience audience;
    bool admitted;
  };
  const Case cases[] = {
      {R::Personal, std::nullopt, self, true},         {R::Infrastructure, std::nullopt, self, false},
      {R::Personal, std::nullopt, family, true},       {R::Infrastructure, std::nullopt, family, false},
      {R::Infrastructure, std::nullopt, community, true}, {R::Infrastructure, std::nullopt, affiliations, true},
      {R::Infrastructure, kCommunityG, community, true},  {R::Infrastructure, kCommunityG, affiliations, false},
      {R::Infrastructure, kCommunityG, other_community, false}, {R::Infrastructure, kCommunityG, family, false},
      {R::Personal, kCommunityG, family, false},        {R::Personal, kCommunityG, self, true},
      {R::Personal, CohortAllowList{}, community, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audience_admits_device(c.role, c.allow, c.audience), c.admitted)
        << (c.audience.scope ? *c.audience.scope : "self") << " " << static_cast<int>(c.role);
  }
}

TEST(ReplicationGrants, OccurrenceDecisions) {
  GrantDirectory directory;
  // The owner's own key receives everything, whatever its class, without reading grants.
  EXPECT_TRUE(occurrence_may_receive({"family", "F"}, kOwner, directory, device(kOwner, "toaster")));
  EXPECT_EQ(directory.reads, 0);
  EXPECT_FALSE(occurrence_may_receive({std::nullopt, ""}, kOwner, directory, device(kNode, "Laptop")));
  // The grants are read for a self decision too.
  EXPECT_TRUE(occurrence_may_receive({std::nullopt, ""}, kOwner, directory, device(kNode, "phone")));
  EXPECT_EQ(directory.reads, 1);

  directory.authored = {grant("g", kNode, R"([{"scope":"affiliations","target":"G"}])")};
  EXPECT_TRUE(occurrence_may_receive_group(directory, kOwner, device(kNode, "server"), "G"));
  EXPECT_FALSE(occurrence_may_receive_group(directory, kOwner, device(kNode, "server"), "H"));
}

}  // namespace
}  // namespace fenra::federation::audience
