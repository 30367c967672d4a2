// Sealing blobs under the community DEK and reading them back on a real SQLite node: the
// stored envelope and its binding, the minter choice, the re-seal when the epoch moves under a
// write (driven by a trigger that advances the counter as the row lands), associated data, and
// the forward-only reads: a device that lost its place keeps what it could read, a newcomer
// reads only from its first epoch on.

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/community_dek/read.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "store/sqlite/tests/community_dek/community_dek_fixture.hpp"

namespace fenra::store::sqlite::community_dek_test {
namespace {

// The direct reads in the associated-data test name this tier explicitly, while the viewer read
// takes no tier.
constexpr federation::CryptoTier kCommunityTier = federation::CryptoTier::CommunityDek;

using federation::BlobBytes;
using federation::BlobError;
using federation::community_dek::CommunitySealOutcome;
using federation::community_dek::read_blob_for_community_viewer;
using federation::community_dek::read_community_dek_blob;
using federation::community_dek::seal_community_blob;

BlobBytes bytes(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

class CommunitySeal : public ::testing::Test {
 protected:
  // The node key "me" becomes the minter of every seal that names no usable author. Two members
  // with one device each make the first grant list exactly amy-phone and bob-phone.
  void SetUp() override {
    node_.backend().set_node_key_id("me");
    node_.community("c1", {"amy", "bob"});
    node_.device("amy", "amy-phone", node_.own_pubkeys());
    node_.device("bob", "bob-phone", node_.own_pubkeys());
  }

  CommunitySealOutcome seal(std::string_view plaintext,
                            std::optional<std::string> author = std::nullopt,
                            std::optional<BlobBytes> aad = std::nullopt) {
    // The body and the associated data are handed on as views, so both owners must outlive the
    // call. The body is a local and aad a by-value parameter, and each lasts until this function
    // returns.
    const BlobBytes body = bytes(plaintext);
    std::optional<std::span<const std::uint8_t>> view;
    if (aad) view = std::span<const std::uint8_t>(*aad);
    return seal_community_blob(node_.blobs(), node_.directory(), "community", "c1", body,
                               std::string("text/plain"), view, author);
  }

  BlobBytes read(const federation::BlobHash& sha, const std::string& viewer) {
    return read_blob_for_community_viewer(node_.blobs(), node_.directory(), sha, viewer);
  }

  // Counts every blob row without a filter, so an envelope left behind by an abandoned attempt
  // would show up here.
  std::int64_t blob_rows() { return node_.count("SELECT COUNT(*) FROM federation_blobs"); }

  Node node_;
};

TEST_F(CommunitySeal, StoresTheEnvelopeBoundToTheCurrentEpochAndReadsBack) {
  const CommunitySealOutcome sealed = seal("hello community");
  EXPECT_EQ(sealed.minter_key_id, "me");  // no author: this node
  EXPECT_EQ(sealed.epoch, 0u);
  EXPECT_TRUE(sealed.emission_due);
  // The first write into the community also wraps the new epoch for each member device, so the
  // readers below need no separate grant step.
  EXPECT_EQ(sealed.grant_report.granted, (std::vector<std::string>{"amy-phone", "bob-phone"}));

  const auto body = node_.blobs().get_blob(sealed.at_rest_sha256);
  ASSERT_TRUE(body);
  const auto& stored = std::get<federation::blob_body::Inline>(*body).bytes;
  // The envelope adds a fixed 36 bytes to the plaintext: 15 bytes of text are stored as 51.
  EXPECT_EQ(stored.size(), std::string_view("hello community").size() + 36);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 6), "FNBLOB");
  // The blob's address is the hash of the stored envelope, not of the plaintext.
  EXPECT_EQ(crypto::sha256(stored), sealed.at_rest_sha256);
  const std::string hex = base::hex_encode(sealed.at_rest_sha256);
  // In SQLite, NULL joined with text gives NULL. Without COALESCE the missing author would blank
  // out the whole string instead of showing as "none".
  EXPECT_EQ(node_.text("SELECT crypto_tier || ' ' || cohort_scope || ' ' || "
                       "COALESCE(author_key_id, 'none') FROM federation_blobs"),
            "community_dek community none");
  // The binding holds community, minter and epoch. A reader finds the epoch of an old blob through
  // it, even after the counter has moved on.
  EXPECT_EQ(node_.blobs().community_dek_blob_epoch(sealed.at_rest_sha256),
            (federation::BlobEpochBinding{"c1", "me", 0}));

