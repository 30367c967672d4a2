// The community DEK cascade of one counter on a real SQLite node: the first mint and its
// fan-out, reuse without writes and the ledger's answer, rotation after a removal admitted
// after the mint (with its event) or after a departed grant holder (without), the retiring of
// older epochs, and the refusals before anything is minted.

#include "fenra/federation/community_dek/minting.hpp"

#include <gtest/gtest.h>

#include "fenra/base/log.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "store/sqlite/tests/community_dek/community_dek_fixture.hpp"

namespace fenra::store::sqlite::community_dek_test {
namespace {

using federation::CommunityDekKeyState;
using federation::community_dek::ensure_epoch_dek;
using federation::community_dek::EpochDekOutcome;
using federation::community_dek::RosterReport;

std::array<std::uint8_t, 32> bytes_of(const federation::community_dek::Dek& dek) {
  std::array<std::uint8_t, 32> out{};
  std::copy(dek.bytes().begin(), dek.bytes().end(), out.begin());
  return out;
}

class CommunityDekMinting : public ::testing::Test {
 protected:
  // amy's phone publishes this node's own content keys, so its wraps open here; bob's phone
  // has no keys; cal has no device.
  void SetUp() override {
    node_.community("c1", {"amy", "bob", "cal"});
    node_.device("amy", "amy-phone", node_.own_pubkeys());
    node_.device("bob", "bob-phone", std::nullopt);
  }

  EpochDekOutcome ensure(std::uint64_t epoch) {
    return ensure_epoch_dek(node_.blobs(), node_.directory(), "c1", "me", epoch);
  }

  // The DEK amy-phone's grant on `epoch` opens to.
  std::array<std::uint8_t, 32> granted_dek(std::int64_t epoch, const std::string& member) {
    const auto wrap = node_.blobs().community_dek_member_grant_wrap("c1", "me", epoch, member);
    EXPECT_TRUE(wrap);
    if (!wrap) return {};
    return bytes_of(federation::at_rest::unwrap_key_grant_v2(
        node_.blobs().load_content_kem_private_halves(), wrap->wrapped_dek));
  }

  void minted_at(std::int64_t epoch, const std::string& text) {
    node_.exec("UPDATE federation_community_dek SET minted_at = '" + text +
               "' WHERE epoch = " + std::to_string(epoch));
  }

