// Community DEK epochs, key states, member grants, blob bindings and the member-grant unwrap on
// a real store. Rows whose writers belong to other areas (this node's minted key rows, blob
// bindings, the retention sweep's eviction stamp) are written with SQL; everything else goes
// through the operations and is read back through them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "fenra/federation/blob/adopted_binding.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/community_dek/grant_open.hpp"
#include "fenra/federation/community_dek/key_states.hpp"

namespace fenra::store::sqlite {

using federation::blob::AdoptProvenance;
using federation::blob::resolve_adopted_binding;
using federation::community_dek::Dek;
using federation::community_dek::open_community_dek_grant;
using federation::community_dek::transition_community_dek_key_state;
using federation::at_rest::AtRestCryptoError;
using federation::at_rest::kKeyGrantWrapV2Algorithm;
using federation::at_rest::unwrap_key_grant_v2;
using federation::at_rest::wrap_key_grant_v2;
using federation::at_rest::wrap_dek_for_persist;
namespace {

using blob_test::refusal_of;

// Takes community keys through their life on a real store: epoch pointers, key states, member
// grants, blob bindings, and finally opening a DEK from a stored wrap. An epoch counts as current
// when the pointer of its minter names it, so tests write a key row and then bump the pointer to
// make that epoch current or past. Key states, live bindings and grants constrain each other,
// which the destroy tests follow step by step. The constant is 2^63, the first unsigned value that
// does not fit a signed 64-bit column.
constexpr std::uint64_t kBeyondSigned = std::uint64_t{1} << 63;

// Repeats one byte through the whole key, so keys with different fills differ everywhere and a
// mixed-up DEK is easy to spot.
std::array<std::uint8_t, 32> dek_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> dek{};
  dek.fill(fill);
  return dek;
}

// Copies an opened key into a plain array so that it can be compared with the output of dek_of.
std::array<std::uint8_t, 32> bytes_of(const Dek& dek) {
  std::array<std::uint8_t, 32> out{};
  std::copy(dek.bytes().begin(), dek.bytes().end(), out.begin());
  return out;
}

class SqliteDekTest : public ::testing::Test {
 protected:
  blob_test::Store store_;
  SqliteBlobStorage& blobs() { return store_.storage(); }

  // This node's key row of a minted epoch, as the community-key layer's self-retention insert
  // writes it; a destroyed row carries no wrap.
  void key_row(const std::string& community, const std::string& minter, std::int64_t epoch,
               std::optional<std::string> wrap, const std::string& state = "enabled",
               const std::string& minted_at = "2025-01-02 03:04:05.678") {
    // Writes the key row without touching the epoch pointer. Tests call community_dek_bump_epoch
    // separately to decide whether this epoch is current or past.
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
          "wrap_algorithm, wrapped_dek, minted_at, key_state) VALUES (?1, ?2, ?3, "
          "'aes256_gcm_content_master', ?4, ?5, ?6)");
      s.bind_all(community, minter, epoch);
      s.bind(4, wrap).bind(5, minted_at).bind(6, state);
      s.run();
    });
  }

  void bind_blob(const federation::BlobHash& sha, const std::string& community, const std::string& minter,
                 std::int64_t epoch, std::optional<std::string> evicted_at = std::nullopt) {
    // Without an eviction stamp the binding is live, and a live binding blocks destruction of the
    // epoch it names.
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch, evicted_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bind_blob(1, sha).bind(2, community).bind(3, minter).bind(4, epoch).bind(5, evicted_at);
      s.run();
    });
  }

  // Wraps the DEK for the content-KEM identity of this same store, so the store can open the grant
  // again later. The member name is just the label the row is filed under and plays no part in the
  // wrapping.
  std::string put_grant(const std::string& community, const std::string& minter, std::int64_t epoch,
                        const std::string& member, const std::array<std::uint8_t, 32>& dek) {
    const federation::ContentKemPublicKeys identity = blobs().load_or_init_content_kem_identity();
    const std::string wrap = wrap_key_grant_v2(identity.content_x25519_pubkey_b64,
                                               identity.content_ml_kem_768_pubkey_b64, dek);
    // A second grant for the same coordinates would return false, so this also catches a test that
    // sets up the same grant twice.
    EXPECT_TRUE(blobs().community_dek_put_member_grant(community, minter, epoch, member,
                                                       kKeyGrantWrapV2Algorithm, wrap));
    return wrap;
  }
};

federation::BlobHash digest(std::uint8_t fill) {
  federation::BlobHash sha{};
  sha.fill(fill);
  return sha;
}

// ---- Epoch pointer ----

TEST_F(SqliteDekTest, UntouchedCommunityHasNoEpochAndIsNotListed) {
  // This call reports a missing pointer as epoch 0, so 0 alone does not tell whether a pointer
  // exists. The community list does: it is empty here, but names a community whose pointer stands
  // at 0.
  EXPECT_EQ(blobs().community_dek_current_epoch("c1", "me"), 0u);
  EXPECT_TRUE(blobs().community_dek_epochs("c1", "me").empty());
  EXPECT_EQ(blobs().community_dek_minted_at("c1", "me", 1), std::nullopt);
  EXPECT_TRUE(blobs().community_dek_communities().empty());
}

TEST_F(SqliteDekTest, BumpAdvancesByOnePerMinterAndRestampsRotation) {
  // Starting with the stamp 'old' lets the test detect a new rotation time without knowing the
  // clock. The pointer starts at 0, so the first bump gives 1.
  store_.exec(
      "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
      "rotated_at) VALUES ('c1', 'me', 0, 'old')");
  EXPECT_EQ(blobs().community_dek_bump_epoch("c1", "me"), 1u);
  // The query has no filter, so it has to run while the table holds this one row, before the other
  // minter gets its own.
  EXPECT_NE(store_.text("SELECT rotated_at FROM federation_community_dek_epoch"), "old");
  EXPECT_EQ(blobs().community_dek_bump_epoch("c1", "me"), 2u);
  // The other minter counts from its own missing pointer to 1, although "me" already stands at 2
  // in the same community.
  EXPECT_EQ(blobs().community_dek_bump_epoch("c1", "other"), 1u);
  EXPECT_EQ(blobs().community_dek_current_epoch("c1", "me"), 2u);
  EXPECT_EQ(blobs().community_dek_communities(), std::vector<std::string>{"c1"});
}