  EXPECT_EQ(read(sealed.at_rest_sha256, "amy-phone"), bytes("hello community"));
  // The empty plaintext is a 36-byte envelope, stored and bound like any other.
  const CommunitySealOutcome empty = seal("");
  // With no plaintext only the fixed part remains: 0 + 36 bytes.
  EXPECT_EQ(std::get<federation::blob_body::Inline>(*node_.blobs().get_blob(empty.at_rest_sha256))
                .bytes.size(),
            36u);
  EXPECT_EQ(read(empty.at_rest_sha256, "bob-phone"), BlobBytes{});
}

// The minter is picked in order: a non-blank author, then the node's own key id, then refusal. A
// named author is also recorded on the blob row, while a seal without one leaves that column NULL.
TEST_F(CommunitySeal, TheMinterIsTheNamedAuthorElseTheNodeElseNobody) {
  const CommunitySealOutcome authored = seal("a", std::string("amy"));
  EXPECT_EQ(authored.minter_key_id, "amy");
  EXPECT_EQ(node_.text("SELECT author_key_id FROM federation_blobs"), "amy");
  // U+3000 is the ideographic space, so the blank check has to cover more than ASCII whitespace.
  EXPECT_EQ(seal("b", std::string(" \u3000\t")).minter_key_id, "me");  // blank counts as none

  // This node never gets a key id, so an empty author leaves nothing to fall back on.
  Node bare;
  bare.community("c1", {"amy"});
  const BlobBytes body = bytes("x");
  const BlobError refused = blob_refusal([&] {
    seal_community_blob(bare.blobs(), bare.directory(), "community", "c1", body, std::nullopt,
                        std::nullopt, std::string(""));
  });
  EXPECT_EQ(refused.kind(), BlobError::Kind::InvalidArgument);
  EXPECT_EQ(refused.detail(),
            "community DEK cascade: no minter \u2014 the write named no author and the backend "
            "knows no node key. An epoch belongs to its minter (BLOB_REPLICATION.md \u00a711); "
            "pass the author's derived key id");
  // The refusal comes before any key is minted, so no DEK row is left without an owner.
  EXPECT_EQ(bare.count("SELECT COUNT(*) FROM federation_community_dek"), 0);
}

// Advances the counter whenever a blob row lands, `times` times in all.
void move_epoch_under_writes(Node& node, int times) {
  // The trigger fires inside the blob's own INSERT, so the counter has moved before the seal binds
  // the blob to its epoch. The upsert writes epoch 1 if no counter row exists and adds one
  // otherwise. The moves table limits the firings: with 1, the second attempt lands undisturbed.
  node.exec("CREATE TABLE moves (left_over INTEGER); INSERT INTO moves VALUES (" +
            std::to_string(times) +
            ");"
            "CREATE TRIGGER move_epoch AFTER INSERT ON federation_blobs WHEN (SELECT left_over "
            "FROM moves) > 0 BEGIN "
            "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
            "VALUES ('c1', 'me', 1) ON CONFLICT (community_key_id, minter_key_id) DO UPDATE SET "
            "epoch = epoch + 1; UPDATE moves SET left_over = left_over - 1; END;");
}

// The first attempt seals under epoch 0 and the trigger moves the counter to 1, so the binding is
// refused. The seal then deletes that row and repeats under epoch 1, where the trigger has no
// moves left.
TEST_F(CommunitySeal, AnEpochMovedUnderTheWriteReSealsUnderTheNewOne) {
  move_epoch_under_writes(node_, 1);
  // The re-seal is reported at debug level, so the level is lowered for this one call and set back
  // to info right after it.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const CommunitySealOutcome sealed = seal("moving target");
  base::log::set_level(base::log::Level::kInfo);
  EXPECT_EQ(sealed.epoch, 1u);
  // A count of one shows that the envelope sealed under epoch 0 was deleted and not just left
  // unbound.
  EXPECT_EQ(blob_rows(), 1);
  EXPECT_EQ(node_.blobs().community_dek_blob_epoch(sealed.at_rest_sha256)->epoch, 1u);
  EXPECT_EQ(read(sealed.at_rest_sha256, "amy-phone"), bytes("moving target"));

  std::vector<base::log::Event> debug;
  // Only debug events count here, so messages at other levels cannot upset the size check.
  for (const base::log::Event& event : capture.events()) {
    if (event.level == base::log::Level::kDebug) debug.push_back(event);
  }
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message,
            "community cascade: epoch moved under a write; orphan removed, re-sealing");
  ASSERT_EQ(debug[0].fields.size(), 3u);
  EXPECT_EQ(debug[0].fields[0], (base::log::EventField{"community", "c1"}));
  EXPECT_EQ(debug[0].fields[1], (base::log::EventField{"epoch", "0"}));
  EXPECT_EQ(debug[0].fields[2].name, "sha256_prefix");
  // The test has no hold on the removed envelope's digest, so it checks the length of the prefix
  // and not its text.
  EXPECT_EQ(debug[0].fields[2].value->size(), 16u);
}

