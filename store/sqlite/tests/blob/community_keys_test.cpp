// The community-key reads on a real in-memory store. The writers of these tables (minting,
// rotation, grant fan-out, retention) belong to other areas, so the rows are written with SQL
// here and read back only through the reads under test.

#include "sql/community_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {
namespace {

// Seeds key, grant, epoch pointer and blob binding rows with plain SQL and checks what the
// community-key read functions make of them. The helpers write through writer tasks and the reads
// run in reader tasks on the same backend, so a test can alternate between changing rows and
// asking again. The four tables are filled independently: a key row brings no pointer and a grant
// needs no key row, which lets the tests build partial states. Community, minter and epoch
// together identify a key, and many cases vary just one of the three.
constexpr const char* kWrapV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

class CommunityKeysTest : public ::testing::Test {
 protected:
  CommunityKeysTest() : store_(key_test::memory_store()) {}

  // Returns whatever the callback returns, by way of decltype(auto), so the same helper serves
  // lambdas that hold expectations and lambdas that hand a value back.
  template <typename F>
  decltype(auto) read(F&& fn) {
    return store_->run_reader_task(std::forward<F>(fn));
  }

  // Takes complete SQL text without bound parameters, so callers must splice any values into the
  // string themselves.
  void run(const std::string& sql) {
    store_->run_writer_task([&](Connection& db) { db.execute_batch(sql); });
  }

  // A key row of this node's own mint.
  void key(const std::string& community, const std::string& minter, std::int64_t epoch,
           const std::string& state = "enabled", std::optional<std::string> emitted = {}) {
    // Inserts the key row alone. The epoch pointer is not moved, so a test that needs a current
    // epoch calls pointer() as well.
    store_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
          "wrap_algorithm, wrapped_dek, minted_at, key_state, key_grant_emitted_at) VALUES (?1, "
          "?2, ?3, 'aes256_gcm_content_master', ?4, '2026-02-01T00:00:00+00:00', ?5, ?6)");
      s.bind_all(community, minter, epoch);
      // A destroyed key is stored with a NULL wrap. The other branch spells out the optional type
      // because a bare string and nullopt have no common type for the conditional.
      s.bind(4, state == "destroyed" ? std::nullopt
                                     : std::optional<std::string>("self-wrap-" + minter));
      s.bind(5, state).bind(6, emitted);
      s.run();
    });
  }

  void grant(const std::string& community, const std::string& minter, std::int64_t epoch,
             const std::string& member, const std::string& created_at) {
    // The wrap text is derived from the member name, so member-a gets "wrap:member-a" and a read
    // that returned another member's row would show it.
    store_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_dek_member_grants (community_key_id, minter_key_id, "
          "epoch, member_key_id, wrap_algorithm, wrapped_dek, created_at) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7)");
      s.bind_all(community, minter, epoch, member, kWrapV2, "wrap:" + member, created_at);
      s.run();
    });
  }

  void pointer(const std::string& community, const std::string& minter, std::int64_t epoch,
               std::optional<std::int64_t> retain) {
    // An empty retain value is stored as NULL, which is a different state from having no pointer
    // row at all.
    store_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
          "retain_past_epochs) VALUES (?1, ?2, ?3, ?4)");
      s.bind_all(community, minter, epoch, retain);
      s.run();
    });
  }

  void binding(const BlobHash& sha256, const std::string& community, const std::string& minter,
               std::int64_t epoch, std::optional<std::string> evicted_at = {}) {
    // Without an eviction stamp the column is NULL and the blob counts as live for its epoch.
    store_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch, evicted_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bind_blob(1, sha256);
      s.bind(2, community).bind(3, minter).bind(4, epoch).bind(5, evicted_at);
      s.run();
    });
  }

  // Sets each byte of the digest to n, so different numbers give different blobs.
  static BlobHash hash(std::uint8_t n) {
    BlobHash out{};
    out.fill(n);
    return out;
  }
  // The read that lists an epoch's blobs returns byte vectors rather than fixed digests, so
  // expected hashes are converted before comparing.
  static BlobBytes bytes(const BlobHash& h) { return BlobBytes(h.begin(), h.end()); }

  std::shared_ptr<SqliteBackend> store_;
};

