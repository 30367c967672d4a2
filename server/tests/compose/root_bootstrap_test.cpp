// The root-user bootstrap over every certificate backend: an active ROOT closes the first-run
// claim; an owner-binding naming an owner whose ROOT was left inactive heals it; anything else
// leaves the claim open; a store failure stops the boot with its context.

#include <gtest/gtest.h>

#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "boot/root_bootstrap.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::boot {
namespace {

using node::sign_in::WaRole;
using node::sign_in::test::make_cert;

class RootBootstrap : public node::sign_in::test::BackendTest {
 protected:
  const node::sign_in::WaCertStore& store() const { return backend_.store(); }
  void add(const std::string& wa_id, WaRole role, bool active) {
    node::sign_in::WaCert cert = make_cert(wa_id, wa_id, role);
    cert.active = active;
    store().upsert_wa_cert(cert);
  }
  static std::function<std::optional<std::string>()> owner(std::optional<std::string> key) {
    return [key] { return key; };
  }
};

TEST_P(RootBootstrap, DecidesByTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, WaRole, bool>> certs;
    std::optional<std::string> owner;
    RootBootstrapOutcome expected;
    std::optional<std::string> reactivated;  // the certificate the rule turned active
  };
  const std::vector<Case> cases = {
      {"fresh node", {}, std::nullopt, RootBootstrapOutcome::NoSeedAvailable, {}},
      {"active root", {{"wa-x", WaRole::root, true}}, std::nullopt,
       RootBootstrapOutcome::AlreadyBootstrapped, {}},
      // An authority, or an inactive root with no owner named, opens nothing.
      {"only an authority", {{"wa-a", WaRole::authority, true}}, std::nullopt,
       RootBootstrapOutcome::NoSeedAvailable, {}},
      {"inactive root, no owner", {{"wa-root-o", WaRole::root, false}}, std::nullopt,
       RootBootstrapOutcome::NoSeedAvailable, {}},
      {"owner's root inactive", {{"wa-root-o", WaRole::root, false}}, "o",
       RootBootstrapOutcome::AlreadyBootstrapped, "wa-root-o"},
      // The owner's certificate must carry the owner's id: another inactive root stays so.
      {"someone else's root inactive", {{"wa-root-p", WaRole::root, false}}, "o",
       RootBootstrapOutcome::NoSeedAvailable, {}},
      {"owner named, no certificate", {}, "o", RootBootstrapOutcome::NoSeedAvailable, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [id, role, active] : c.certs) add(id + std::to_string(n), role, active);
    std::optional<std::string> owner_key;
    if (c.owner) owner_key = *c.owner + std::to_string(n);
    base::log::Capture capture;
    EXPECT_EQ(bootstrap_root_user(store(), owner(owner_key)), c.expected);
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(std::string("root-user bootstrap evaluated outcome=") +
                                std::string(root_bootstrap_outcome_name(c.expected))),
              std::string::npos)
        << lines.back();
    if (c.reactivated) {
      const auto cert = store().get_wa_cert(*c.reactivated + std::to_string(n));
      ASSERT_TRUE(cert);
      EXPECT_TRUE(cert->active);
      EXPECT_NE(lines.front().find("SELF-HEAL"), std::string::npos) << lines.front();
    }
    // Each case leaves its certificates inactive so the next starts with no active root.
    for (auto [id, role, active] : c.certs) store().set_active(id + std::to_string(n), false);
    if (c.reactivated) store().set_active(*c.reactivated + std::to_string(n), false);
    ++n;
  }
}

TEST(RootBootstrapFailure, AStoreErrorStopsTheBootWithItsContext) {
  const node::sign_in::WaCertStore broken(nullptr, nullptr);
  base::log::Capture quiet;
  try {
    bootstrap_root_user(broken, [] { return std::optional<std::string>(); });
    FAIL() << "no error";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.message(), "root-user bootstrap");
    EXPECT_TRUE(e.chain_text().starts_with("root-user bootstrap: ")) << e.chain_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RootBootstrap, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::boot