TEST_F(SqliteDekTest, RetentionPolicyCreatesPointerAtZeroAndSurvivesBumps) {
  // There is no pointer row for c2 yet, so setting the policy has to create one. It starts at
  // epoch 0 and is enough to get the community listed.
  blobs().community_dek_set_retain_past_epochs("c2", "me", 3);
  EXPECT_EQ(blobs().community_dek_current_epoch("c2", "me"), 0u);
  EXPECT_EQ(blobs().community_dek_communities(), std::vector<std::string>{"c2"});
  EXPECT_EQ(blobs().community_dek_bump_epoch("c2", "me"), 1u);
  // The bump updated the existing row and kept the policy of 3.
  EXPECT_EQ(store_.count("SELECT retain_past_epochs FROM federation_community_dek_epoch"), 3);

  // Taken after the bump, so a policy write that restamped the rotation would no longer match it.
  const auto rotated = store_.text("SELECT rotated_at FROM federation_community_dek_epoch");
  struct Case {
    std::optional<std::uint64_t> policy;
    std::optional<std::string> stored;
  };
  // A policy of 2^63 does not fit the column and is stored as NULL, just like no policy. One less,
  // 9223372036854775807, is the largest number kept as it is, and 0 is stored as a real 0.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{kBeyondSigned, std::nullopt},
                        Case{0, "0"}, Case{kBeyondSigned - 1, "9223372036854775807"}}) {
    blobs().community_dek_set_retain_past_epochs("c2", "me", c.policy);
    // Casting to text leaves NULL as NULL, so the test can tell "no policy" from "0" and compare
    // the largest value digit by digit.
    EXPECT_EQ(store_.text("SELECT CAST(retain_past_epochs AS TEXT) FROM "
                          "federation_community_dek_epoch"),
              c.stored);
    // The policy write leaves the epoch and its rotation stamp alone.
    EXPECT_EQ(blobs().community_dek_current_epoch("c2", "me"), 1u);
    EXPECT_EQ(store_.text("SELECT rotated_at FROM federation_community_dek_epoch"), rotated);
  }
}

TEST_F(SqliteDekTest, MintedAtReadsRfc3339AndSqliteFormsAsUtc) {
  struct Case {
    std::string stored;
    std::string expected;
  };
  // The form with a space and no zone is taken as UTC. An explicit offset is converted:
  // 03:04:05.678 at +02:00 becomes 01:04:05.678Z. Fractions are printed only where the stored text
  // had them.
  const std::vector<Case> cases = {
      {"2025-01-02 03:04:05.678", "2025-01-02T03:04:05.678Z"},
      {"2025-01-02T03:04:05.678+02:00", "2025-01-02T01:04:05.678Z"},
      {"2025-01-02 03:04:05", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
  };
  // Each case gets its own epoch so that the key rows do not collide.
  std::int64_t epoch = 1;
  for (const Case& c : cases) {
    key_row("c1", "me", epoch, "wrap", "enabled", c.stored);
    const std::optional<base::Instant> read =
        blobs().community_dek_minted_at("c1", "me", static_cast<std::uint64_t>(epoch));
    // The instant is dereferenced below, so an empty result must end the test here.
    ASSERT_TRUE(read) << c.stored;
    EXPECT_EQ(base::format_rfc3339(*read), c.expected) << c.stored;
    ++epoch;
  }
  // A row whose text cannot be parsed must be an error, since an empty answer would look the same
  // as an epoch that was never minted.
  key_row("c1", "me", epoch, "wrap", "enabled", "yesterday");
  const federation::BlobError error = refusal_of(
      [&] { blobs().community_dek_minted_at("c1", "me", static_cast<std::uint64_t>(epoch)); });
  EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
  EXPECT_STREQ(error.what(),
               "backend: community_dek_minted_at: \"yesterday\" is neither RFC 3339 nor a SQLite "
               "instant");
  // No row can hold an epoch of 2^63, so the answer is "not found" and not a conversion error.
  EXPECT_EQ(blobs().community_dek_minted_at("c1", "me", kBeyondSigned), std::nullopt);
}

TEST_F(SqliteDekTest, EpochsListEveryKeyRowAscendingWithItsState) {
  // Rows go in as 3, 1, 2 to show that the list is sorted by epoch. The row of peer must stay out
  // of the list for "me".
  key_row("c1", "me", 3, std::nullopt, "destroyed");
  key_row("c1", "me", 1, "w1", "disabled");
  key_row("c1", "me", 2, "w2");
  key_row("c1", "peer", 9, "w9");
  using State = federation::CommunityDekKeyState;
  const std::vector<std::pair<std::uint64_t, State>> expected = {
      {1, State::Disabled}, {2, State::Enabled}, {3, State::Destroyed}};
  EXPECT_EQ(blobs().community_dek_epochs("c1", "me"), expected);
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 3), State::Destroyed);
  // An epoch without a row has no state, and neither has an epoch too large for the column. Both
  // come back empty without an error.
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 4), std::nullopt);
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", kBeyondSigned), std::nullopt);
}

// ---- Key states ----

