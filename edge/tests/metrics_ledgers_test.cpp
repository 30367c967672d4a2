// The edge's two bounded ledgers: the withhold ring with its counts, and the removal-delivery
// ledger of which peers were served or hold which removal rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/edge/metrics.hpp"

namespace fenra::edge {
namespace {

using Hash = RemovalDeliveryLedger::Hash;
using State = RemovalDeliveryLedger::PeerState;

Hash hash_of(unsigned n) {
  Hash h{};
  h[0] = static_cast<std::uint8_t>(n & 0xff);
  h[1] = static_cast<std::uint8_t>(n >> 8);
  return h;
}

TEST(WithholdLedger, TheRingKeepsTheNewestSixtyFourWhileTheCountsKeepEverything) {
  EdgeMetrics m;
  for (int i = 0; i < 70; ++i)
    record_recent_error(m, WithholdReason::row_not_serializable, "p", std::to_string(i));
  record_recent_error(m, WithholdReason::recipient_not_in_send_set, kUnattributedPeer, "other");
  EXPECT_EQ(withhold_count(m, WithholdReason::row_not_serializable), 70u);
  EXPECT_EQ(withhold_count(m, WithholdReason::recipient_not_in_send_set), 1u);
  EXPECT_EQ(withhold_count(m, WithholdReason::serve_capability_missing), 0u);
  const auto recent = m.recent_withholds.snapshot();
  ASSERT_EQ(recent.size(), 64u);
  EXPECT_EQ(recent.front().detail, "7");
  EXPECT_EQ(recent.back(),
            (RecentWithhold{"<unattributed>", "other", WithholdReason::recipient_not_in_send_set}));
  // The snapshots show words, by the fixed code order.
  EXPECT_EQ(m.withholds_by_reason.snapshot().count("row_not_serializable"), 1u);
  EXPECT_EQ(withhold_reason_word(WithholdReason::envelope_unfetchable), "envelope_unfetchable");
  EXPECT_EQ(withhold_reason_word(WithholdReason::lxmf_retention_expired), "lxmf_retention_expired");
  EXPECT_EQ(withhold_reason_word(WithholdReason{50}), "group_record_not_member_or_invitee");
}

TEST(RemovalDeliveryLedger, ServedHeldAndTheSnapshotCounts) {
  RemovalDeliveryLedger ledger;
  const Hash a = hash_of(1);
  const Hash b = hash_of(2);
  ledger.track_removal("revocation", a);
  ledger.track_removal("revocation", a);  // tracked once
  EXPECT_EQ(ledger.size(), 1u);
  // The same hash on another plane is another row.
  EXPECT_FALSE(ledger.tracked("community_membership_revocation", a));

  ledger.note_removal_served("revocation", a, "peer-b", 100);
  ledger.note_removal_served("revocation", a, "peer-c", 110);
  EXPECT_EQ(ledger.peer("revocation", a, "peer-b"),
            (RemovalDeliveryLedger::PeerEntry{State::served, 100}));

  // A summary of peer-b lists a and an untracked b: only a is marked, peer-b now holds it.
  EXPECT_EQ(ledger.mark_held("revocation", {a, b}, "peer-b", 200), 1u);
  EXPECT_FALSE(ledger.tracked("revocation", b));
  EXPECT_EQ(ledger.peer("revocation", a, "peer-b"),
            (RemovalDeliveryLedger::PeerEntry{State::held, 200}));
  // Serving a peer that already holds the row changes neither state nor time.
  ledger.note_removal_served("revocation", a, "peer-b", 300);
  EXPECT_EQ(ledger.peer("revocation", a, "peer-b"),
            (RemovalDeliveryLedger::PeerEntry{State::held, 200}));
  // A peer that was never served but shows the row is held all the same.
  EXPECT_EQ(ledger.mark_held("revocation", {a}, "peer-a", 250), 1u);

  // Serving an untracked row tracks it.
  ledger.note_removal_served("family_membership_revocation", b, "peer-c", 400);
  const auto rows = ledger.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "revocation");
  EXPECT_EQ(rows[0].envelope_hash, a);
  EXPECT_EQ(rows[0].offered, 3u);
  EXPECT_EQ(rows[0].acked, 2u);
  EXPECT_EQ(rows[0].unacked_peers, (std::vector<std::string>{"peer-c"}));
  EXPECT_EQ(rows[1].kind, "family_membership_revocation");
  EXPECT_EQ(rows[1].offered, 1u);
  EXPECT_EQ(rows[1].acked, 0u);
}

TEST(RemovalDeliveryLedger, TheRowPastCapacityEvictsTheFirstTrackedWithItsPeers) {
  RemovalDeliveryLedger ledger;
  ledger.note_removal_served("revocation", hash_of(0), "peer-b", 1);
  for (unsigned i = 1; i < RemovalDeliveryLedger::kCapacity; ++i)
    ledger.track_removal("revocation", hash_of(i));
  EXPECT_EQ(ledger.size(), RemovalDeliveryLedger::kCapacity);
  EXPECT_TRUE(ledger.tracked("revocation", hash_of(0)));

  ledger.track_removal("revocation", hash_of(RemovalDeliveryLedger::kCapacity));
  EXPECT_EQ(ledger.size(), RemovalDeliveryLedger::kCapacity);
  EXPECT_FALSE(ledger.tracked("revocation", hash_of(0)));
  EXPECT_EQ(ledger.peer("revocation", hash_of(0), "peer-b"), std::nullopt);
  // The evicted row is untracked now: a summary listing it marks nothing.
  EXPECT_EQ(ledger.mark_held("revocation", {hash_of(0)}, "peer-b", 2), 0u);
  EXPECT_EQ(ledger.snapshot().front().envelope_hash, hash_of(1));
}

}  // namespace
}  // namespace fenra::edge
