// Two nodes in one process carry a room's MLS handshake as chat rows in a real directory, and
// the readers hand the MLS layer the bytes it needs to join the group.

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::edge::chat {
namespace {


mls::KeyPackageBundle key_package_of(const std::string& id) {
  mls::MemberIdentity who;
  who.identity.assign(id.begin(), id.end());
  who.signature_private_key.assign(32, 3);
  for (std::size_t i = 0; i < id.size() && i < 32; ++i)
    who.signature_private_key[i] = static_cast<std::uint8_t>(id[i]);
  who.capabilities.cipher_suites = {mls::kCohortCiphersuite};
  return mls::make_key_package(mls::kCohortCiphersuite, who);
}

// Stores a node's own row and enters it into the mesh under the node's own signature: the
// directory lists a room's rows only once they are in the mesh. The row names its room in its
// envelope; no roster of the room is held here, so it is not widened to the room's audience.
struct Member {
  testing::Node node;
  engine::test::Identity minting;  // the same keys under the label the key id derives from
};

Member member(std::uint8_t seed, const federation::FederationDirectory& directory) {
  return {testing::make_node(seed, directory), engine::test::make_identity("node", seed)};
}

void store_authored(const std::shared_ptr<const federation::FederationDirectory>& directory,
                    const Member& by, const records::Attestation& row) {
  directory->put_attestation_authored(records::SignedAttestation{row});
  engine::EngineServices services;
  services.directory = directory;
  services.local_signer = by.minting.local;
  services.classical_signer = by.minting.classical;
  const records::MeshCrossingOutcome entered = engine::enter_mesh(
      services, row.attestation_id,
      federation::crossing::describe(row, records::audience::SelfOnly{},
                                     records::crossing_basis::ProducerAuthority{}),
      nullptr);
  EXPECT_TRUE(std::holds_alternative<records::MeshCrossing>(entered))
      << "the node's own row stayed local";
}

// Two nodes' rows meet in one directory (the store both read, as replication would make it): B's key package lets A add B,
// A's welcome lets B join, and A's commit claim reads back as A made it.
TEST(ChatOverMls, TwoNodesJoinARoomThroughStoredRows) {
  for (const testing::Backend backend : {testing::Backend::Sqlite, testing::Backend::Memory}) {
    SCOPED_TRACE(testing::backend_name(backend));
    const std::unique_ptr<testing::Store> store = testing::open_store(backend);
    const Member a_member = member(81, *store->directory);
    const Member b_member = member(91, *store->directory);
    const testing::Node& a = a_member.node;
    const testing::Node& b = b_member.node;
    const federation::FederationDirectory& directory = *store->directory;
    const files::ScopeKey room = files::ScopeKey::cohort("room-chat");

    const mls::KeyPackageBundle bob = key_package_of(b.key_id);
    store_authored(store->directory, b_member,
                   author_key_package_row(*b.signer, room, bob.message, base::Instant::now()));

    const std::optional<std::vector<std::uint8_t>> package =
        newest_key_package(directory, b.key_id, "room-chat");
    ASSERT_TRUE(package);
    EXPECT_EQ(*package, bob.message);
    const auto group =
        mls::CohortGroup::create(mls::new_in_memory_mls_store(), "room-chat", a.key_id, 8);
    const mls::CohortCommit add = group->add_member(b.key_id, *package);
    ASSERT_TRUE(add.welcome);
    store_authored(store->directory, a_member,
                   author_welcome_row(*a.signer, room, *add.welcome, add.epoch, b.key_id,
                                      base::Instant::now()));
    store_authored(store->directory, a_member,
                   author_commit_row(*a.signer, room, a.key_id, add.commit, add.epoch, add.claim));

    const std::optional<ChatWelcome> welcome =
        welcome_for(directory, a.key_id, b.key_id, "room-chat");
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->epoch, add.epoch);
    mls::Group joined = mls::Group::join(welcome->welcome, bob);
    EXPECT_EQ(joined.epoch(), add.epoch);
    EXPECT_EQ(joined.export_secret(mls::kScopeDestinationLabel, {}, 32),
              group->derive_scope_destination());
    EXPECT_EQ(list_commit_claims(directory, a.key_id, "room-chat"),
              (std::vector<CarriedCommit>{{add.commit, add.claim}}));
    EXPECT_FALSE(welcome_for(directory, a.key_id, "someone-else", "room-chat"));
  }
}

}  // namespace
}  // namespace fenra::edge::chat