TEST_F(SqliteDekTest, CurrentEpochCanBeEnabledButNotDisabledOrDestroyed) {
  key_row("c1", "me", 1, "w1");
  // One bump moves the pointer from nothing to 1, which makes the epoch of this key row the
  // current one.
  blobs().community_dek_bump_epoch("c1", "me");
  // Both targets would leave the pointer naming a key that is not enabled, so each is refused and
  // the message asks for a rotation first.
  for (federation::CommunityDekKeyState target :
       {federation::CommunityDekKeyState::Disabled, federation::CommunityDekKeyState::Destroyed}) {
    const federation::BlobError error =
        refusal_of([&] { blobs().community_dek_set_key_state("c1", "me", 1, target); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: refusing to move community \"c1\" epoch 1 to " +
                  std::string(target == federation::CommunityDekKeyState::Disabled ? "Disabled" : "Destroyed") +
                  ": it is the CURRENT epoch \u2014 rotate first (BLOB_ENCRYPTION_AT_REST.md "
                  "\u00a711.4)");
  }
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 1), federation::CommunityDekKeyState::Enabled);
  // Enabling a current epoch that is already enabled is accepted, and the wrap is left as it was.
  blobs().community_dek_set_key_state("c1", "me", 1, federation::CommunityDekKeyState::Enabled);
  EXPECT_EQ(store_.text("SELECT wrapped_dek FROM federation_community_dek"), "w1");
}

TEST_F(SqliteDekTest, PastEpochMovesBetweenEnabledAndDisabled) {
  key_row("c1", "me", 1, "w1");
  // Two bumps put the pointer at 2, so epoch 1 is past and may change state.
  blobs().community_dek_bump_epoch("c1", "me");
  blobs().community_dek_bump_epoch("c1", "me");
  using State = federation::CommunityDekKeyState;
  // Each target comes twice in a row, so the loop covers both directions and also the repeat of a
  // state the key already has.
  for (State target : {State::Disabled, State::Disabled, State::Enabled, State::Enabled}) {
    blobs().community_dek_set_key_state("c1", "me", 1, target);
    EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 1), target);
  }
}

TEST_F(SqliteDekTest, DestroyWaitsForEveryLiveBindingThenClearsWrapAndGrants) {
  key_row("c1", "me", 1, "w1", "disabled");
  // The pointer has to move on to 2, otherwise the refusal for the current epoch would come before
  // the count of bindings.
  blobs().community_dek_bump_epoch("c1", "me");
  blobs().community_dek_bump_epoch("c1", "me");
  // One live and one evicted blob: the refusal below must speak of 1 object, not 2.
  bind_blob(digest(1), "c1", "me", 1);
  bind_blob(digest(2), "c1", "me", 1, "2025-01-01T00:00:00+00:00");
  // Gives the epoch a grant as well, so the test can see that a refused destroy keeps it and a
  // completed one removes it.
  put_grant("c1", "me", 1, "member-a", dek_of(5));

  const federation::BlobError refused = refusal_of(
      [&] { blobs().community_dek_set_key_state("c1", "me", 1, federation::CommunityDekKeyState::Destroyed); });
  EXPECT_STREQ(refused.what(),
               "invalid argument: refusing to destroy community \"c1\" epoch 1: 1 object(s) on "
               "this node are still sealed under it. Destroying the DEK would ORPHAN them, not "
               "erase them \u2014 re-seal or evict first (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  // Refused: wrap, state and grants as they were.
  EXPECT_EQ(blobs().community_dek_get_self_retention("c1", "me", 1), "w1");
  EXPECT_TRUE(blobs().community_dek_has_member_grant("c1", "me", 1, "member-a"));

  store_.exec(
      "UPDATE federation_community_blob_epoch SET evicted_at = '2025-02-01T00:00:00+00:00'");
  // With all bindings stamped as evicted the live count is 0, and the same request now goes
  // through.
  blobs().community_dek_set_key_state("c1", "me", 1, federation::CommunityDekKeyState::Destroyed);
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 1), federation::CommunityDekKeyState::Destroyed);
  // The state can still be read while the wrap is gone, so destroying keeps the key row and clears
  // the material in it.
  EXPECT_EQ(blobs().community_dek_get_self_retention("c1", "me", 1), std::nullopt);
  EXPECT_FALSE(blobs().community_dek_has_member_grant("c1", "me", 1, "member-a"));
  // The binding rows outlive the key, so a blob can still be traced to the epoch it was sealed
  // under.
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_community_blob_epoch"), 2);

  // Destroyed is final. Going back to enabled would give a key row that has no wrap to open.
  const federation::BlobError again = refusal_of(
      [&] { blobs().community_dek_set_key_state("c1", "me", 1, federation::CommunityDekKeyState::Enabled); });
  EXPECT_STREQ(again.what(),
               "invalid argument: community \"c1\" epoch 1 is destroyed; the key material is gone "
               "and no state transition brings it back");
}

TEST_F(SqliteDekTest, TransitionOfAnEpochWithoutRowIsRefused) {
  const federation::BlobError error = refusal_of([&] {
    // The quote in the community name shows that names are escaped in the message: c"1 is printed
    // as "c\"1".
    blobs().community_dek_set_key_state("c\"1", "me", 7, federation::CommunityDekKeyState::Disabled);
  });
  EXPECT_STREQ(error.what(),
               "invalid argument: no community DEK at (\"c\\\"1\", minter \"me\", epoch 7)");
}

