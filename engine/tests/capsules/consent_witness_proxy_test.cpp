// The consent watch, the overdue readers and the witness corpus bodies through the directory ops
// proxy: the proxy carries neither the consent revocation listing nor the witness corpus, so
// each body fails at its first listing with that listing's not-implemented refusal, before any
// request crosses the capsule and before anything is written; a comparison naming no peer reads
// nothing and stands consistent there too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/federation/consent/consent_sla_report.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/wholeness_witness.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::engine::capsules {
namespace {

using records::FederationError;

class ConsentWitnessProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::make_shared<store::memory::MemoryDirectory>(
        std::make_shared<store::memory::MemoryBackend>());
    directory_handle_ = new_directory_handle(directory_);
    executor_handle_ =
        new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{2})));
    auto executor = std::make_shared<federation::capsule::AsyncExecutorHandle>();
    executor->data = executor_handle_->data;
    executor->vtable = static_cast<const FenraExecutorTable*>(executor_handle_->vtable);
    proxy_ = federation::capsule::directory_ops_proxy_from_capsule(
        directory_handle_->data, static_cast<const FenraOpsTable*>(directory_handle_->vtable),
        std::move(executor));
  }
  void TearDown() override {
    proxy_.reset();
    free_capsule_handle(directory_handle_);
    free_capsule_handle(executor_handle_);
  }

  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::shared_ptr<const federation::FederationDirectory> proxy_;
  FenraCapsuleHandle* directory_handle_ = nullptr;
  FenraCapsuleHandle* executor_handle_ = nullptr;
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
    try {
      c.call();
      ADD_FAILURE() << "the call succeeded (" << c.listing << ")";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend") << error.what();
      EXPECT_EQ(std::string(error.what()),
                "backend: " + std::string(c.listing) + " not implemented for this backend");
    }
  }
  EXPECT_EQ(proxy.compare_wholeness_witnesses(Peers{std::vector<std::string>{}}).kind,
            records::WitnessVerdict::Kind::Consistent);
  EXPECT_TRUE(directory_->list_hard_case_events(std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace fenra::engine::capsules
