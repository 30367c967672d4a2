// A chat room's group seen from its members' side: minting the material a KeyPackage row
// publishes, keeping it across a restart in the pending-join stash, joining from the creator's
// Welcome, following other members' Commits, and rebuilding a group from the durable MLS
// state store.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/edge/mls/state_store.hpp"

namespace fenra::edge::mls {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ChatCohortJoin, JoinerJoinsFromStashedMaterialAndBothSidesRestore) {
  const MlsStore creator_store = new_in_memory_mls_store();
  const MlsStore joiner_store = new_in_memory_mls_store();
  const auto creator = CohortGroup::create(creator_store, "room-pair", "fed-a", 16);

  const CohortKeyMaterial minted = mint_cohort_key_material("fed-b");
  EXPECT_EQ(validate_key_package(minted.key_package, static_cast<std::uint64_t>(now_millis() / 1000)), kCohortCiphersuite);
  // The material survives the node's restart only through the stash.
  stash_pending_join(joiner_store, "room-pair", minted.material);
  const std::optional<PendingJoin> stashed = load_pending_join(joiner_store, "room-pair");
  ASSERT_TRUE(stashed);
  EXPECT_EQ(*stashed, minted.material);

  const CohortCommit add = creator->add_member("fed-b", minted.key_package);
  ASSERT_TRUE(add.welcome);
  const auto joined = CohortGroup::join(joiner_store, "room-pair", *stashed, *add.welcome, 16);
  EXPECT_EQ(joined->current_epoch(), add.epoch);
  EXPECT_EQ(joined->derive_scope_destination(), creator->derive_scope_destination());
  EXPECT_EQ(joined->cohort_group_members(), (std::vector<std::string>{"fed-a", "fed-b"}));
  const auto joins = joined->member_times();
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins.at("fed-a"), joins.at("fed-b"));

  // Each side comes back from its own store alone, at the same epoch and with the same secret.
  for (const auto& [store, live] : {std::pair{creator_store, creator}, std::pair{joiner_store, joined}}) {
    const auto restored = CohortGroup::restore(store, "room-pair", 16);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->current_epoch(), live->current_epoch());
    EXPECT_EQ(restored->derive_scope_destination(), live->derive_scope_destination());
    EXPECT_EQ(restored->member_times(), live->member_times());
    EXPECT_EQ(restored->ledger(), live->ledger());
  }
  // A restored creator keeps committing: its own signature key came back with it.
  const auto restored_creator = CohortGroup::restore(creator_store, "room-pair", 16);
  const CohortCommit third = restored_creator->add_member("fed-c", mint_cohort_key_material("fed-c").key_package);
  EXPECT_EQ(third.epoch, add.epoch + 1);
}