TEST_F(SqliteDekTest, DoorRefusesWithItsOwnTextsBeforeTheTransition) {
  key_row("c1", "me", 1, "w1");
  key_row("c1", "me", 2, std::nullopt, "destroyed");
  key_row("c1", "me", 3, "w3");
  // Creates the pointer at 0 with no retention policy, so the three bumps below make epoch 3
  // current.
  blobs().community_dek_set_retain_past_epochs("c1", "me", std::nullopt);
  for (int i = 0; i < 3; ++i) blobs().community_dek_bump_epoch("c1", "me");
  // Two live blobs under epoch 1, so the refusal to destroy has to report a count of 2.
  bind_blob(digest(1), "c1", "me", 1);
  bind_blob(digest(2), "c1", "me", 1);

  using State = federation::CommunityDekKeyState;
  // One request to the door and the text expected from it. The setup gives one epoch for each
  // obstacle: 7 is missing, 2 is destroyed, 3 is current and 1 still has blobs sealed under it.
  struct Case {
    std::uint64_t epoch;
    State target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {7, State::Disabled, "community \"c1\" has no DEK at epoch 7 (minter \"me\")"},
      {2, State::Enabled,
       "community \"c1\" epoch 2 is destroyed; the key material is gone and no state transition "
       "brings it back"},
      {3, State::Disabled,
       "refusing to move community \"c1\" epoch 3 to Disabled: it is the CURRENT epoch. The "
       "pointer would keep naming it and every later write would fail \u2014 rotate first "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a711.4)"},
      {1, State::Destroyed,
       "refusing to destroy community \"c1\" epoch 1: 2 object(s) are still sealed under it. "
       "Destroying the DEK would ORPHAN them, not erase them \u2014 re-seal them under a live "
       "epoch or evict them from every holder first (BLOB_ENCRYPTION_AT_REST.md \u00a710.5)"},
      // A destroyed epoch asked to be destroyed again passes the door; the store refuses it.
      {2, State::Destroyed,
       "community \"c1\" epoch 2 is destroyed; the key material is gone and no state transition "
       "brings it back"},
  };
  for (const Case& c : cases) {
    // The requests go through transition_community_dek_key_state, which words its refusals
    // differently from the store's own checks tested above.
    const federation::BlobError error = refusal_of(
        [&] { transition_community_dek_key_state(blobs(), "c1", "me", c.epoch, c.target); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    // detail() is the message without the "invalid argument: " prefix that what() puts in front of
    // it.
    EXPECT_EQ(error.detail(), c.text);
  }
  // The refused destroy must have left epoch 1 as it was.
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 1), State::Enabled);

  // Disabling works even with two blobs still sealed under the epoch: live bindings stand in the
  // way of destroying a key, not of disabling it.
  transition_community_dek_key_state(blobs(), "c1", "me", 1, State::Disabled);
  EXPECT_EQ(blobs().community_dek_key_state("c1", "me", 1), State::Disabled);
}

// ---- Member grants ----

TEST_F(SqliteDekTest, MemberGrantFirstWrapWinsAndListsAreOrdered) {
  // The first wrap for a member returns true. The second returns false and is dropped without an
  // error, so a repeated grant cannot replace the wrap already stored.
  EXPECT_TRUE(blobs().community_dek_put_member_grant("c1", "peer", 2, "m-b",
                                                     kKeyGrantWrapV2Algorithm, "{\"first\":1}"));
  EXPECT_FALSE(blobs().community_dek_put_member_grant("c1", "peer", 2, "m-b",
                                                      kKeyGrantWrapV2Algorithm, "{\"second\":1}"));
  blobs().community_dek_put_member_grant("c1", "peer", 2, "m-a", kKeyGrantWrapV2Algorithm, "{}");
  blobs().community_dek_put_member_grant("c1", "me", 1, "m-a", kKeyGrantWrapV2Algorithm, "{}");
  blobs().community_dek_put_member_grant("c2", "me", 1, "m-a", kKeyGrantWrapV2Algorithm, "{}");

  // Reads the first wrap back, which proves that the second call changed nothing and did not
  // merely return false.
  EXPECT_EQ(blobs().community_dek_member_grant_wrap("c1", "peer", 2, "m-b"),
            (federation::WrappedDek{std::string(kKeyGrantWrapV2Algorithm), "{\"first\":1}"}));
  EXPECT_EQ(blobs().community_dek_member_grant_wrap("c1", "peer", 3, "m-b"), std::nullopt);
  // m-b was granted before m-a, so this order comes from sorting.
  EXPECT_EQ(blobs().community_dek_member_grant_recipients("c1", "peer", 2),
            (std::vector<std::string>{"m-a", "m-b"}));
  // The unknown member adds nothing, and the grant in c2 stays out. Pairs are ordered by minter
  // first, so "me" with epoch 1 comes before "peer" with epoch 2.
  EXPECT_EQ(blobs().community_dek_member_grant_epochs("c1", {"m-a", "nobody"}),
            (std::vector<federation::MinterEpoch>{{"me", 1}, {"peer", 2}}));
  // An empty member list yields no epochs, not those of all members.
  EXPECT_TRUE(blobs().community_dek_member_grant_epochs("c1", {}).empty());
  EXPECT_EQ(blobs().community_dek_minters_granting("c1", 2, "m-a"),
            std::vector<std::string>{"peer"});

  // Only the v2 hybrid wrap is ever stored.
  const federation::BlobError weaker = refusal_of(
      [&] { blobs().community_dek_put_member_grant("c1", "peer", 2, "m-c", "x25519_only", "{}"); });
  // The member m-c is new, so this is not the duplicate case. The refusal comes back as a Backend
  // error, and only its prefix is compared because the text after it belongs to the layer below.
  EXPECT_EQ(weaker.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(std::string(weaker.what()).rfind("backend: community_dek_put_member_grant: ", 0), 0u);
}

// ---- Blob bindings ----

TEST_F(SqliteDekTest, BindingsReportEvictionAndCountOnlyLiveBlobs) {
  bind_blob(digest(1), "c1", "me", 1);
  // The stamp carries an offset and a half second on purpose: 05:04:05.5 at +02:00 has to be read
  // back as 03:04:05.500Z.
  bind_blob(digest(2), "c1", "me", 1, "2025-01-02T05:04:05.5+02:00");
  bind_blob(digest(3), "c1", "peer", 1);
  bind_blob(digest(4), "c1", "me", 2);

  EXPECT_EQ(blobs().community_dek_blob_epoch(digest(9)), std::nullopt);
  EXPECT_EQ(blobs().community_dek_blob_binding(digest(9)), std::nullopt);
  // An evicted blob still reports the key it was sealed under.
  EXPECT_EQ(blobs().community_dek_blob_epoch(digest(2)), (federation::BlobEpochBinding{"c1", "me", 1}));
  const std::optional<federation::CommunityBlobBinding> evicted = blobs().community_dek_blob_binding(digest(2));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->binding, (federation::BlobEpochBinding{"c1", "me", 1}));
  EXPECT_EQ(evicted->evicted_at, "2025-01-02T03:04:05.500Z");
  EXPECT_EQ(blobs().community_dek_blob_binding(digest(1))->evicted_at, std::nullopt);
  // Of the four bindings only the first counts: the second is evicted, the third belongs to
  // another minter and the fourth to epoch 2.
  EXPECT_EQ(blobs().community_dek_epoch_object_count("c1", "me", 1), 1u);
  EXPECT_EQ(blobs().community_dek_epoch_object_count("c1", "me", kBeyondSigned), 0u);

  store_.exec(
      "UPDATE federation_community_blob_epoch SET evicted_at = '2025-01-02 03:04:05.678' WHERE "
      "epoch = 2");
  // The form with a space is accepted for minted_at but refused here, since an eviction stamp must
  // be RFC 3339. Only the start of the message is compared, as the parser's own reason follows it.
  const federation::BlobError error = refusal_of([&] { blobs().community_dek_blob_binding(digest(4)); });
  EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(std::string(error.what())
                .rfind("backend: community_dek_blob_binding: evicted_at \"2025-01-02 "
                       "03:04:05.678\" is not RFC 3339: ",
                       0),
            0u);
}

