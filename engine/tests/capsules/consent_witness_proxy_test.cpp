// The consent watch, the overdue readers and the witness corpus bodies through the directory ops
// proxy: the proxy carries neither the consent revocation listing nor the witness corpus, so
// each body fails at its first listing with that listing's not-implemented refusal, before any
// request crosses the capsule and before anything is written; a comparison naming no peer reads
// nothing and stands consistent there too. The consent stance reads and the inbound delegation
// edges read the attestations about the target, which the proxy does not carry: each refuses
// with the proxy's unsupported-operation error naming that read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/capsules/memory_over_capsule.hpp"
#include "engine/tests/capsules/over_capsule_store.hpp"
#include "federation/tests/support/scripted_hard_cases.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/consent/consent_sla_report.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/scoped_stance.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::engine::capsules {
namespace {

using records::FederationError;

using test::MemoryDirectory;

class ConsentWitnessProxy : public ::testing::Test {
 protected:
  void SetUp() override { proxy_ = over_.open(); }
  store::test::OverCapsule<MemoryDirectory> over_;
  std::shared_ptr<const federation::FederationDirectory> proxy_;
};

TEST_F(ConsentWitnessProxy, EachBodyFailsAtItsFirstListingWithThatListingsRefusal) {
  const federation::FederationDirectory& proxy = *proxy_;
  const base::Instant now = base::parse_rfc3339("2026-03-01T12:00:00Z");
  const records::Duration day{86'400, 0};
  using Peers = std::optional<std::vector<std::string>>;
  struct Case {
    const char* listing;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"list_consent_revocations", [&] { (void)proxy.watch_consent_sla(now, day); }},
      {"list_consent_revocations",
       [&] { (void)proxy.list_consent_revocation_promotion_overdue(now, day); }},
      {"list_consent_revocations",
       [&] { (void)proxy.list_consent_revocation_promotion_overdue_readonly(now, day); }},
      {"list_wholeness_witnesses_for_peer",
       [&] { (void)proxy.check_witness_equivocation("peer-1", now); }},
      {"list_wholeness_witnesses_for_peer",
       [&] { (void)proxy.list_witness_equivocations("peer-1"); }},
      {"list_wholeness_witnesses_for_peer",
       [&] { (void)proxy.compare_wholeness_witnesses(Peers{{"peer-1"}}); }},
      {"list_witness_peer_ids", [&] { (void)proxy.compare_wholeness_witnesses(std::nullopt); }},
  };
  for (const Case& c : cases) {
    const FederationError error = federation::testing::failure_of(c.call);
    EXPECT_EQ(error.kind_token(), "federation_backend") << error.what();
    EXPECT_EQ(std::string(error.what()),
              "backend: " + std::string(c.listing) + " not implemented for this backend");
  }
  EXPECT_EQ(proxy.compare_wholeness_witnesses(Peers{std::vector<std::string>{}}).kind,
            records::WitnessVerdict::Kind::Consistent);
  EXPECT_TRUE(over_.directory->list_hard_case_events(std::nullopt, std::nullopt).empty());
}

TEST_F(ConsentWitnessProxy, TheStanceReadsAndDelegationEdgesRefuseAtTheAttestationRead) {
  const federation::FederationDirectory& proxy = *proxy_;
  const base::Instant now = base::parse_rfc3339("2026-03-01T12:00:00Z");
  const std::vector<std::function<void()>> calls = {
      [&] { (void)proxy.resolve_scoped_stance("t", "s", "retain", std::nullopt, now); },
      [&] { (void)proxy.resolve_scoped_consent("t", "s", "analyze", std::nullopt, now); },
      [&] { (void)proxy.resolve_unscoped_consent("t", "s", now); },
      [&] { (void)proxy.delegations_to("t"); },
  };
  for (const auto& call : calls) {
    const FederationError error = federation::testing::failure_of(call);
    EXPECT_EQ(error.kind_token(), "federation_ops_proxy_unsupported") << error.what();
    EXPECT_THAT(std::string(error.what()),
                ::testing::HasSubstr("method list_attestations_for has no DirectoryOp"));
  }
}

}  // namespace
}  // namespace fenra::engine::capsules