// Two minters share community c1, with different pointers and different key rows, so an answer
// that ignored the minter would be wrong. The key rows of minter-a are inserted in the order 1, 0,
// 2 to make the ordering of the list visible.
TEST_F(CommunityKeysTest, PointerAndKeyReadsAnswerOnlyForTheMinterAsked) {
  pointer("c1", "minter-a", 3, 2);
  pointer("c1", "minter-b", 7, std::nullopt);
  pointer("c-pointer-only", "minter-a", 0, 0);
  key("c1", "minter-a", 1, "disabled");
  key("c1", "minter-a", 0);
  key("c1", "minter-a", 2, "destroyed");
  key("c1", "minter-b", 5);
  key("c-keys-only", "minter-a", 0);

  read([&](Connection& db) {
    // The pointer is read from its own table and not worked out from the keys: minter-a stands at
    // 3 although its highest key row is 2, and minter-b at 7 although its one key is 5.
    EXPECT_EQ(community_dek_current_epoch(db, "c1", "minter-a"), 3);
    EXPECT_EQ(community_dek_current_epoch(db, "c1", "minter-b"), 7);
    EXPECT_EQ(community_dek_current_epoch(db, "c1", "minter-c"), std::nullopt);

    // No pointer row, a NULL setting and a count are three different answers.
    EXPECT_EQ(community_dek_retain_past_epochs(db, "c1", "minter-a"), RetainPastEpochsSetting{2});
    // The setting sits inside an outer optional. A NULL column gives a present but empty setting,
    // whereas c2, which has no pointer row, gives no setting at all.
    EXPECT_EQ(community_dek_retain_past_epochs(db, "c1", "minter-b"), RetainPastEpochsSetting{});
    EXPECT_EQ(community_dek_retain_past_epochs(db, "c2", "minter-a"), std::nullopt);

    // The list is ascending by epoch and still includes the destroyed key with its state.
    EXPECT_EQ(community_dek_epochs(db, "c1", "minter-a"),
              (std::vector<CommunityDekEpoch>{{0, "enabled"}, {1, "disabled"}, {2, "destroyed"}}));
    EXPECT_EQ(community_dek_epochs(db, "c1", "minter-b"),
              (std::vector<CommunityDekEpoch>{{5, "enabled"}}));
    // Communities are gathered from both the key rows and the pointers, and c1 appears once
    // despite having two minters in both tables. The names sort bytewise, and '-' comes before
    // '1', so c1 is last.
    EXPECT_EQ(community_dek_communities(db),
              (std::vector<std::string>{"c-keys-only", "c-pointer-only", "c1"}));

    // Epoch 1 exists for minter-a alone, so the same question about minter-b finds nothing.
    EXPECT_EQ(community_dek_key_state(db, "c1", "minter-a", 1), "disabled");
    EXPECT_EQ(community_dek_key_state(db, "c1", "minter-b", 1), std::nullopt);
    EXPECT_EQ(community_dek_minted_at(db, "c1", "minter-b", 5), "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(community_dek_minted_at(db, "c1", "minter-b", 6), std::nullopt);

    // A destroyed key is a row without a wrap; an epoch never minted is no row at all.
    EXPECT_EQ(community_dek_get_self_retention(db, "c1", "minter-a", 0),
              SelfRetentionWrap{"self-wrap-minter-a"});
    EXPECT_EQ(community_dek_get_self_retention(db, "c1", "minter-a", 2), SelfRetentionWrap{});
    EXPECT_EQ(community_dek_get_self_retention(db, "c1", "minter-a", 9), std::nullopt);
  });
}

// Follows one grant set through its states: no grants, unsent grants, emitted, then grown again. A
// set is dirty when this minter has a key row for the epoch and its newest grant is later than the
// recorded emission, or when no emission was recorded.
TEST_F(CommunityKeysTest, GrantSetIsDirtyUntilItsNewestGrantIsRecordedAsEmitted) {
  key("c1", "me", 0);
  key("c2", "me", 4);
  key("c1", "other-minter", 0);
  grant("c1", "other-minter", 0, "member-x", "2026-03-01T00:00:00+00:00");
  // A foreign minter's epoch: grants but no key row of ours.
  grant("c3", "foreign", 1, "member-x", "2026-03-01T00:00:00+00:00");

  // Each call starts a new reader task, so it sees the rows written by the helper calls before it.
  const auto dirty = [&](const std::string& community, const std::string& minter,
                         std::int64_t epoch) {
    return read([&](Connection& db) {
      return community_dek_key_grant_dirty(db, community, minter, epoch);
    });
  };
  // Asks for the minter "me" alone. The grant of other-minter has never been emitted either, yet
  // it must not show up in this list.
  const auto listed = [&] {
    return read([&](Connection& db) { return community_dek_list_key_grant_dirty(db, "me"); });
  };

  // Never emitted but no grant yet: not dirty.
  EXPECT_FALSE(dirty("c1", "me", 0));
  // With no grants there is no newest timestamp, so the watermark is empty rather than some
  // earliest time.
  EXPECT_EQ(
      read([&](Connection& db) { return community_dek_key_grant_watermark(db, "c1", "me", 0); }),
      std::nullopt);

  // Two grants for the same epoch, a day apart: the watermark has to be the later one, 2026-03-02.
  grant("c1", "me", 0, "member-a", "2026-03-01T00:00:00+00:00");
  grant("c1", "me", 0, "member-b", "2026-03-02T00:00:00+00:00");
  grant("c2", "me", 4, "member-a", "2026-03-01T00:00:00+00:00");
  EXPECT_TRUE(dirty("c1", "me", 0));
  EXPECT_EQ(listed(), (std::vector<CommunityEpochRef>{{"c1", 0}, {"c2", 4}}));

  // The emitter records the watermark: clean.
  const std::optional<std::string> watermark =
      read([&](Connection& db) { return community_dek_key_grant_watermark(db, "c1", "me", 0); });
  // The value is dereferenced in the next statement, so the test has to stop here if it is empty.
  ASSERT_EQ(watermark, "2026-03-02T00:00:00+00:00");
  // Copies the watermark into the key row unchanged, so stamp and newest grant are equal, and
  // equal counts as clean. The filter leaves c2 alone, which therefore stays listed.
  run("UPDATE federation_community_dek SET key_grant_emitted_at = '" + *watermark +
      "' WHERE community_key_id = 'c1' AND minter_key_id = 'me'");
  EXPECT_FALSE(dirty("c1", "me", 0));
  EXPECT_EQ(listed(), (std::vector<CommunityEpochRef>{{"c2", 4}}));

  // A newer grant makes it dirty again.
  grant("c1", "me", 0, "member-c", "2026-03-03T00:00:00+00:00");
  // The new grant of 2026-03-03 is later than the recorded 2026-03-02, so comparing the two is
  // enough to reopen the set.
  EXPECT_TRUE(dirty("c1", "me", 0));
  EXPECT_EQ(listed(), (std::vector<CommunityEpochRef>{{"c1", 0}, {"c2", 4}}));

  // Two ways to lack a key row: c3 has a grant but no key, while epoch 99 has neither. Both read
  // as not dirty instead of failing.
  EXPECT_FALSE(dirty("c3", "foreign", 1));
  EXPECT_FALSE(dirty("c1", "me", 99));
}

TEST_F(CommunityKeysTest, MemberGrantReads) {
  grant("c1", "minter-b", 2, "member-z", "2026-03-01T00:00:00+00:00");
  grant("c1", "minter-b", 2, "member-a", "2026-03-01T00:00:00+00:00");
  grant("c1", "minter-a", 2, "member-a", "2026-03-01T00:00:00+00:00");
  grant("c1", "minter-a", 1, "member-a", "2026-03-01T00:00:00+00:00");
  grant("c1", "minter-a", 1, "member-z", "2026-03-01T00:00:00+00:00");
  grant("c2", "minter-a", 2, "member-a", "2026-03-01T00:00:00+00:00");

  read([&](Connection& db) {
    EXPECT_TRUE(community_dek_has_member_grant(db, "c1", "minter-b", 2, "member-z"));
    // minter-a granted member-z epoch 1 but not epoch 2, so the grant by minter-b for epoch 2 must
    // not answer for it.
    EXPECT_FALSE(community_dek_has_member_grant(db, "c1", "minter-a", 2, "member-z"));
    EXPECT_EQ(community_dek_member_grant_wrap(db, "c1", "minter-b", 2, "member-a"),
              (WrappedKey{kWrapV2, "wrap:member-a"}));
    EXPECT_EQ(community_dek_member_grant_wrap(db, "c1", "minter-b", 1, "member-a"), std::nullopt);
    // member-z was inserted first, so this order shows that the recipients are sorted by name.
    EXPECT_EQ(community_dek_member_grant_recipients(db, "c1", "minter-b", 2),
              (std::vector<std::string>{"member-a", "member-z"}));
    EXPECT_EQ(community_dek_member_grants_for_epoch(db, "c1", "minter-a", 1),
              (std::vector<MemberGrant>{{"member-a", {kWrapV2, "wrap:member-a"}},
                                        {"member-z", {kWrapV2, "wrap:member-z"}}}));

    // Both minters granted member-a an epoch numbered 2 in c1.
    EXPECT_EQ(community_dek_minters_granting(db, "c1", 2, "member-a"),
              (std::vector<std::string>{"minter-a", "minter-b"}));
    EXPECT_EQ(community_dek_minters_granting(db, "c1", 3, "member-a"), std::vector<std::string>{});

    // Each pair once although both listed members hold it; other communities stay out.
    EXPECT_EQ(community_dek_member_grant_epochs(db, "c1", {"member-a", "member-z", "nobody"}),
              (std::vector<MinterEpochRow>{{"minter-a", 1}, {"minter-a", 2}, {"minter-b", 2}}));
    // member-z holds epoch 2 from minter-b but only epoch 1 from minter-a, so the pair of minter-a
    // and 2 drops out.
    EXPECT_EQ(community_dek_member_grant_epochs(db, "c1", {"member-z"}),
              (std::vector<MinterEpochRow>{{"minter-a", 1}, {"minter-b", 2}}));
    // An empty member list selects nothing; it does not stand for all members.
    EXPECT_EQ(community_dek_member_grant_epochs(db, "c1", {}), std::vector<MinterEpochRow>{});
  });
}

TEST_F(CommunityKeysTest, BlobBindingsAndTheLiveCountOfAnEpoch) {
  binding(hash(1), "c1", "minter-a", 3);
  binding(hash(2), "c1", "minter-a", 3, "2026-04-01T00:00:00+00:00");
  binding(hash(3), "c1", "minter-a", 3);
  binding(hash(4), "c1", "minter-b", 3);

  read([&](Connection& db) {
    // Eviction does not remove the binding: the evicted blob still names its key, and the stamp
    // shows up only in the fuller binding read below.
    EXPECT_EQ(community_dek_blob_epoch(db, hash(2)), (CommunityBlobKey{"c1", "minter-a", 3}));
    EXPECT_EQ(community_dek_blob_epoch(db, hash(9)), std::nullopt);
    EXPECT_EQ(community_dek_blob_binding(db, hash(1)),
              (CommunityBlobBindingRow{{"c1", "minter-a", 3}, std::nullopt}));
    EXPECT_EQ(community_dek_blob_binding(db, hash(2)),
              (CommunityBlobBindingRow{{"c1", "minter-a", 3}, "2026-04-01T00:00:00+00:00"}));

    // minter-a has three bindings at epoch 3 and one is evicted, which leaves 2. The fourth blob
    // has the same epoch number but belongs to minter-b.
    EXPECT_EQ(community_dek_epoch_object_count(db, "c1", "minter-a", 3), 2);
    EXPECT_EQ(community_dek_epoch_object_count(db, "c1", "minter-a", 4), 0);
    std::vector<BlobBytes> live = community_dek_retain_past_epochs_blobs(db, "c1", "minter-a", 3);
    // The result is sorted before comparing, so the test does not depend on the order in which the
    // read returns the blobs.
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, (std::vector<BlobBytes>{bytes(hash(1)), bytes(hash(3))}));
  });
}

TEST_F(CommunityKeysTest, ColumnOfTheWrongStorageClassFailsTheRead) {
  // evicted_at has text affinity but no type constraint: a blob there stays a blob.
  binding(hash(1), "c1", "minter-a", 0);
  run("UPDATE federation_community_blob_epoch SET evicted_at = X'3137'");
  // The wrong storage class has to surface as an error through the reader task, and not be passed
  // off as a missing stamp or as text.
  EXPECT_THROW(read([&](Connection& db) { return community_dek_blob_binding(db, hash(1)); }),
               RowError);
}

}  // namespace
}  // namespace fenra::store::sqlite