TEST_F(SqliteDekTest, MinterOfBlobComesFromItsBindingElseTheEarliestContentGrant) {
  // The binding is already evicted and still names the minter, so eviction does not end this
  // lookup.
  bind_blob(digest(1), "c1", "peer-minter", 4, "2025-01-01T00:00:00Z");
  EXPECT_EQ(blobs().minter_of_blob(digest(1)), "peer-minter");
  // With neither a binding nor a grant set there is nothing to derive a minter from.
  EXPECT_EQ(blobs().minter_of_blob(digest(2)), std::nullopt);

  // A self blob names its sealer only through the content-axis key-grant sets naming it.
  const auto grant_set = [&](const std::string& id, const std::string& attester,
                             const std::string& type, const std::string& asserted_at) {
    // The attester's key record is seeded before the attestation row that refers to it.
    key_test::seed(store_.backend(), key_test::key_record(attester));
    store_.backend().run_writer_task([&](Connection& db) {
      // Parameters are reused to keep the row short: ?2 is the attesting, the attested and the
      // scrub key, and ?4 fills all three timestamps.
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, x'00', 'sig', ?2, ?4, "
          "'h', ?4)");
      s.bind_all(id, attester, type, asserted_at);
      // The envelope names the blob by its digest in hex, and this is the one link between the
      // grant set and the blob.
      s.bind(5,
             "{\"kind\":\"key_grant\",\"at_rest_sha256\":\"" + base::hex_encode(digest(2)) + "\"}");
      s.run();
    });
  };
  // The late set is inserted first, and the set on the other axis has the earliest date of all,
  // January. The expected answer is the February set, so neither insertion order nor the wrong
  // axis may decide.
  grant_set("a-late", "late-sealer", "key_grant:content:v1", "2026-03-01T00:00:00+00:00");
  grant_set("a-other-axis", "epoch-sealer", "key_grant:epoch:v1", "2026-01-01T00:00:00+00:00");
  grant_set("a-early", "early-sealer", "key_grant:content:v1", "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(blobs().minter_of_blob(digest(2)), "early-sealer");
}