TEST(ChatCohortJoin, JoinRefusalsWriteNothing) {
  const auto creator = CohortGroup::create(new_in_memory_mls_store(), "room-x", "fed-a", 16);
  const CohortKeyMaterial minted = mint_cohort_key_material("fed-b");
  const CohortCommit add = creator->add_member("fed-b", minted.key_package);

  const MlsStore occupied = new_in_memory_mls_store();
  CohortGroup::create(occupied, "room-x", "fed-b", 16);
  Bytes bad_version = *add.welcome;
  bad_version[1] = 2;
  const struct {
    const char* name;
    MlsStore store;
    std::string community;
    Bytes message;
    std::string want;
  } cases[] = {
      {"a commit", new_in_memory_mls_store(), "room-x", add.commit,
       "expected a Welcome message, got a different MLS content type"},
      {"version 2", new_in_memory_mls_store(), "room-x", bad_version, "MLS wire decode failed: "},
      {"another community's group", new_in_memory_mls_store(), "room-y", *add.welcome,
       "cohort Welcome is for MLS group [102, 101, 110"},
      {"state already there", occupied, "room-x", *add.welcome,
       "cohort group state already exists for community room-x at epoch 0; refusing to displace it with a join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> rooms_before = persisted_rooms(c.store);
    const std::string error =
        error_of([&] { CohortGroup::join(c.store, c.community, minted.material, c.message, 16); });
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_EQ(persisted_rooms(c.store), rooms_before);
  }
  // The material of another joiner holds no keys for this Welcome.
  EXPECT_NE(error_of([&] {
              CohortGroup::join(new_in_memory_mls_store(), "room-x", mint_cohort_key_material("fed-b").material,
                                *add.welcome, 16);
            }).find("MLS cohort Welcome could not be staged: "),
            std::string::npos);
}

TEST(ChatCohortJoin, PendingJoinStashFormat) {
  const PendingJoin empty{{}, "", {7, 7}};
  const Bytes encoded = encode_pending_join(empty);
  EXPECT_EQ(encoded, (Bytes{'C', 'K', 'M', '1', 0, 0, 0, 0, 0, 0, 0, 0, 7, 7}));
  EXPECT_EQ(decode_pending_join(encoded), empty);

  const auto with = [](std::string head, Bytes tail) {
    Bytes out = bytes_of(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const struct {
    const char* name;
    Bytes stash;
    std::string want;
  } cases[] = {
      {"11 bytes", with("CKM1", {0, 0, 0, 0, 0, 0, 0}), "pending join: magic"},
      {"foreign magic", with("CKM2", {0, 0, 0, 0, 0, 0, 0, 0}), "pending join: magic"},
      {"signer key past the end", with("CKM1", {0, 0, 0, 9, 1, 2, 3, 4}), "pending join: signer key"},
      {"ends after the signer key", with("CKM1", {0, 0, 0, 4, 1, 2, 3, 4}), "pending join: length"},
      {"key id past the end", with("CKM1", {0, 0, 0, 0, 0, 0, 0, 3, 'a'}), "pending join: key id"},
      {"key id not utf-8", with("CKM1", {0, 0, 0, 0, 0, 0, 0, 1, 0xFF}), "pending join: key id utf-8"},
      {"length near 2^32", with("CKM1", {0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 0}), "pending join: signer key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decode_pending_join(c.stash); }), "codec error: " + c.want);
  }
}

TEST(ChatCohortJoin, RestoreRefusalsAndRepairs) {
  const MlsStore store = new_in_memory_mls_store();
  EXPECT_EQ(CohortGroup::restore(store, "room-none", 16), nullptr);
  // Snapshots without a head pointer are not durable state.
  save_group_state(store, "room-nohead", 0, Bytes{1, 2, 3});
  EXPECT_EQ(CohortGroup::restore(store, "room-nohead", 16), nullptr);

  save_group_state(store, "room-short", kHeadPointerEpoch, Bytes(8, 0));
  EXPECT_EQ(error_of([&] { CohortGroup::restore(store, "room-short", 16); }),
            "cohort group head pointer: malformed (expected 9 bytes, got 8)");
  save_group_state(store, "room-seven", kHeadPointerEpoch, encode_head_pointer(7));
  EXPECT_EQ(error_of([&] { CohortGroup::restore(store, "room-seven", 16); }),
            "cohort group: head points at epoch 7 but no snapshot is stored for it");
  save_group_state(store, "room-empty", kHeadPointerEpoch, encode_head_pointer(0));
  save_group_state(store, "room-empty", 0, encode_snapshot(StorageMap{}));
  EXPECT_EQ(error_of([&] { CohortGroup::restore(store, "room-empty", 16); }),
            "cohort group: snapshot restored but no MLS group found for community room-empty");

  // A lost member-join map is backfilled from the ledger's creation and Add claims and written.
  const auto group = CohortGroup::create(store, "room-j", "fed-a", 16);
  group->add_member("fed-b", mint_cohort_key_material("fed-b").key_package);
  const EpochLedger ledger = group->ledger();
  store->remove(room_namespace("room-j", "member_joins"), std::vector<std::uint8_t>{'v', '1'});
  const auto restored = CohortGroup::restore(store, "room-j", 0);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->retained_epochs(), 1u);
  const auto joins = restored->member_times();
  EXPECT_EQ(joins.at("fed-a"), base::Instant::from_unix_nanos(ledger.creation->at_ms * 1'000'000));
  EXPECT_EQ(joins.at("fed-b"), base::Instant::from_unix_nanos(ledger.claims.at(0).at_ms * 1'000'000));
  EXPECT_EQ(load_member_joins(store, "room-j"), joins);
}

// Three members: the creator adds two, the others follow its Commits; a Commit for a later
// epoch waits for the one before it; a repeat is known; and two Commits on one epoch are
// settled by their claims on both sides.
TEST(ChatCohortJoin, MembersFollowRemoteCommitsAndSettleAFork) {
  using Outcome = RemoteCommitOutcome::Kind;
  const MlsStore a_store = new_in_memory_mls_store();
  const MlsStore b_store = new_in_memory_mls_store();
  const MlsStore c_store = new_in_memory_mls_store();
  const auto a = CohortGroup::create(a_store, "room-n", "fed-a", 16);
  const CohortKeyMaterial b_kp = mint_cohort_key_material("fed-b");
  const CohortKeyMaterial c_kp = mint_cohort_key_material("fed-c");
  const CohortCommit add_b = a->add_member("fed-b", b_kp.key_package);
  const auto b = CohortGroup::join(b_store, "room-n", b_kp.material, *add_b.welcome, 16);
  const CohortCommit add_c = a->add_member("fed-c", c_kp.key_package);  // built on epoch 1
  const CohortCommit turn = a->rotate();                                 // built on epoch 2
  const auto c = CohortGroup::join(c_store, "room-n", c_kp.material, *add_c.welcome, 16);

  // B sees the rotation first: it waits for the add, and both are merged when the add comes.
  const RemoteCommitOutcome held = b->apply_remote_commit(turn.commit, turn.claim);
  EXPECT_EQ(held.kind, Outcome::Deferred);
  EXPECT_EQ(held.epoch, 3u);
  EXPECT_EQ(b->held_commit_count(), 1u);
  const RemoteCommitOutcome applied = b->apply_remote_commit(add_c.commit, add_c.claim);
  EXPECT_EQ(applied.kind, Outcome::Applied);
  EXPECT_EQ(applied.epoch, 3u);
  EXPECT_EQ(b->ledger().claims.at(1), add_c.claim);
  EXPECT_EQ(b->ledger().claims.at(2), turn.claim);
  EXPECT_TRUE(b->member_times().contains("fed-c"));
  EXPECT_EQ(c->apply_remote_commit(turn.commit, turn.claim).kind, Outcome::Applied);
  EXPECT_EQ(b->derive_scope_destination(), a->derive_scope_destination());
  EXPECT_EQ(c->derive_scope_destination(), a->derive_scope_destination());
  // The add again, with its claim or without one: already applied.
  EXPECT_EQ(b->apply_remote_commit(add_c.commit, add_c.claim).kind, Outcome::AlreadyApplied);
  EXPECT_EQ(b->apply_remote_commit(add_c.commit, std::nullopt).kind, Outcome::AlreadyApplied);
  EXPECT_NE(error_of([&] { b->apply_remote_commit(*add_c.welcome, std::nullopt); }).find("not a protocol message"),
            std::string::npos);

  // A and B both commit on epoch 3. A's claim is the earlier: B rolls back to 3, applies A's
  // and re-proposes its own rotation on top; A applies that. C, which saw A's first, discards
  // B's losing Commit.
  const CohortCommit b_turn = b->rotate();
  const CohortCommit a_turn = a->rotate();
  CommitClaim earlier = a_turn.claim;
  earlier.at_ms = b_turn.claim.at_ms - 1;
  const RemoteCommitOutcome settled = b->apply_remote_commit(a_turn.commit, earlier);
  ASSERT_EQ(settled.kind, Outcome::Superseded);
  ASSERT_EQ(settled.reproposed.size(), 1u);
  EXPECT_EQ(settled.epoch, 5u);
  EXPECT_EQ(b->ledger().claims.at(3), earlier);
  EXPECT_EQ(a->apply_remote_commit(settled.reproposed[0].commit, settled.reproposed[0].claim).kind, Outcome::Applied);
  EXPECT_EQ(c->apply_remote_commit(a_turn.commit, earlier).kind, Outcome::Applied);
  const RemoteCommitOutcome lost = c->apply_remote_commit(b_turn.commit, b_turn.claim);
  EXPECT_EQ(lost.kind, Outcome::Discarded);
  EXPECT_EQ(lost.epoch, 4u);
  EXPECT_EQ(lost.kept_by, earlier);
  EXPECT_EQ(c->apply_remote_commit(settled.reproposed[0].commit, settled.reproposed[0].claim).kind, Outcome::Applied);
  EXPECT_EQ(a->derive_scope_destination(), b->derive_scope_destination());
  EXPECT_EQ(c->derive_scope_destination(), b->derive_scope_destination());
  // B's durable state is the settled line.
  EXPECT_EQ(CohortGroup::restore(b_store, "room-n", 16)->derive_scope_destination(), b->derive_scope_destination());
}

}  // namespace
}  // namespace fenra::edge::mls
