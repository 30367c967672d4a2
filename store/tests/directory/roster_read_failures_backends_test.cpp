// The roster judgements and active-member reads when the store fails under them, on the two
// relational stores (the memory store's state cannot fail one read and not another): a group's
// event history that cannot be read fails the whole call with the store's own error, unchanged,
// never a refusal and never a partial answer. The history tables are dropped after the groups
// are written, so the group rows and the member listing still read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/standing/family_roster_row.hpp"
#include "fenra/federation/standing/founder_roster_change.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <typename Store>
class RosterReadFailures : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"alice", "bob", "carol"}) put(this->dir(), admissible(key));
    records::Family first = family("fam-a", {member("alice", "founder"), member("bob")});
    first.consensus_protocol = "founder_only";
    this->dir().put_family_local(first);
    this->dir().put_family_local(family("fam-b", {member("bob")}));

    records::Community infra;
    infra.community_key_id = "infra";
    infra.community_name = "the infra";
    const base::Instant joined = at("2026-01-01T00:00:00Z");
    infra.members = {{"f1", joined, "founder"}, {"f2", joined, "founder"}, {"bob", joined, {}}};
    infra.founded_at = joined;
    infra.consensus_protocol = "quorum:2/3";
    infra.policy_blob = base::json::parse(R"({"cohort_subkind":"infrastructure"})");
    infra_ = infra;
    seed(this->store_, infra);
  }

  void drop(const std::string& table) {
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& connection) {
        connection.prepare_uncached("DROP TABLE " + table).step();
      });
    } else {
      this->store_.scratch->connect().exec_script("DROP TABLE fenralens." + table + " CASCADE");
    }
  }

  records::Community infra_;
};

using FailingBackends = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(RosterReadFailures, FailingBackends);

// What `body` throws, as kind and text; ("", "") when it throws nothing.
std::pair<std::string, std::string> failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const records::FederationError& error) {
    return {std::string(error.kind_token()), std::string(error.what())};
  }
  return {"", ""};
}

TYPED_TEST(RosterReadFailures, AnUnreadableFamilyHistoryFailsEveryReadOfItUnchanged) {
  const auto& dir = this->dir();
  const records::RosterMember bob{"bob", at("2026-03-01T00:00:00Z"), std::nullopt};
  // Before the fault: carol may not remove bob, and bob stands in both families.
  EXPECT_EQ(failure_of([&] {
              federation::standing::replicated_roster_verdict(dir, "fam-a", bob, {"carol"},
                                                              at("2026-03-01T00:00:00Z"), true);
            }).first,
            "federation_roster_authority_unauthorized");
  EXPECT_THAT(dir.active_family_key_ids_for("bob"), ElementsAre("fam-a", "fam-b"));

  this->drop("federation_family_membership_revocations");
  // The listing itself still reads.
  EXPECT_THAT(family_ids(dir.list_families_for_member("bob")), ElementsAre("fam-a", "fam-b"));

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"the replicated verdict asks the history before the verdict",
       [&] {
         federation::standing::replicated_roster_verdict(dir, "fam-a", bob, {"carol"},
                                                         at("2026-03-01T00:00:00Z"), true);
       }},
      {"the whole-record read", [&] { (void)dir.list_families_for_member_active("bob"); }},
      {"the key-id read", [&] { (void)dir.active_family_key_ids_for("bob"); }},
  };
  // Each fails with the history read's own error, the same for all three.
  const auto fault = failure_of(cases[0].call);
  EXPECT_EQ(fault.first, "federation_backend");
  EXPECT_THAT(fault.second, HasSubstr("federation_family_membership_revocations"));
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.call), fault) << c.what;
  }
  // A family the node does not hold reads nothing more and passes.
  EXPECT_EQ(failure_of([&] {
              federation::standing::replicated_roster_verdict(dir, "unknown", bob, {"carol"},
                                                              at("2026-03-01T00:00:00Z"), true);
            }),
            std::make_pair(std::string(), std::string()));
}

TYPED_TEST(RosterReadFailures, TheFounderCheckAnswersAnUnreadableHistoryWithItsErrorNotARefusal) {
  const auto& dir = this->dir();
  const auto check = [&](const char* key, std::optional<std::string> role, bool removal,
                         bool self_signed) {
    return failure_of([&] {
      federation::standing::check_founder_roster_change(
          dir, this->infra_, key, role, at("2026-02-01T00:00:00Z"), removal, self_signed);
    });
  };
  EXPECT_EQ(check("x", "founder", false, false).first,
            "federation_community_consensus_protocol_violation");

  this->drop("federation_community_membership_widenings");
  const auto fault =
      failure_of([&] { (void)dir.list_community_membership_widenings_for("infra"); });
  ASSERT_EQ(fault.first, "federation_backend");
  EXPECT_EQ(check("x", "founder", false, false), fault);
  EXPECT_EQ(check("f1", std::nullopt, true, false), fault);
  // A founder leaving by its own hand is accepted before any roster is read.
  EXPECT_EQ(check("f1", std::nullopt, true, true), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace fenra::store::test