TEST_F(SqliteDekTest, AdoptedBindingIsRecordedAsDeclaredWithTheMinterDerivedFromGrants) {
  // This node ("me") holds grants of c1 epoch 2 from two minters and of epoch 3 from one.
  for (const char* minter : {"minter-a", "minter-b"}) {
    blobs().community_dek_put_member_grant("c1", minter, 2, "me", kKeyGrantWrapV2Algorithm, "{}");
  }
  // Epoch 3 has exactly one granting minter, which is the case where the minter can be derived
  // from the grants.
  blobs().community_dek_put_member_grant("c1", "minter-a", 3, "me", kKeyGrantWrapV2Algorithm, "{}");
  // The author is "author" and the community "c1" in each provenance, so the cases vary scope,
  // tier, epoch and the declared minter.
  const auto provenance = [](std::string scope, federation::CryptoTier tier, std::optional<std::uint64_t> epoch,
                             std::optional<std::string> minter = std::nullopt) {
    return AdoptProvenance{"author", std::move(scope), "c1", epoch, tier, std::move(minter)};
  };
  using Tier = federation::CryptoTier;
  struct Case {
    AdoptProvenance provenance;
    std::optional<federation::BlobEpochBinding> binding;
  };
  // Without a declared minter, two granting minters (epoch 2) or none (epoch 4) leave the author,
  // and a single one (epoch 3) is taken. A declared minter wins and is kept exactly, spaces
  // included. The last tier has no epoch, so no binding results.
  const std::vector<Case> recorded = {
      {provenance("community", Tier::CommunityDek, 2), federation::BlobEpochBinding{"c1", "author", 2}},
      {provenance("community", Tier::CommunityDek, 3), federation::BlobEpochBinding{"c1", "minter-a", 3}},
      {provenance("family", Tier::CommunityDek, 4), federation::BlobEpochBinding{"c1", "author", 4}},
      {provenance("community", Tier::CommunityDek, 2, " k "), federation::BlobEpochBinding{"c1", " k ", 2}},
      {provenance("family", Tier::InvisibleEncrypted, std::nullopt), std::nullopt},
  };
  for (const Case& c : recorded) {
    EXPECT_EQ(resolve_adopted_binding(blobs(), "me", c.provenance), c.binding);
  }

  struct Refusal {
    AdoptProvenance provenance;
    std::string text;
  };
  // Each provenance breaks one rule: plaintext, a missing epoch, a minter made of blanks, and two
  // pairs of scope and tier that do not go together. The blank minter counts as empty, while " k "
  // above was accepted untouched.
  const std::vector<Refusal> refused = {
      {provenance("federation", Tier::Plaintext, std::nullopt),
       "adopt: provenance at \"federation\" declares plaintext; plaintext is put_blob's door "
       "(BLOB_REPLICATION.md \u00a76.1)"},
      {provenance("community", Tier::CommunityDek, std::nullopt),
       "adopt: a community_dek provenance must name its community and epoch \u2014 the binding "
       "is the author's fact and is recorded as declared (\u00a73)"},
      {provenance("community", Tier::CommunityDek, 2, "   "),
       "minter_key_id: named but empty \u2014 an epoch belongs to its minter "
       "(RUZ/EPOCH_MINTER.md \u00a72); pass None to have it derived"},
      {provenance("community", Tier::InvisibleEncrypted, std::nullopt),
       " row cannot be recorded at tier InvisibleEncrypted (BLOB_ENCRYPTION_AT_REST.md "
       "\u00a711.1)"},
      {provenance("federation", Tier::CommunityDek, 2),
       " row cannot be recorded at tier CommunityDek (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)"},
  };
  for (const Refusal& c : refused) {
    const federation::BlobError error =
        refusal_of([&] { resolve_adopted_binding(blobs(), "me", c.provenance); });
    // All these refusals are InvalidArgument, including those raised by the storage floor.
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    // A storage-floor refusal is matched from the scope on (the floor's own text).
    if (c.text.starts_with(" row cannot")) {
      EXPECT_TRUE(error.detail().starts_with("storage floor: a ")) << error.detail();
      EXPECT_TRUE(error.detail().ends_with(c.text)) << error.detail();
    } else {
      EXPECT_EQ(error.detail(), c.text);
    }
  }
}

TEST_F(SqliteDekTest, AdoptedBindingPrefersTheGrantingMinterThatSpeaksForTheAuthor) {
  // Two room member nodes each mint their own key for epoch 0 and grant it to "me"; the body
  // was sealed by the author's node, "node-a", whose key stands for the author's user key.
  adopt_test::ScriptedAudience audience;
  // author and node-a map to the same user, which is how a minter is recognised as speaking for
  // the author. node-b and steward belong to other users.
  audience.principals["author"] = {"user-a"};
  audience.principals["node-a"] = {"user-a"};
  audience.principals["node-b"] = {"user-b"};
  audience.principals["steward"] = {"user-s"};
  const auto grant = [&](const char* minter, std::uint64_t epoch) {
    blobs().community_dek_put_member_grant("c1", minter, epoch, "me", kKeyGrantWrapV2Algorithm,
                                           "{}");
  };
  grant("node-a", 0);  // both nodes granted epoch 0
  grant("node-b", 0);
  grant("node-b", 1);  // only this node's own key granted epoch 1
  grant("steward", 2);  // a single minter that is not the author's node
  grant("node-a", 3);  // the author's node and a steward, neither alone
  grant("steward", 3);
  grant("node-b", 3);
  // The audience is a pointer, so a case can leave it null and show what is decided from the
  // grants alone.
  struct Case {
    std::uint64_t epoch;
    const federation::audience::AudienceResolver* audience;
    std::string minter;
  };
  const std::vector<Case> cases = {
      {0, &audience, "node-a"},   // two minters: the author's node, not the author
      {0, nullptr, "author"},     // no audience: two minters leave the author
      {1, &audience, "node-b"},   // one minter, none speaking for the author: the single one
      {2, &audience, "steward"},  // a steward's epoch stays the steward's
      {3, &audience, "node-a"},   // three minters, one speaking for the author
      {4, &audience, "author"},   // no grant at all: the author, repaired on admission
  };
  for (const Case& c : cases) {
    const AdoptProvenance provenance{"author", "community", "c1", c.epoch,
                                     federation::CryptoTier::CommunityDek, std::nullopt};
    // The epoch is recorded as declared in all cases; the audience and the grants influence
    // nothing but the minter.
    EXPECT_EQ(resolve_adopted_binding(blobs(), "me", provenance, c.audience),
              (federation::BlobEpochBinding{"c1", c.minter, c.epoch}))
        << "epoch " << c.epoch << (c.audience ? "" : " without audience");
  }
}

// ---- The v2 wrap ----

struct Recipient {
  // The member initialisers generate new key pairs, so each Recipient object is a different device
  // with its own keys.
  crypto::X25519KeyPair x25519 = crypto::x25519_generate();
  crypto::MlKem768KeyPair ml_kem = crypto::mlkem768_generate();

  std::string x25519_b64() const { return base::base64_encode(x25519.public_key); }
  std::string ml_kem_b64() const { return base::base64_encode(ml_kem.encapsulation_key); }
  // Gathers what unwrapping needs. The ML-KEM public key goes along with the two private parts
  // because it enters the key derivation as salt.
  federation::ContentKemPrivateHalves halves() const {
    federation::ContentKemPrivateHalves out;
    std::copy(x25519.private_key.bytes().begin(), x25519.private_key.bytes().end(),
              out.x25519_private.begin());
    // The private ML-KEM part is handed over as the seed, not as an expanded decapsulation key.
    out.ml_kem_768_private.assign(ml_kem.decapsulation_key_seed.bytes().begin(),
                                  ml_kem.decapsulation_key_seed.bytes().end());
    out.ml_kem_768_public.assign(ml_kem.encapsulation_key.begin(), ml_kem.encapsulation_key.end());
    return out;
  }
};