  Node node_;
};

TEST_F(CommunityDekMinting, FirstWriteMintsEpochZeroAndWrapsEveryRecipientOnce) {
  const EpochDekOutcome first = ensure(0);
  EXPECT_EQ(first.epoch, 0u);
  EXPECT_TRUE(first.emission_due);
  EXPECT_EQ(first.report.granted, std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(first.report.excluded, std::vector<std::string>{"bob-phone"});
  EXPECT_EQ(first.report.roster.granted,
            (std::vector<RosterReport::Granted>{{"amy", {"amy-phone"}}}));
  EXPECT_EQ(first.report.roster.excluded, std::vector<std::string>{"bob"});
  EXPECT_EQ(first.report.roster.absent, std::vector<std::string>{"cal"});
  EXPECT_FALSE(first.report.readable_by_nobody());

  // Epoch 0 is minted without a counter row; its row is the 80-character self-wrap, its mint
  // instant RFC 3339 with the "+00:00" offset.
  EXPECT_EQ(node_.count("SELECT COUNT(*) FROM federation_community_dek_epoch"), 0);
  EXPECT_EQ(node_.blobs().community_dek_get_self_retention("c1", "me", 0)->size(), 80u);
  EXPECT_TRUE(node_.text("SELECT minted_at FROM federation_community_dek")->ends_with("+00:00"));
  EXPECT_EQ(granted_dek(0, "amy-phone"), bytes_of(first.dek));
  EXPECT_EQ(node_.blobs().community_dek_member_grant_recipients("c1", "me", 0),
            std::vector<std::string>{"amy-phone"});

  // A second write with nothing changed writes nothing and reuses the key; the ledger says
  // the grants are still owed until the epoch's set is marked emitted after them.
  const std::string grant_row =
      *node_.text("SELECT wrapped_dek FROM federation_community_dek_member_grants");
  const EpochDekOutcome second = ensure(0);
  EXPECT_EQ(bytes_of(second.dek), bytes_of(first.dek));
  EXPECT_EQ(second.epoch, 0u);
  EXPECT_EQ(second.report, first.report);
  EXPECT_EQ(*node_.text("SELECT wrapped_dek FROM federation_community_dek_member_grants"),
            grant_row);
  EXPECT_TRUE(second.emission_due);
  node_.exec(
      "UPDATE federation_community_dek SET key_grant_emitted_at = '2999-01-01 00:00:00.000'");
  EXPECT_FALSE(ensure(0).emission_due);
}

TEST_F(CommunityDekMinting, AnEpochNobodyCanReadIsStillMintedAndOwesNoSet) {
  node_.community("c2", {"bob"});
  const EpochDekOutcome first = ensure_epoch_dek(node_.blobs(), node_.directory(), "c2", "me", 0);
  EXPECT_TRUE(first.report.readable_by_nobody());
  EXPECT_TRUE(first.emission_due);  // it minted
  EXPECT_TRUE(node_.blobs().community_dek_get_self_retention("c2", "me", 0));
  EXPECT_FALSE(ensure_epoch_dek(node_.blobs(), node_.directory(), "c2", "me", 0).emission_due);
}

TEST_F(CommunityDekMinting, RemovalAdmittedAfterTheMintRotatesWithItsEvent) {
  const EpochDekOutcome first = ensure(0);
  minted_at(0, "2026-02-01T00:00:00+00:00");

  // A removal at exactly the mint instant does not rotate.
  node_.removal("c1", "dan", at("2026-02-01T00:00:00Z"));
  EXPECT_EQ(ensure(0).epoch, 0u);

  node_.removal("c1", "eve", at("2026-02-01T00:00:00.001Z"));
  base::log::Capture capture;
  const EpochDekOutcome rotated = ensure(0);
  EXPECT_EQ(rotated.epoch, 1u);
  EXPECT_NE(bytes_of(rotated.dek), bytes_of(first.dek));
  EXPECT_EQ(node_.blobs().community_dek_current_epoch("c1", "me"), 1u);
  EXPECT_EQ(node_.blobs().community_dek_key_state("c1", "me", 0), CommunityDekKeyState::Disabled);
  EXPECT_EQ(node_.blobs().community_dek_key_state("c1", "me", 1), CommunityDekKeyState::Enabled);
  EXPECT_EQ(granted_dek(1, "amy-phone"), bytes_of(rotated.dek));
  // The earlier epoch keeps its grant: what was sealed under it stays readable.
  EXPECT_EQ(granted_dek(0, "amy-phone"), bytes_of(first.dek));

  const std::vector<base::log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].target, "fenra_persist::federation::community_dek::orchestrate");
  EXPECT_EQ(events[0].message,
            "community DEK: a removal admitted after this epoch was minted; rotated the "
            "minter's own counter before sealing (BLOB_REPLICATION.md \u00a715)");
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{
                {"community", "c1"}, {"minter", "me"}, {"from", "0"}, {"to", "1"}}));

  // The new epoch was minted after the removal: the next write stays on it.
  EXPECT_EQ(ensure(1).epoch, 1u);
}

