// The durability pass's decisions: when this node renews or withdraws its own custody report,
// the order repairs are pulled in, and which rooms a pass walks from a stored cursor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/blob_swarm/durability.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using federation::blob::CustodyAckState;
using federation::blob::CustodyReport;
using ::testing::ElementsAre;

base::Instant hours_before(base::Instant t, double hours) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(
      t.unix_nanos() - static_cast<__int128>(hours * 3600.0) * 1'000'000'000));
}

TEST(DurabilityRenewal, OwnHereIsRenewedDailyAndDroppedBytesReportNoneOnce) {
  const base::Instant now = base::parse_rfc3339("2026-03-10T12:00:00Z");
  const auto own = [&](CustodyAckState state, double hours_ago) {
    return std::optional<CustodyReport>(
        CustodyReport{std::nullopt, "self", std::string(64, 'a'), "h", "r",
                      hours_before(now, hours_ago), state});
  };
  const std::optional<CustodyAckState> nothing;
  struct Case {
    const char* name;
    bool held;
    std::optional<CustodyReport> latest;
    std::optional<CustodyAckState> action;
  };
  const Case cases[] = {
      {"held, never reported", true, std::nullopt, CustodyAckState::Here},
      {"held, here 23 hours old", true, own(CustodyAckState::Here, 23), nothing},
      {"held, here exactly a day old", true, own(CustodyAckState::Here, 24), CustodyAckState::Here},
      {"held, here 25 hours old", true, own(CustodyAckState::Here, 25), CustodyAckState::Here},
      {"held again after none", true, own(CustodyAckState::None, 1), CustodyAckState::Here},
      {"dropped, never reported", false, std::nullopt, nothing},
      {"dropped, last said here", false, own(CustodyAckState::Here, 1), CustodyAckState::None},
      {"dropped, already said none", false, own(CustodyAckState::None, 30), nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(custody_renewal(c.held, c.latest, now), c.action);
  }
}

TEST(DurabilityRepairs, FewestHoldersFirstThenByDigest) {
  const auto item = [](std::uint8_t first, std::vector<std::string> holders) {
    RepairItem repair;
    repair.blob.fill(0);
    repair.blob[0] = first;
    repair.holders = std::move(holders);
    return repair;
  };
  std::vector<RepairItem> repairs = {item(0x01, {"a", "b"}), item(0x09, {}), item(0x02, {"c"}),
                                     item(0x03, {}), item(0x00, {"d", "e"})};
  sort_repairs(repairs);
  std::vector<int> order;
  for (const RepairItem& r : repairs) order.push_back(r.blob[0]);
  EXPECT_THAT(order, ElementsAre(0x03, 0x09, 0x02, 0x00, 0x01));
}

TEST(DurabilityWalk, ResumesAtTheStoredRoomAndCoversItsEarlierPagesLast) {
  const std::vector<DurabilityPrincipal> principals = {
      files::ScopeKey::self("me"), files::ScopeKey::family("fam"), files::ScopeKey::self("partner")};
  const auto rooms = [](const std::vector<PassCursor>& walk) {
    std::vector<std::string> out;
    for (const PassCursor& step : walk) out.push_back(step.principal.text() + (step.page ? "+page" : ""));
    return out;
  };
  EXPECT_THAT(rooms(durability_walk(principals, std::nullopt)),
              ElementsAre("self:me", "family:fam", "self:partner"));
  // Resumed at a room boundary: each room once, from there.
  EXPECT_THAT(rooms(durability_walk(principals, PassCursor{files::ScopeKey::family("fam"), std::nullopt})),
              ElementsAre("family:fam", "self:partner", "self:me"));
  // Resumed inside a room: one room more, its first pages at the end.
  records::AttestationCursor page;
  page.last_attestation_id = "file-9";
  EXPECT_THAT(rooms(durability_walk(principals, PassCursor{files::ScopeKey::self("partner"), page})),
              ElementsAre("self:partner+page", "self:me", "family:fam", "self:partner"));
  // A principal that is gone: the walk starts over at the first, without its page.
  EXPECT_THAT(rooms(durability_walk(principals, PassCursor{files::ScopeKey::family("left"), page})),
              ElementsAre("self:me", "family:fam", "self:partner"));
  // The same key as a self room is another principal than as a family room.
  EXPECT_THAT(rooms(durability_walk(principals, PassCursor{files::ScopeKey::family("me"), page})),
              ElementsAre("self:me", "family:fam", "self:partner"));
  EXPECT_TRUE(durability_walk({}, PassCursor{files::ScopeKey::self("me"), page}).empty());
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