TEST(SqliteKeyGrantWrapV2, EachWrapIsFreshAndOpensOnlyForItsRecipient) {
  const Recipient alice;
  const Recipient bob;
  const auto dek = dek_of(0x5a);
  const std::string first = wrap_key_grant_v2(alice.x25519_b64(), alice.ml_kem_b64(), dek);
  const std::string second = wrap_key_grant_v2(alice.x25519_b64(), alice.ml_kem_b64(), dek);
  // The same DEK for the same recipient gives two different envelopes, so wraps cannot be compared
  // to find out whether they hold the same key. Both still open to the same DEK below.
  EXPECT_NE(first, second);
  // Pins the algorithm identifier and the start of the member order, which is part of the stored
  // text.
  EXPECT_EQ(first.rfind("{\"algorithm\":\"x25519_mlkem768_aes256_gcm_hkdf_sha256\","
                        "\"ciphertext_b64\":",
                        0),
            0u);
  EXPECT_EQ(bytes_of(unwrap_key_grant_v2(alice.halves(), first)), dek);
  EXPECT_EQ(bytes_of(unwrap_key_grant_v2(alice.halves(), second)), dek);

  // Another recipient's keys, or Alice's X25519 key with Bob's ML-KEM public key in the salt,
  // fail at the tag.
  federation::ContentKemPrivateHalves mixed = alice.halves();
  // Both private parts stay Alice's and just the public key is exchanged, so decapsulation itself
  // works as before and the derived key differs through the salt.
  mixed.ml_kem_768_public = bob.halves().ml_kem_768_public;
  for (const federation::ContentKemPrivateHalves& wrong : {bob.halves(), mixed}) {
    try {
      unwrap_key_grant_v2(wrong, first);
      // Reached only when the unwrap did not throw. refusal_of is not used here because these
      // functions throw AtRestCryptoError, not BlobError.
      ADD_FAILURE() << "opened for the wrong keys";
    } catch (const AtRestCryptoError& error) {
      EXPECT_STREQ(error.what(),
                   "at-rest crypto: key_grant v2 unwrap: AES-256-GCM open failed (tag mismatch or "
                   "malformed ciphertext)");
    }
  }
}

TEST(SqliteKeyGrantWrapV2, MalformedEnvelopesAreRefusedInReadingOrder) {
  const Recipient alice;
  const std::string good = wrap_key_grant_v2(alice.x25519_b64(), alice.ml_kem_b64(), dek_of(1));
  const base::json::Value parsed = base::json::parse(good);
  // The good envelope with one member replaced (or removed, for a null value).
  const auto with = [&](std::string_view name, std::optional<std::string> value) {
    // Rebuilds the object member by member in its original order. A comma is added once the text
    // is longer than the opening brace, so dropping the first member leaves no stray comma. Names
    // and values are not escaped, which suits the plain strings of this envelope.
    std::string out = "{";
    for (const auto& member : parsed.as_object().members()) {
      const bool replaced = member.first == name;
      if (replaced && !value) continue;
      if (out.size() > 1) out += ",";
      out += "\"" + member.first + "\":\"" + (replaced ? *value : member.second.as_string()) + "\"";
    }
    return out + "}";
  };
  // 11 bytes is one short of an AES-GCM nonce. The same value also serves as a wrong length for
  // the X25519 key and for the ML-KEM ciphertext, which must have 1088 bytes.
  const std::string short_nonce = base::base64_encode(federation::BlobBytes(11, 0));
  using Kind = AtRestCryptoError::Kind;
  struct Case {
    std::string envelope;
    Kind kind;
    std::string message;
  };
  // Each envelope spoils one thing, and the kinds tell the failures apart: undecodable or missing
  // members, wrong lengths, and a wrong algorithm or ciphertext. The rejected algorithm differs
  // from the real identifier by its hyphens, and the '-' in the nonce is no character of standard
  // base64.
  const std::vector<Case> cases = {
      {"not json", Kind::EnvelopeDecode, "v2 envelope decode: "},
      {with("algorithm", std::nullopt), Kind::EnvelopeDecode, "v2 envelope: missing algorithm"},
      {with("algorithm", "x25519-mlkem768-aes256-gcm-hkdf-sha256"), Kind::Crypto,
       "v2 envelope: algorithm \"x25519-mlkem768-aes256-gcm-hkdf-sha256\" is not the v2 hybrid "
       "wrap identifier"},
      {with("ephemeral_x25519_public_key_b64", std::nullopt), Kind::EnvelopeDecode,
       "v2 envelope: missing ephemeral_x25519_public_key_b64"},
      {with("ephemeral_x25519_public_key_b64", short_nonce), Kind::InvalidLength,
       "ephemeral x25519 is 11 bytes"},
      {with("nonce_b64", "AAAA-A=="), Kind::EnvelopeDecode, "v2 envelope nonce_b64: "},
      {with("nonce_b64", short_nonce), Kind::InvalidLength, "nonce is 11 bytes"},
      {with("ml_kem_ciphertext_b64", short_nonce), Kind::Crypto,
       "key_grant v2 unwrap: ML-KEM-768 ciphertext wrong length (expected 1088, got 11)"},
      {with("ciphertext_b64", std::nullopt), Kind::EnvelopeDecode,
       "v2 envelope: missing ciphertext_b64"},
  };
  for (const Case& c : cases) {
    try {
      unwrap_key_grant_v2(alice.halves(), c.envelope);
      ADD_FAILURE() << c.envelope;
    } catch (const AtRestCryptoError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.message;
      // Compares only the beginning, because the messages that end in a colon are followed by the
      // decoder's own reason.
      EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.what();
    }
  }
}