TEST_F(CommunityDekMinting, OlderEpochsMintedBeforeTheRemovalAreRetired) {
  ensure(0);
  node_.blobs().community_dek_bump_epoch("c1", "me");
  node_.blobs().community_dek_bump_epoch("c1", "me");
  ensure(2);
  minted_at(0, "2026-01-10T00:00:00+00:00");
  minted_at(2, "2026-03-01T00:00:00+00:00");
  node_.removal("c1", "dan", at("2026-02-01T00:00:00Z"));

  base::log::Capture capture;
  EXPECT_EQ(ensure(2).epoch, 2u);
  EXPECT_EQ(node_.blobs().community_dek_key_state("c1", "me", 0), CommunityDekKeyState::Disabled);
  EXPECT_EQ(node_.blobs().community_dek_key_state("c1", "me", 2), CommunityDekKeyState::Enabled);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(CommunityDekMinting, DepartedGrantHolderRotatesSilentlyAndGetsNoNewKey) {
  node_.device("amy", "amy-tablet", fresh_pubkeys());
  ensure(0);
  EXPECT_EQ(node_.blobs().community_dek_member_grant_recipients("c1", "me", 0),
            (std::vector<std::string>{"amy-phone", "amy-tablet"}));
  node_.revoke_device("amy", "amy-tablet", at("2026-02-01T00:00:00Z"));

  base::log::Capture capture;
  const EpochDekOutcome rotated = ensure(0);
  EXPECT_EQ(rotated.epoch, 1u);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(node_.blobs().community_dek_member_grant_recipients("c1", "me", 1),
            std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(node_.blobs().community_dek_key_state("c1", "me", 0), CommunityDekKeyState::Disabled);
}

TEST_F(CommunityDekMinting, RefusalsComeBeforeAnyKeyIsWritten) {
  node_.community("infra", {"amy"}, R"({"cohort_subkind":"infrastructure"})");
  node_.exec(
      "UPDATE federation_keys SET identity_type = 'substrate_persist' WHERE key_id = 'infra'");
  ensure(0);
  node_.blobs().community_dek_bump_epoch("c1", "me");
  ensure(1);
  node_.blobs().community_dek_bump_epoch("c1", "me");
  node_.blobs().community_dek_set_key_state("c1", "me", 1, CommunityDekKeyState::Disabled);
  const std::int64_t key_rows = node_.count("SELECT COUNT(*) FROM federation_community_dek");

  struct Case {
    std::string community;
    std::uint64_t epoch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nowhere", 0, "community DEK cascade names unknown community_key_id \"nowhere\""},
      {"infra", 0,
       "community \"infra\" is an authorized cohort_subkind:infrastructure \u2014 Commons-tier "
       "plaintext (VR 4.4.3.2.1 opt-out); the DEK cascade must not run for it"},
      // A caller that read a pointer naming a disabled epoch is refused at the gate.
      {"c1", 1,
       "community \"c1\" epoch 1 (minter \"me\") is disabled \u2014 refusing to seal new content "
       "under it. A rotated epoch still DECRYPTS what it sealed; it does not accept more "
       "(BLOB_ENCRYPTION_AT_REST.md \u00a710.5)"},
  };
  for (const Case& c : cases) {
    const federation::BlobError error = blob_refusal(
        [&] { ensure_epoch_dek(node_.blobs(), node_.directory(), c.community, "me", c.epoch); });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument) << c.community;
    EXPECT_EQ(error.detail(), c.text);
  }
  EXPECT_EQ(node_.count("SELECT COUNT(*) FROM federation_community_dek"), key_rows);
  EXPECT_EQ(
      node_.count(
          "SELECT COUNT(*) FROM federation_community_dek_epoch WHERE community_key_id = 'infra'"),
      0);
}

TEST_F(CommunityDekMinting, SelfWrapThatDoesNotOpenFailsWithTheCryptoText) {
  ensure(0);
  // A wrap of the right shape under another key.
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  std::array<std::uint8_t, 32> dek{};
  node_.exec("UPDATE federation_community_dek SET wrapped_dek = '" +
             federation::at_rest::wrap_dek_for_persist(other, dek) + "'");
  EXPECT_STREQ(blob_refusal([&] { ensure(0); }).what(),
               "backend: community DEK cascade crypto: at-rest crypto: aes-gcm unwrap dek: "
               "AES-256-GCM open failed (tag mismatch or malformed ciphertext)");
}

}  // namespace
}  // namespace fenra::store::sqlite::community_dek_test
