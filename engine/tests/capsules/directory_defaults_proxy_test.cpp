// What the directory ops proxy answers itself. The trust grants, the goals and the consent
// revocation listing belong to a store the proxy does not hold: each refuses at once with the
// backend's "<name> not implemented for this backend", and no request crosses the capsule. It
// holds no peer-write quota. Proposals by payload digest: the engine side holds the proposals
// with their evidence, so the proxy lists every bundle once and keeps those whose payload digest
// matches byte for byte, in the listing's order.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/capsules/memory_over_capsule.hpp"
#include "engine/tests/capsules/over_capsule_store.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "federation/tests/support/scripted_hard_cases.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/goal.hpp"
#include "fenra/records/trust_grant.hpp"
#include "store/tests/accord_test_rows.hpp"

namespace fenra::engine::capsules {
namespace {

using test::MemoryDirectory;

std::vector<std::string> nonces_of(const std::vector<records::StoredAccordProposal>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.proposal.nonce);
  return out;
}

TEST(DirectoryDefaultsProxy, StoreOnlyOperationsRefuseAtOnceAsNotImplemented) {
  store::test::OverCapsule<MemoryDirectory> over;
  const std::shared_ptr<const federation::FederationDirectory> proxy = over.open();
  const base::Instant now = base::parse_rfc3339("2026-03-01T12:00:00Z");
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"grant_trust", [&] { proxy->grant_trust(records::SignedTrustGrant{}); }},
      {"list_trusted_keys", [&] { (void)proxy->list_trusted_keys(records::TrustFilter{}); }},
      {"put_goal", [&] { proxy->put_goal(records::Goal{}); }},
      {"get_goal", [&] { (void)proxy->get_goal("g-1"); }},
      {"list_goals", [&] { (void)proxy->list_goals(records::GoalsFilter{}); }},
      {"retire_goal", [&] { proxy->retire_goal("g-1", now); }},
      {"list_consent_revocations", [&] { (void)proxy->list_consent_revocations(std::nullopt); }},
  };
  for (const auto& c : cases) {
    const records::FederationError error = federation::testing::failure_of(c.call);
    EXPECT_EQ(error.kind_token(), "federation_backend") << c.name;
    EXPECT_EQ(std::string(error.what()),
              "backend: " + std::string(c.name) + " not implemented for this backend");
  }
  EXPECT_EQ(proxy->peer_quota_observation(), std::nullopt);
  EXPECT_NE(over.directory->peer_quota_observation(), std::nullopt);
}

TEST(AccordPayloadProxy, KeepsTheHeldProposalsOfTheDigestInEvidenceOrder) {
  store::test::OverCapsule<MemoryDirectory> over;
  const std::shared_ptr<const federation::FederationDirectory> proxy = over.open();
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const federation::FederationDirectory& held = *over.directory;
  for (const auto& [nonce, payload] :
       std::vector<std::pair<std::string, std::string>>{{"n-1", a}, {"n-2", b}, {"n-3", a}}) {
    held.issue_accord_nonce("fam-1", nonce);
    held.put_accord_proposal(store::test::accord_proposal("fam-1", nonce, payload), std::nullopt);
  }
  EXPECT_EQ(nonces_of(proxy->list_accord_proposals_by_payload(a)),
            (std::vector<std::string>{"n-1", "n-3"}));
  EXPECT_EQ(nonces_of(proxy->list_accord_proposals_by_payload(b)),
            (std::vector<std::string>{"n-2"}));
  EXPECT_EQ(proxy->list_accord_proposals_by_payload(a)[0].proposal,
            store::test::accord_proposal("fam-1", "n-1", a));
  EXPECT_TRUE(proxy->list_accord_proposals_by_payload(std::string(64, 'c')).empty());
  EXPECT_TRUE(proxy->list_accord_proposals_by_payload(std::string(64, 'A')).empty());
  EXPECT_TRUE(proxy->list_accord_proposals_by_payload(a.substr(1)).empty());
}

}  // namespace
}  // namespace fenra::engine::capsules