// ---- Unwrap of an epoch's DEK ----

TEST_F(SqliteDekTest, OwnEpochOpensFromSelfRetentionInAnyLiveState) {
  // The self-retention wraps must be made under the master key that the store itself resolves, or
  // the open would fail at the tag.
  const federation::ContentMasterKey master = blobs().resolve_content_master_key();
  key_row("c1", "me", 1, wrap_dek_for_persist(master, dek_of(1)));
  // A disabled epoch has to stay readable: the state changes, but the wrap is still there.
  key_row("c1", "me", 2, wrap_dek_for_persist(master, dek_of(2)), "disabled");
  // No member grant exists for the reader: the self-retention wrap alone opens it.
  for (std::int64_t epoch : {1, 2}) {
    const Dek dek = open_community_dek_grant(blobs(), "c1", "me", epoch, "reader");
    EXPECT_EQ(bytes_of(dek), dek_of(static_cast<std::uint8_t>(epoch)));
  }
}

TEST_F(SqliteDekTest, OwnEpochRefusalsAreTheCascadeErrors) {
  key_row("c1", "me", 3, std::nullopt, "destroyed");
  put_grant("c1", "me", 3, "reader", dek_of(3));  // never consulted for an own epoch
  const federation::BlobError destroyed =
      refusal_of([&] { open_community_dek_grant(blobs(), "c1", "me", 3, "reader"); });
  // A destroyed key is reported as InvalidArgument with a lasting loss, while the two damaged
  // wraps below are Backend errors.
  EXPECT_EQ(destroyed.kind(), federation::BlobError::Kind::InvalidArgument);
  EXPECT_STREQ(destroyed.what(),
               "invalid argument: community \"c1\" epoch 3 is destroyed \u2014 the key material "
               "is gone and this blob is permanently unreadable (BLOB_ENCRYPTION_AT_REST.md "
               "\u00a711.4)");

  // The wrap is present but is not base64, so the failure comes while decoding it, before any
  // decryption is tried.
  key_row("c1", "me", 4, "not base64!");
  const federation::BlobError garbled = refusal_of([&] { open_community_dek_grant(blobs(), "c1", "me", 4, "reader"); });
  EXPECT_EQ(garbled.kind(), federation::BlobError::Kind::Backend);
  EXPECT_EQ(std::string(garbled.what())
                .rfind("backend: community DEK cascade crypto: at-rest envelope decode: "
                       "self-wrap base64: ",
                       0),
            0u);

  // A wrap under another master does not open.
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  // This wrap is well formed, so it passes the decoding step that stopped the previous one and
  // fails at the authentication tag.
  key_row("c1", "me", 5, wrap_dek_for_persist(other, dek_of(5)));
  EXPECT_STREQ(refusal_of([&] { open_community_dek_grant(blobs(), "c1", "me", 5, "reader"); }).what(),
               "backend: community DEK cascade crypto: at-rest crypto: aes-gcm unwrap dek: "
               "AES-256-GCM open failed (tag mismatch or malformed ciphertext)");
}

TEST_F(SqliteDekTest, PeerEpochOpensOnlyFromTheMembersOwnGrantOfThatEpoch) {
  // No key row is written for peer, so the member grant is the one wrap from which this epoch can
  // be opened.
  put_grant("c1", "peer", 1, "reader", dek_of(0x11));
  const Dek dek = open_community_dek_grant(blobs(), "c1", "peer", 1, "reader");
  EXPECT_EQ(bytes_of(dek), dek_of(0x11));

  // A grant of another epoch, another minter or another member is no grant for this one: the
  // member is named as the viewer, the blob is left for the caller to name.
  struct Case {
    std::int64_t epoch;
    std::string minter, member;
  };
  // Each case changes one coordinate of the existing grant: the epoch, the minter or the member.
  for (const Case& c : {Case{2, "peer", "reader"}, Case{1, "other-peer", "reader"},
                        Case{1, "peer", "someone-else"}}) {
    const federation::BlobError error =
        refusal_of([&] { open_community_dek_grant(blobs(), "c1", c.minter, c.epoch, c.member); });
    // NotGranted is a kind of its own, so callers can tell a missing grant from a wrap that is
    // present but does not open.
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::NotGranted);
    EXPECT_EQ(std::string(error.what()), "viewer " + c.member + " holds no key_grant for blob ");
  }
}

TEST_F(SqliteDekTest, GrantForAnotherDeviceNamesEveryCoordinate) {
  const Recipient other_device;
  // The grant is filed under the right member but wrapped for keys that this store does not hold,
  // so the lookup succeeds and the opening fails.
  blobs().community_dek_put_member_grant(
      "c1", "peer", 6, "reader", kKeyGrantWrapV2Algorithm,
      wrap_key_grant_v2(other_device.x25519_b64(), other_device.ml_kem_b64(), dek_of(6)));
  const federation::BlobError error = refusal_of([&] { open_community_dek_grant(blobs(), "c1", "peer", 6, "reader"); });
  // Backend and not NotGranted, because a grant was found. The message names community, epoch,
  // minter and member, followed by the underlying unwrap error in brackets.
  EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
  EXPECT_STREQ(error.what(),
               "backend: community \"c1\" epoch 6 (minter \"peer\"): the wrap addressed to "
               "\"reader\" does not open with this node's content-KEM identity \u2014 that "
               "occurrence's private half lives on another device (at-rest crypto: key_grant v2 "
               "unwrap: AES-256-GCM open failed (tag mismatch or malformed ciphertext))");
}

}  // namespace
}  // namespace fenra::store::sqlite
