// One replication session against a directory of organization rows it reads and writes: wants,
// deliver packing within its byte budgets, the initiator's round held open for a late diff,
// the in-sync shortcut of proactive push, and the row delivered twice at once.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "edge/tests/replication_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/session.hpp"

namespace fenra::edge::replication {
namespace {

// Organization rows in a map by row id, listed in id order; bodies of any plane found by
// (row type, hash) as the signed wire index would find them.
class Rows final : public fenra::testing::NullAccessorsDirectory {
 public:
  void add(records::Organization row) {
    std::lock_guard lock(mutex_);
    rows_[row.attestation_id] = std::move(row);
  }
  void add_body(std::string row_type, const EnvelopeHash& hash, std::vector<std::uint8_t> body) {
    std::lock_guard lock(mutex_);
    bodies_[{std::move(row_type), base::hex_encode(hash)}] = std::move(body);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
  }

  std::vector<records::ServedOrganization> list_organizations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    std::lock_guard lock(mutex_);
    std::vector<records::ServedOrganization> out;
    for (auto it = since ? rows_.upper_bound(since->second) : rows_.begin();
         it != rows_.end() && out.size() < limit; ++it)
      out.push_back({it->second, base::Instant{0, 0}});
    return out;
  }
  std::optional<std::vector<std::uint8_t>> lookup_signed_record_by_content_hash(
      std::string_view kind, std::string_view hash) const override {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find({std::string(kind), std::string(hash)});
    if (it == bodies_.end()) return std::nullopt;
    return it->second;
  }
  void put_organization(const records::Organization& row) const override {
    std::lock_guard lock(mutex_);
    rows_[row.attestation_id] = row;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, records::Organization> rows_;  // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> bodies_;  // guarded
};

records::Organization org(const std::string& id) {
  records::Organization row;
  row.attestation_id = id;
  row.org_id = "org-" + id;
  return row;
}

EnvelopeHash hash_of(const records::Organization& row) {
  return content_hash_of(ReplicatedDocument(row))->content_hash;
}
std::vector<std::uint8_t> body_of(const records::Organization& row) {
  const std::string bytes = wire_bytes(ReplicatedDocument(row));
  return {bytes.begin(), bytes.end()};
}

struct Side {
  std::shared_ptr<Rows> rows = std::make_shared<Rows>();
  std::shared_ptr<ReplicationBridge> bridge = std::make_shared<ReplicationBridge>(
      BridgeConfig{.directory = rows, .operational_providers = true});
};

bool has_line(const base::log::Capture& capture, std::string_view a, std::string_view b = {}) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  });
}
std::size_t count_lines(const base::log::Capture& capture, std::string_view a) {
  const auto lines = capture.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(a) != std::string::npos; });
}

TEST(ReplicationSession, WantsAreWhatThePeerHasAndThisNodeLacks) {
  Side side;
  side.rows->add(org("o-held"));
  ReplicationSession responder(SessionRole::Responder, EnvelopeKind::organization, side.bridge,
                               "peer");
  const auto held = org("o-held");
  const auto missing = org("o-missing");
  base::log::Capture quiet;
  const SessionOutcome out = responder.handle(
      SummaryMessage{EnvelopeKind::organization, {{hash_of(held), 9}, {hash_of(missing), 1}}},
      std::string("peer"));
  ASSERT_EQ(out.kind, SessionOutcome::Kind::Reply);
  ASSERT_EQ(out.messages.size(), 2u);
  // A responder's first answer carries its own summary, then its wants.
  const auto& summary = std::get<SummaryMessage>(out.messages[0]);
  ASSERT_EQ(summary.refs.size(), 1u);
  EXPECT_EQ(summary.refs[0].envelope_hash, hash_of(held));
  EXPECT_EQ(std::get<DiffMessage>(out.messages[1]).want,
            std::vector<EnvelopeHash>{hash_of(missing)});

  // The missing row arrives: applied, the round tallies complete.
  const SessionOutcome done = responder.handle(
      DeliverMessage{EnvelopeKind::organization, {body_of(missing)}}, std::string("peer"));
  ASSERT_EQ(done.kind, SessionOutcome::Kind::Tally);
  EXPECT_EQ(*done.report,
            (RoundReport{EnvelopeKind::organization, 1, 0, {SyncStaleness::Kind::InSync, 0}}));
  EXPECT_EQ(side.rows->size(), 2u);

  // Next round: everything is held, the wants are empty and a short deliver is complete too.
  responder.reset_round();
  const SessionOutcome again = responder.handle(
      SummaryMessage{EnvelopeKind::organization, {{hash_of(held), 0}, {hash_of(missing), 0}}},
      std::string("peer"));
  EXPECT_TRUE(std::get<DiffMessage>(again.messages.back()).want.empty());
  const SessionOutcome empty_deliver =
      responder.handle(DeliverMessage{EnvelopeKind::organization, {}}, std::string("peer"));
  EXPECT_EQ(empty_deliver.report->staleness.kind, SyncStaleness::Kind::InSync);
  // A message of another plane is refused and changes nothing.
  EXPECT_EQ(responder.handle(DiffMessage{EnvelopeKind::community, {}}, std::string("peer")).kind,
            SessionOutcome::Kind::Rejected);
}

