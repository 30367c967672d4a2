// Who a node holds for and whom an audience reaches, over a real directory on every backend:
// the principal set of owners and their devices, the hold decision's walk by scope, the nodes a
// self, family or community audience resolves to (wide scopes and unplaceable audiences
// included), and, on the relational stores, a directory read that fails and so withholds.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::audience::AudienceNodes;
using federation::audience::DirectoryAudience;
using federation::audience::HoldContext;
using federation::audience::resolve_audience_nodes;
namespace audience_nodes = federation::audience::audience_nodes;

records::IdentityOccurrence device(std::string owner, std::string key, std::string device_class) {
  records::IdentityOccurrence row;
  row.identity_key_id = std::move(owner);
  row.occurrence_key_id = std::move(key);
  row.device_class = std::move(device_class);
  row.asserted_at = at("2026-01-01T00:00:00Z");
  return row;
}

records::Community community(std::string key_id, std::vector<std::string> members) {
  records::Community c;
  c.community_key_id = key_id;
  c.community_name = key_id;
  for (std::string& m : members) {
    c.members.push_back(
        records::CommunityMember{std::move(m), at("2026-01-01T00:00:00Z"), std::string("founder")});
  }
  c.founded_at = at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "founder_only";
  return c;
}

// Drops the occurrence table, so every read of occurrences fails from then on.
void break_occurrences(SqliteStore& store) {
  store.backend->run_writer_task([](sqlite::Connection& connection) {
    connection.prepare_uncached("DROP TABLE federation_identity_occurrences").step();
  });
}
void break_occurrences(PostgresStore& store) {
  store.scratch->connect().exec("DROP TABLE fenralens.federation_identity_occurrences CASCADE");
}

// owner: a user with a laptop and a server; fam: the node key "hub" (a node beside another
// type) and the user "bob" with a phone and a server; c1: the user "amy" with her phone.
template <typename Store>
class AudienceOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    const federation::FederationDirectory& dir = this->dir();
    for (const char* user : {"owner", "bob", "amy"}) put(dir, admissible(user, "user"));
    put(dir, admissible("hub", "service, node"));
    for (const char* agent : {"laptop-1", "server-1", "bob-phone", "bob-server", "amy-phone"}) {
      put(dir, admissible(agent, "agent"));
    }
    dir.put_identity_occurrence_local(device("owner", "laptop-1", "laptop"));
    dir.put_identity_occurrence_local(device("owner", "server-1", "server"));
    dir.put_identity_occurrence_local(device("bob", "bob-phone", "phone"));
    dir.put_identity_occurrence_local(device("bob", "bob-server", "server"));
    dir.put_identity_occurrence_local(device("amy", "amy-phone", "phone"));
    dir.put_family_local(family("fam", {member("hub", "founder"), member("bob")}));
    seed(this->store_, community("c1", {"amy"}));
  }

  AudienceNodes nodes(std::string_view scope, std::optional<std::string> target) const {
    return resolve_audience_nodes(this->dir(), scope, target);
  }

  // The hold decision of `node` for content of this provenance: empty when held, else the
  // refusal's text.
  std::string hold(std::string node, std::string author, std::string scope,
                   std::optional<std::string> group = std::nullopt) const {
    HoldContext context;
    context.self_key_id = node;
    context.node_key_id = node;
    try {
      federation::audience::would_hold(DirectoryAudience(this->dir()), context,
                                       {std::move(author), std::move(scope), std::move(group)});
    } catch (const federation::BlobError& refusal) {
      return refusal.what();
    }
    return "";
  }
};

using Backends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(AudienceOnBackends, Backends);

AudienceNodes nodes_of(std::set<std::string> keys) {
  return audience_nodes::Nodes{std::move(keys)};
}

TYPED_TEST(AudienceOnBackends, PrincipalSetsJoinAnOwnerAndItsDevices) {
  const auto& dir = this->dir();
  using federation::audience::resolve_self_collective;
  EXPECT_EQ(resolve_self_collective(dir, "laptop-1"), std::vector<std::string>{"owner"});
  EXPECT_EQ(resolve_self_collective(dir, "owner"), std::vector<std::string>{"owner"});
  EXPECT_EQ(resolve_self_collective(dir, "nobody"), std::vector<std::string>{});
  const DirectoryAudience audience(dir);
  EXPECT_TRUE(federation::audience::in_self_collective(audience, "laptop-1", "server-1"));
  EXPECT_TRUE(federation::audience::in_self_collective(audience, "owner", "laptop-1"));
  EXPECT_FALSE(federation::audience::in_self_collective(audience, "laptop-1", "bob-phone"));
  EXPECT_FALSE(federation::audience::in_self_collective(audience, "nobody", "laptop-1"));
}

