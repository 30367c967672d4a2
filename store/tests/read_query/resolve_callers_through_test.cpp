// Caller scopes resolved through another directory while a guard is open on the thread: two
// memory stores that disagree about the caller's communities show whose reads answered, through
// nested guards, after each closes, and on another thread.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "fenra/records/community.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::read_query {
namespace {

// A memory store in which `caller` belongs to one community, `community_key_id`.
struct StoreWithCommunity {
  test::MemoryStore store;
  std::shared_ptr<const federation::FederationDirectory> directory = store.open();

  StoreWithCommunity(const std::string& community_key_id, const std::string& caller) {
    records::Community c;
    c.community_key_id = community_key_id;
    c.community_name = community_key_id;
    c.members.push_back(
        records::CommunityMember{caller, test::at("2026-01-01T00:00:00Z"), std::string("founder")});
    c.founded_at = test::at("2026-01-01T00:00:00Z");
    c.consensus_protocol = "founder_only";
    test::seed(store, c);
  }
};

std::set<std::string> communities_seen(const federation::FederationDirectory& handed) {
  const CallerScope scope = caller_scope_for(handed, "amy", "list_scores");
  EXPECT_TRUE(scope.authenticated.has_value());
  return scope.authenticated ? scope.authenticated->community_key_ids : std::set<std::string>{};
}

TEST(ResolveCallersThrough, TheInnermostOpenGuardsDirectoryAnswersOnItsThreadOnly) {
  const StoreWithCommunity handed("c-handed", "amy");
  const StoreWithCommunity outer("c-outer", "amy");
  const StoreWithCommunity inner("c-inner", "amy");
  using Seen = std::set<std::string>;

  EXPECT_EQ(communities_seen(*handed.directory), Seen{"c-handed"});
  {
    const ResolveCallersThrough through_outer(*outer.directory);
    EXPECT_EQ(communities_seen(*handed.directory), Seen{"c-outer"});
    {
      const ResolveCallersThrough through_inner(*inner.directory);
      EXPECT_EQ(communities_seen(*handed.directory), Seen{"c-inner"});
      // Another thread opened no guard: it resolves through the directory it is handed.
      Seen elsewhere;
      std::thread([&] { elsewhere = communities_seen(*handed.directory); }).join();
      EXPECT_EQ(elsewhere, Seen{"c-handed"});
    }
    EXPECT_EQ(communities_seen(*handed.directory), Seen{"c-outer"});
    // The unauthenticated caller reads nothing, guard or not.
    EXPECT_EQ(caller_scope_for(*handed.directory, "", "list_scores"),
              CallerScope::unauthenticated());
  }
  EXPECT_EQ(communities_seen(*handed.directory), Seen{"c-handed"});
}

}  // namespace
}  // namespace fenra::store::read_query