TEST(ReplicationSession, DeliverPackingKeepsItsBudgetAndReportsUnfetchableWants) {
  Side side;
  // Organization rows pass no fetch gate: packing alone decides what ships.
  std::vector<EnvelopeHash> big;
  for (std::uint8_t i = 0; i < 3; ++i) {
    EnvelopeHash h{};
    h[0] = i;
    side.rows->add_body("Organization", h, std::vector<std::uint8_t>(300'000, i));
    big.push_back(h);
  }
  ReplicationSession responder(SessionRole::Responder, EnvelopeKind::organization, side.bridge,
                               "peer");
  base::log::Capture capture;
  SessionOutcome out =
      responder.handle(DiffMessage{EnvelopeKind::organization, big}, std::string("peer"));
  // The first body always goes; the next would pass 512 KiB, so it and every later one stay.
  ASSERT_EQ(std::get<DeliverMessage>(out.messages.at(0)).envelopes.size(), 1u);
  EXPECT_EQ(std::get<DeliverMessage>(out.messages.at(0)).envelopes[0][0], 0);
  EXPECT_FALSE(has_line(capture, "Deliver ships short"));

  EnvelopeHash gone{};
  gone[0] = 0xee;
  out = responder.handle(FetchMessage{EnvelopeKind::organization, {gone, big[1]}},
                         std::string("peer"));
  ASSERT_EQ(std::get<DeliverMessage>(out.messages.at(0)).envelopes.size(), 1u);
  EXPECT_EQ(count_lines(capture, "Deliver packing: advertised want is unfetchable"), 1u);
  EXPECT_TRUE(has_line(capture, "Deliver ships short", "wanted=2 packed=1 dropped=1"));
}

TEST(ReplicationSession, AnInitiatorHoldsItsRoundOpenForALateDiff) {
  Side side;
  const auto mine = org("o-mine");
  const auto theirs = org("o-theirs");
  side.rows->add(mine);
  side.rows->add_body("Organization", hash_of(mine), body_of(mine));
  ReplicationSession initiator(SessionRole::Initiator, EnvelopeKind::organization, side.bridge,
                               "peer");
  base::log::Capture quiet;
  SessionOutcome out = initiator.start_round();
  ASSERT_EQ(out.kind, SessionOutcome::Kind::Reply);
  EXPECT_EQ(std::get<SummaryMessage>(out.messages.at(0)).refs.size(), 1u);

  // The peer's summary: this node wants its row.
  out = initiator.handle(SummaryMessage{EnvelopeKind::organization, {{hash_of(theirs), 0}}},
                         std::string("peer"));
  EXPECT_EQ(std::get<DiffMessage>(out.messages.at(0)).want.size(), 1u);
  // Its deliver comes before its diff: applied, nothing answered, the round stays open.
  out = initiator.handle(DeliverMessage{EnvelopeKind::organization, {body_of(theirs)}},
                         std::string("peer"));
  EXPECT_EQ(out.kind, SessionOutcome::Kind::Reply);
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(side.rows->size(), 2u);
  // The diff then ends the round with the held tally and this node's deliver.
  out = initiator.handle(DiffMessage{EnvelopeKind::organization, {}}, std::string("peer"));
  ASSERT_EQ(out.kind, SessionOutcome::Kind::TallyAndReply);
  EXPECT_EQ(out.report->admitted, 1u);
  EXPECT_EQ(out.report->staleness.kind, SyncStaleness::Kind::InSync);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_TRUE(std::get<DeliverMessage>(out.messages[0]).envelopes.empty());
  // start_round belongs to initiators.
  ReplicationSession responder(SessionRole::Responder, EnvelopeKind::organization, side.bridge,
                               "peer");
  EXPECT_EQ(responder.start_round().kind, SessionOutcome::Kind::Rejected);
}

TEST(ReplicationSession, ProactivePushShipsWhatThePeerLacksAndSettlesWhenInSync) {
  Side side;
  const auto a = org("o-a");
  const auto b = org("o-b");
  for (const auto& row : {a, b}) {
    side.rows->add(row);
    side.rows->add_body("Organization", hash_of(row), body_of(row));
  }
  ReplicationSession initiator(SessionRole::Initiator, EnvelopeKind::organization, side.bridge,
                               "peer",
                               /*proactive_push=*/true);
  base::log::Capture quiet;
  // No peer summary yet: every held row is pushed with the summary, once.
  SessionOutcome out = initiator.start_round();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::Reply);
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(std::get<DeliverMessage>(out.messages[1]).envelopes.size(), 2u);
  initiator.handle(SummaryMessage{EnvelopeKind::organization, {{hash_of(a), 0}, {hash_of(b), 0}}},
                   std::string("peer"));
  initiator.reset_round();
  // The peer holds exactly what this node holds: the round settles at once.
  out = initiator.start_round();
  ASSERT_EQ(out.kind, SessionOutcome::Kind::TallyAndReply);
  EXPECT_EQ(*out.report,
            (RoundReport{EnvelopeKind::organization, 0, 0, {SyncStaleness::Kind::InSync, 0}}));
}

TEST(ReplicationSession, SweepsShareTheBridgeWideWidthBound) {
  auto rows = std::make_shared<Rows>();
  for (int i = 0; i < 5; ++i) rows->add(org("o-" + std::to_string(i)));
  // One row per page and one page read at a time across the bridge.
  ReplicationBridge bridge(BridgeConfig{.directory = rows,
                                        .operational_providers = true,
                                        .sweep_page_rows = 1,
                                        .advertise_sweep_permits = 1});
  std::vector<std::size_t> sizes(4);
  {
    std::vector<std::jthread> sweeps;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      sweeps.emplace_back(
          [&, i] { sizes[i] = bridge.holdings(EnvelopeKind::organization).size(); });
  }
  for (std::size_t n : sizes) EXPECT_EQ(n, 5u);
  EXPECT_EQ(bridge.sweep_limiter().peak(), 1u);
  EXPECT_EQ(bridge.sweep_limiter().total(), 4u * 6u);  // five full pages and a short one each
  EXPECT_EQ(bridge.sweep_limiter().in_flight(), 0u);
}

TEST(ReplicationSession, AdvertiseWatermarksKeepEachPlanesPlace) {
  auto rows = std::make_shared<Rows>();
  ReplicationBridge bridge(BridgeConfig{.directory = rows});
  using Cursor = ReplicationBridge::AdvertiseCursor;
  const ReplicationBridge::PlaneKey plane{"peer", EnvelopeKind::accord_quorum_evidence};
  const Cursor c1{base::Instant{1, 0}, "a"}, c2{base::Instant{2, 0}, "b"},
      c3{base::Instant{3, 0}, "c"};
  EXPECT_FALSE(bridge.read_watermark(plane));
  // Catching up: full head pages move the head and ask for no re-sweep.
  EXPECT_FALSE(bridge.advance_watermark(plane, 10, 10, c1));
  EXPECT_EQ(bridge.read_watermark(plane), c1);
  // A short head page: caught up, the first re-sweep will start at the beginning.
  EXPECT_FALSE(bridge.advance_watermark(plane, 4, 10, c2));
  auto resweep = bridge.advance_watermark(plane, 3, 10, std::nullopt);
  ASSERT_TRUE(resweep);
  EXPECT_FALSE(resweep->first);
  EXPECT_EQ(resweep->second, 7u);
  EXPECT_EQ(bridge.read_watermark(plane), c2);  // an empty page never moves the head back
  // A full slice moves the re-sweep on; a short one wraps it to the start.
  bridge.commit_resweep(plane, 7, 7, c3);
  EXPECT_EQ(bridge.advance_watermark(plane, 0, 10, std::nullopt)->first, c3);
  bridge.commit_resweep(plane, 2, 10, c1);
  EXPECT_FALSE(bridge.advance_watermark(plane, 0, 10, std::nullopt)->first);
  // A full head page of a caught-up plane asks for no slice.
  EXPECT_FALSE(bridge.advance_watermark(plane, 10, 10, c3));

  // At the cap the least recently used plane is forgotten and starts over.
  base::log::Capture quiet;
  for (std::size_t i = 0; i < ReplicationBridge::kWatermarkCap; ++i)
    bridge.advance_watermark({"p" + std::to_string(i), EnvelopeKind::accord_quorum_evidence}, 10,
                             10, c1);
  EXPECT_FALSE(bridge.read_watermark(plane));
  EXPECT_EQ(bridge.read_watermark({"p511", EnvelopeKind::accord_quorum_evidence}), c1);

  // Cursor reads serve accord evidence only; another kind takes no sweep permit.
  EXPECT_TRUE(bridge.cursor_read(EnvelopeKind::family, std::string("peer"), std::nullopt).empty());
  EXPECT_EQ(bridge.sweep_limiter().total(), 0u);
}

TEST(ReplicationSession, OneRowDeliveredTwiceAtOnceIsStoredOnce) {
  auto store = edge::testing::open_store(edge::testing::Backend::Sqlite);
  auto home = edge::testing::open_store(edge::testing::Backend::Sqlite);
  const edge::testing::Node origin = edge::testing::make_node(41, *home->directory);
  const auto body = wire_bytes(ReplicatedDocument(records::SignedKeyRecord{origin.record.record}));
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  auto metrics = std::make_shared<ReplicationMetrics>();
  ReplicationBridge bridge(BridgeConfig{.directory = store->directory, .metrics = metrics});
  base::log::Capture quiet;
  std::vector<ApplyOutcome> outcomes(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      threads.emplace_back([&, i] {
        outcomes[i] = bridge.apply_envelope_bytes(EnvelopeKind::key, bytes, std::string("p"));
      });
  }
  const auto applied = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return std::holds_alternative<Applied>(o);
  });
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(metrics->replication_applied_total.get("key"), 1u);
  EXPECT_EQ(metrics->replication_duplicate_total.get("key"), 3u);
  EXPECT_TRUE(store->directory->lookup_public_key(origin.key_id));
}

}  // namespace
}  // namespace fenra::edge::replication