TYPED_TEST(AudienceOnBackends, AnAudienceResolvesToItsAdmittedNodes) {
  // Self rows reach the owner's personal devices only, never the owner key itself.
  EXPECT_EQ(this->nodes("self", "owner"), nodes_of({"laptop-1"}));
  // A member that is a node is reached itself; a user member through its devices, where its
  // server receives no family rows by default.
  EXPECT_EQ(this->nodes("family", "fam"), nodes_of({"bob-phone", "hub"}));
  EXPECT_EQ(this->nodes("community", "c1"), nodes_of({"amy-phone"}));
  EXPECT_EQ(this->nodes("affiliations", "c1"), nodes_of({"amy-phone"}));
  // A group the directory does not know has no members, which is no error.
  EXPECT_EQ(this->nodes("family", "unknown-family"), nodes_of({}));
  EXPECT_EQ(this->nodes("community", "unknown-community"), nodes_of({}));
  // Wide scopes and the built-in community reach everyone; what cannot be placed reaches no one.
  const AudienceNodes everyone = audience_nodes::Everyone{};
  EXPECT_EQ(this->nodes("federation", std::nullopt), everyone);
  EXPECT_EQ(this->nodes("species", "anything"), everyone);
  EXPECT_EQ(this->nodes("community", "duduzavo-dizivo"), everyone);
  EXPECT_EQ(this->nodes("Community", "c1"), nodes_of({}));
  EXPECT_EQ(this->nodes("nobody", "c1"), nodes_of({}));
  EXPECT_EQ(this->nodes("family", std::nullopt), nodes_of({}));
  EXPECT_EQ(this->nodes("community", ""), nodes_of({}));
}

TYPED_TEST(AudienceOnBackends, TheHoldDecisionWalksTheDirectoryByScope) {
  const std::string kNotParty =
      ": this node holds nothing it cannot access (BLOB_REPLICATION.md \u00a74)";
  struct Case {
    const char* name;
    std::string node, author, scope;
    std::optional<std::string> group;
    std::string refusal;  // empty: held
  };
  const std::vector<Case> cases = {
      {"self content on the owner's laptop", "laptop-1", "owner", "self", std::nullopt, ""},
      {"self content of a device's owner", "laptop-1", "server-1", "self", std::nullopt, ""},
      {"self content on the owner's server", "server-1", "owner", "self", std::nullopt,
       "not party to self content" + kNotParty},
      {"self content of a stranger", "laptop-1", "bob", "self", std::nullopt,
       "not party to self content" + kNotParty},
      {"family content on a member node", "hub", "bob", "family", "fam", ""},
      {"family content on a member's phone", "bob-phone", "hub", "family", "fam", ""},
      {"family content on a member's server", "bob-server", "hub", "family", "fam",
       "not party to family content of community \"fam\"" + kNotParty},
      {"family content without a family key", "bob-phone", "hub", "family", std::nullopt,
       "not party to family content" + kNotParty},
      {"community content on a member's phone", "amy-phone", "bob", "community", "c1", ""},
      {"community content on a stranger", "laptop-1", "amy", "community", "c1",
       "not party to community content of community \"c1\"" + kNotParty},
      {"commons content", "laptop-1", "amy", "biosphere", std::nullopt, ""},
      {"a scope word in capitals", "laptop-1", "amy", "FEDERATION", std::nullopt,
       "not party to FEDERATION content" + kNotParty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->hold(c.node, c.author, c.scope, c.group), c.refusal) << c.name;
  }
}

template <typename Store>
class AudienceOnRelationalBackends : public AudienceOnBackends<Store> {};
using Relational = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(AudienceOnRelationalBackends, Relational);

TYPED_TEST(AudienceOnRelationalBackends, AFailedReadIsAnErrorAndHoldsNothing) {
  break_occurrences(this->store_);
  // Never an empty or universal answer: the failure itself.
  EXPECT_THROW(this->nodes("self", "owner"), records::FederationError);
  EXPECT_THROW(this->nodes("family", "fam"), records::FederationError);
  EXPECT_THROW(federation::audience::resolve_self_collective(this->dir(), "laptop-1"),
               records::FederationError);
  const std::string refusal = this->hold("laptop-1", "owner", "self");
  EXPECT_EQ(refusal.rfind("backend: would_hold: audience walk: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("(federation_backend)"), std::string::npos) << refusal;
  // Commons content needs no read, so it is still held.
  EXPECT_EQ(this->hold("laptop-1", "amy", "federation"), "");
}

}  // namespace
}  // namespace fenra::store::test
