#include "fenra/codecs/epoch_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::codecs {
namespace {

using records::CommitClaim;
using records::EpochLedger;
using records::OutboxEntry;
namespace intent = records::commit_intent;

TEST(EpochLedgerText, MembersKeysAndForms) {
  EpochLedger ledger;
  // Inserted out of order, and with keys whose text order differs from their numeric order.
  ledger.claims[10] = CommitClaim{-5, "b"};
  ledger.claims[9] = CommitClaim{1700000000123, "a"};
  ledger.intents[10] = intent::Remove{"gone"};
  ledger.intents[2] = intent::Add{"new", {0, 7, 255}};
  ledger.intents[9] = intent::Rotate{};
  ledger.outbox[11] = OutboxEntry{{0xfb, 0xff}, std::nullopt, CommitClaim{-5, "b"}, {}};
  ledger.outbox[3] = OutboxEntry{{'c', 'm'}, std::vector<std::uint8_t>{'w'}, {2, "a"}, {"new"}};

  EXPECT_EQ(write_epoch_ledger(ledger),
            R"({"claims":{"9":{"at_ms":1700000000123,"committer_key_id":"a"},)"
            R"("10":{"at_ms":-5,"committer_key_id":"b"}},)"
            R"("intents":{"2":{"Add":{"key_id":"new","key_package":[0,7,255]}},"9":"Rotate",)"
            R"("10":{"Remove":{"key_id":"gone"}}},)"
            R"("creation":null,)"
            R"("outbox":{"3":{"commit":"Y20=","welcome":"dw==","claim":{"at_ms":2,)"
            R"("committer_key_id":"a"},"welcome_recipients":["new"]},)"
            R"("11":{"commit":"+/8=","welcome":null,"claim":{"at_ms":-5,"committer_key_id":"b"},)"
            R"("welcome_recipients":[]}}})");
}

TEST(EpochLedgerText, EmptyAndCreated) {
  EpochLedger ledger;
  EXPECT_EQ(write_epoch_ledger(ledger),
            R"({"claims":{},"intents":{},"creation":null,"outbox":{}})");
  ledger.creation = CommitClaim{0, "founder"};
  ledger.claims[18446744073709551614u] = CommitClaim{1, "x"};
  EXPECT_EQ(write_epoch_ledger(ledger),
            R"({"claims":{"18446744073709551614":{"at_ms":1,"committer_key_id":"x"}},)"
            R"("intents":{},"creation":{"at_ms":0,"committer_key_id":"founder"},"outbox":{}})");
}

TEST(EpochLedgerText, HeldCommitReplacesOnlyTheCurrentEpoch) {
  EpochLedger ledger;
  ledger.outbox[4] = OutboxEntry{{1}, std::nullopt, {1, "old"}, {}};
  ledger.outbox[5] = OutboxEntry{{2}, std::nullopt, {2, "stale"}, {"r"}};
  const OutboxEntry held{{3}, std::vector<std::uint8_t>{4}, {3, "me"}, {"joiner"}};

  const std::string text = write_epoch_ledger_holding(ledger, 5, held);

  ASSERT_EQ(ledger.outbox.size(), 2u);
  EXPECT_EQ(ledger.outbox.at(5), held);  // the ledger keeps what was written
  EXPECT_EQ(ledger.outbox.at(4).claim.committer_key_id, "old");
  EXPECT_EQ(text, write_epoch_ledger(ledger));
  EXPECT_EQ(text.find("stale"), std::string::npos);

  // A first entry for an epoch is added beside the others.
  write_epoch_ledger_holding(ledger, 6, held);
  EXPECT_EQ(ledger.outbox.size(), 3u);
}

}  // namespace
}  // namespace fenra::codecs