// Three moves spoil three attempts, under epochs 0, 1 and 2. The seal then stops trying, and its
// error names the last epoch it used, which is 2.
TEST_F(CommunitySeal, ThreeRefusedBindingsGiveUpAndLeaveNoBlob) {
  move_epoch_under_writes(node_, 3);
  const BlobError error = blob_refusal([&] { seal("never lands"); });
  EXPECT_EQ(error.kind_token(), "blob_epoch_not_current");
  EXPECT_STREQ(error.what(),
               "community \"c1\" epoch 2 is not the current enabled epoch \u2014 a rotated or "
               "destroyed epoch accepts no new content (BLOB_ENCRYPTION_AT_REST.md \u00a711.4)");
  // Neither a blob nor a binding may survive the last failure, or a row that no epoch accepted
  // would remain.
  EXPECT_EQ(blob_rows(), 0);
  EXPECT_EQ(node_.count("SELECT COUNT(*) FROM federation_community_blob_epoch"), 0);
}

TEST_F(CommunitySeal, AssociatedDataIsBoundButStoredNowhere) {
  const BlobBytes aad = bytes("row-7");
  const CommunitySealOutcome sealed = seal("bound", std::nullopt, aad);
  // The search runs over the raw envelope bytes, so associated data copied in anywhere would be
  // found.
  EXPECT_EQ(node_.count("SELECT COUNT(*) FROM federation_blobs WHERE instr(bytes_inline, "
                        "'row-7') > 0"),
            0);
  // The viewer read passes none, so the tag does not verify.
  EXPECT_EQ(blob_refusal([&] { read(sealed.at_rest_sha256, "amy-phone"); }).kind_token(),
            "blob_seal_did_not_open");
  const std::span<const std::uint8_t> view(aad);
  EXPECT_EQ(read_community_dek_blob(node_.blobs(), sealed.at_rest_sha256, "amy-phone",
                                    kCommunityTier, view),
            bytes("bound"));
  // One differing character is enough to fail the tag, and the error is the same as when no data
  // is passed.
  const BlobBytes other = bytes("row-8");
  EXPECT_EQ(blob_refusal([&] {
              read_community_dek_blob(node_.blobs(), sealed.at_rest_sha256, "amy-phone",
                                      kCommunityTier, std::span<const std::uint8_t>(other));
            }).kind_token(),
            "blob_seal_did_not_open");
}

TEST_F(CommunitySeal, ReadsFollowTheBlobsOwnEpochForward) {
  const CommunitySealOutcome before = seal("before");
  // bob's phone leaves (revoked); the next write rotates and wraps only for who remains.
  node_.revoke_device("bob", "bob-phone", at("2026-02-01T00:00:00Z"));
  // The revocation itself does not reseal anything. This write finds the changed device set, moves
  // the epoch from 0 to 1 and leaves bob-phone out of the new grants.
  const CommunitySealOutcome after = seal("after");
  EXPECT_EQ(after.epoch, 1u);
  // A newcomer joins after the rotation.
  node_.device("amy", "amy-new", node_.own_pubkeys());
  // A device that joins does not cause a rotation, so the epoch stays at 1.
  const CommunitySealOutcome later = seal("later");
  EXPECT_EQ(later.epoch, 1u);

  struct Case {
    const CommunitySealOutcome* blob;
    std::string viewer;
    std::optional<std::string> plaintext;  // none: not granted
  };
  // Access goes by epoch and not by the time of writing. The blob "after" was sealed before
  // amy-new existed, yet she can read it, because it shares epoch 1 with the grants she received.
  const std::vector<Case> cases = {
      {&before, "bob-phone", "before"},  // removed, keeps what it could read
      {&after, "bob-phone", std::nullopt},
      {&before, "amy-new", std::nullopt},  // grants begin after the rotation
      {&after, "amy-new", "after"},
      {&later, "amy-phone", "later"},
      {&before, "stranger", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.plaintext) {
      EXPECT_EQ(read(c.blob->at_rest_sha256, c.viewer), bytes(*c.plaintext)) << c.viewer;
      continue;
    }
    // A removed device, a newcomer and a stranger get the same wording, so the text does not tell
    // why the grant is missing.
    const BlobError error = blob_refusal([&] { read(c.blob->at_rest_sha256, c.viewer); });
    EXPECT_EQ(std::string(error.what()), "viewer " + c.viewer + " holds no key_grant for blob " +
                                             base::hex_encode(c.blob->at_rest_sha256));
  }
}

}  // namespace
}  // namespace fenra::store::sqlite::community_dek_test
