// The walk of every tenant's chain on both relational backends: the summary over intact,
// broken and unverifiable tenants, its JSON form, and the boot self-check's log lines for it.

#include "fenra/engine/audit/audit_chains_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/audit/audit_backends.hpp"
#include "engine/tests/audit/audit_entries.hpp"
#include "fenra/base/log.hpp"
#include "startup_tasks.hpp"

namespace fenra::engine::audit::test {
namespace {

using AllChains = AuditBackendTest;

// The boot self-check's events, rendered.
std::vector<std::string> self_check_lines(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const base::log::Event& e : capture.events()) {
    if (e.message.find("audit") == std::string::npos) continue;
    out.push_back(base::log::render(e));
  }
  return out;
}

TEST_P(AllChains, AnEmptyLogIsOneCleanSummary) {
  const AuditChainsSummary summary = verify_all_audit_chains(backend().rows());
  EXPECT_EQ(summary.tenants_checked, 0u);
  EXPECT_EQ(summary.total_entries_walked, 0u);
  EXPECT_TRUE(summary.all_ok);
  EXPECT_TRUE(summary.breaks.empty());
  EXPECT_EQ(write_audit_chains_summary(summary),
            R"({"all_ok":true,"breaks":[],"tenants_checked":0,"total_entries_walked":0})");

  base::log::Capture capture;
  run_boot_audit_self_check(backend().rows());
  EXPECT_EQ(self_check_lines(capture),
            std::vector<std::string>{"INFO fenra_persist::engine: fenra-persist: boot audit "
                                     "self-check passed tenants=0 entries_walked=0"});
}

// One intact tenant, one with a rewritten link, one whose stored tenant id is empty (which the
// walk refuses): every tenant is covered, each fault is one break, the walk never stops early.
TEST_P(AllChains, EveryTenantIsWalkedAndEachFaultIsOneBreak) {
  const Actor actor(7);
  const AuditService service(backend().rows());
  for (int n = 1; n <= 5; ++n) actor.record_next(service, "t-intact", n);
  for (int n = 1; n <= 4; ++n) actor.record_next(service, "t-broken", n);
  actor.record_next(service, "t-blank", 1);
  const std::string log = backend().audit_log();
  backend().exec("UPDATE " + log + " SET prev_hash = X'" + std::string(64, '5') +
                     "' WHERE tenant_id = 't-broken' AND sequence_number = 3",
                 "UPDATE " + log + " SET prev_hash = '\\x" + std::string(64, '5') +
                     "'::bytea WHERE tenant_id = 't-broken' AND sequence_number = 3");
  backend().exec("UPDATE " + log + " SET tenant_id = '' WHERE tenant_id = 't-blank'");

  const AuditChainsSummary summary = verify_all_audit_chains(backend().rows());
  EXPECT_EQ(summary.tenants_checked, 3u);
  // Five intact entries and the broken walk's three; the refused tenant walks none.
  EXPECT_EQ(summary.total_entries_walked, 8u);
  EXPECT_FALSE(summary.all_ok);
  const std::vector<AuditChainBreakEntry> expected = {
      {"", 0, "verify_chain error: invalid argument: tenant_id must be non-empty"},
      {"t-broken", 3,
       "PrevHashMismatch: prev_hash at seq 3 did not match prior entry's entry_hash"},
  };
  EXPECT_EQ(summary.breaks, expected);
  EXPECT_EQ(
      write_audit_chains_summary(summary),
      R"({"all_ok":false,"breaks":[{"at_sequence":0,"reason":"verify_chain error: )"
      R"(invalid argument: tenant_id must be non-empty","tenant_id":""},{"at_sequence":3,)"
      R"("reason":"PrevHashMismatch: prev_hash at seq 3 did not match prior entry's )"
      R"(entry_hash","tenant_id":"t-broken"}],"tenants_checked":3,"total_entries_walked":8})");

  base::log::Capture capture;
  run_boot_audit_self_check(backend().rows());
  EXPECT_EQ(
      self_check_lines(capture),
      (std::vector<std::string>{
          "WARN fenra_persist::engine: fenra-persist: boot audit self-check found chain breaks "
          "tenants=3 breaks=2",
          "WARN fenra_persist::engine: fenra-persist: audit chain break tenant_id=\"\" "
          "at_sequence=0 reason=\"verify_chain error: invalid argument: tenant_id must be "
          "non-empty\"",
          "WARN fenra_persist::engine: fenra-persist: audit chain break tenant_id=t-broken "
          "at_sequence=3 reason=\"PrevHashMismatch: prev_hash at seq 3 did not match prior "
          "entry's entry_hash\""}));
}

INSTANTIATE_TEST_SUITE_P(Backends, AllChains, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

}  // namespace
}  // namespace fenra::engine::audit::test
