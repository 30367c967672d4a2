// The durability pass's decisions: when this node renews or withdraws its own custody report,
// the order repairs are pulled in, and which rooms a pass walks from a stored cursor; a pull and
// a pass that see the same bytes land file one report between them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/blob_swarm/custody.hpp"
#include "fenra/edge/blob_swarm/durability.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/records/scores.hpp"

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

// One self room of `count` files, paged as the directory pages them; every row read answers
// none, so each file is counted and skipped at once: the walk and its budget alone are seen.
class RoomOfFiles : public fenra::testing::UnscriptedDirectory {
 public:
  RoomOfFiles(std::string owner, std::size_t count) : owner_(std::move(owner)) {
    for (std::size_t i = 0; i < count; ++i) {
      files::BlobPointer pointer;
      pointer.community_key_id = owner_;
      pointer.tier = "invisible_encrypted";
      std::string hex = std::to_string(i);
      pointer.content_sha256 = std::string(64 - hex.size(), '0') + hex;
      records::Attestation row;
      row.attestation_id = "file-" + std::to_string(i);
      row.attesting_key_id = owner_;
      row.attestation_type = "scores";
      row.cohort_scope = "self";
      row.attestation_envelope = base::json::Object{
          {"dimension", "file:v1"}, {"content", files::blob_pointer_json(pointer)}};
      rows_.push_back(std::move(row));
    }
  }
  bool collective_unreadable = false;
  mutable std::size_t listed_from_first = 0;  // pages asked with no cursor

  std::vector<std::string> principals_of(std::string_view) const override {
    if (collective_unreadable) throw std::runtime_error("directory offline");
    return {};
  }
  // A key of no owner and no family, whose rows nobody references.
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Family> list_families_for_member_active(std::string_view) const override {
    return {};
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Attestation> get_attestation(std::string_view) const override {
    return std::nullopt;
  }
  records::ScoresPage list_scores(const records::AttestationFilter&,
                                  const std::optional<records::AttestationCursor>& cursor,
                                  std::int64_t limit, std::string_view) const override {
    const std::size_t start = cursor ? std::stoul(cursor->last_attestation_id) : 0;
    if (!cursor) ++listed_from_first;
    records::ScoresPage page;
    for (std::size_t i = start; i < rows_.size() && page.items.size() < std::size_t(limit); ++i)
      page.items.push_back(rows_[i]);
    if (start + page.items.size() < rows_.size()) {
      records::AttestationCursor next;
      next.last_attestation_id = std::to_string(start + page.items.size());
      page.next_cursor = next;
    }
    return page;
  }

 private:
  std::string owner_;
  std::vector<records::Attestation> rows_;
};

TEST(DurabilityPassBudget, ABigRoomStopsAtTheBudgetAndTheNextPassResumesThere) {
  base::log::Capture capture;
  const std::unique_ptr<testing::Store> store = testing::open_store(testing::Backend::Memory);
  const testing::Node node = testing::make_node(23, *store->directory);
  auto room = std::make_shared<RoomOfFiles>(node.key_id, 10'000);
  Edge edge = EdgeBuilder()
                  .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                  .config(EdgeConfig::defaults())
                  .directory(room)
                  .outbound_queue(store->queue)
                  .local_signer(node.signer)
                  .build();
  PullerShared shared(PullerConfig{}, edge, nullptr, nullptr);
  const auto cursor = [&] {
    std::lock_guard lock(shared.pass_mutex);
    return shared.pass_cursor;
  };

  const DurabilityPassReport first = durability_pass(shared);
  // 64 pages of 64.
  EXPECT_EQ(first.files, kDurabilityPassBudget) << ::testing::PrintToString(capture.lines());
  ASSERT_TRUE(cursor());
  EXPECT_EQ(cursor()->principal, files::ScopeKey::self(node.key_id));
  ASSERT_TRUE(cursor()->page);
  EXPECT_EQ(cursor()->page->last_attestation_id, "4096");
  // The next pass takes the cursor and resumes at that page.
  const DurabilityPassReport second = durability_pass(shared);
  EXPECT_EQ(second.files, kDurabilityPassBudget);
  EXPECT_EQ(cursor()->page->last_attestation_id, "8192");
  EXPECT_EQ(room->listed_from_first, 1u);
  // The third finishes the room (1,808 files) and, having resumed inside it, walks it once
  // more from its start until the budget stops it after a page (36 pages).
  const DurabilityPassReport third = durability_pass(shared);
  EXPECT_EQ(third.files, 1808u + 2304u);
  EXPECT_EQ(room->listed_from_first, 2u);

  // An unreadable collective: one WARN, no room walked, no files.
  room->collective_unreadable = true;
  capture.clear();
  const DurabilityPassReport unreadable = durability_pass(shared);
  EXPECT_EQ(unreadable.files, 0u);
  std::size_t warns = 0;
  for (const base::log::Event& event : capture.events()) {
    if (event.level != base::log::Level::kWarn) continue;
    ++warns;
    EXPECT_EQ(event.message, "durability pass: principals unreadable");
  }
  EXPECT_EQ(warns, 1u);
  EXPECT_FALSE(cursor());
}

// This node's own rows as a store keeps them: the custody reports filed so far, nothing else.
class OwnReports : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    std::lock_guard lock(mutex);
    return rows;
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    return {};
  }
  mutable std::mutex mutex;
  std::vector<records::Attestation> rows;  // guarded by mutex
};

// Files each report into `OwnReports` as the engine would, and while one is being filed waits a
// little for another filer to come in beside it, as a pull and a pass overlapping would.
class RecordingCustody final : public CustodyAcknowledger {
 public:
  RecordingCustody(std::shared_ptr<OwnReports> store, std::string self)
      : store_(std::move(store)), self_(std::move(self)) {}
  std::string put_custody_ack(const records::Digest32& blob, CustodyAckState state,
                              const std::optional<std::string>& cohort_scope,
                              const std::optional<std::string>&,
                              const std::vector<std::uint8_t>&) const override {
    {
      std::unique_lock lock(mutex_);
      ++inside_;
      entered_.notify_all();
      entered_.wait_for(lock, std::chrono::milliseconds(300), [&] { return inside_ > 1; });
    }
    records::Attestation row;
    row.attesting_key_id = self_;
    row.attestation_type = "scores";
    row.cohort_scope = cohort_scope.value_or("self");
    row.asserted_at = base::Instant::now();
    std::lock_guard lock(store_->mutex);
    row.attestation_id = "report-" + std::to_string(store_->rows.size());
    row.attestation_envelope =
        federation::blob::build_custody_envelope(blob, state, 1024, "self", std::nullopt);
    store_->rows.push_back(row);
    {
      std::lock_guard inner(mutex_);
      --inside_;
    }
    return row.attestation_id;
  }

 private:
  std::shared_ptr<OwnReports> store_;
  std::string self_;
  mutable std::mutex mutex_;
  mutable std::condition_variable entered_;
  mutable int inside_ = 0;  // guarded by mutex_
};

TEST(CustodyFiling, APullAndAPassThatSeeTheSameBytesLandFileOneReport) {
  const std::unique_ptr<testing::Store> store = testing::open_store(testing::Backend::Memory);
  const testing::Node node = testing::make_node(24, *store->directory);
  auto reports = std::make_shared<OwnReports>();
  Edge edge = EdgeBuilder()
                  .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                  .config(EdgeConfig::defaults())
                  .directory(reports)
                  .outbound_queue(store->queue)
                  .local_signer(node.signer)
                  .build();
  PullerShared shared(PullerConfig{}, edge, nullptr, nullptr);
  shared.custody = std::make_shared<RecordingCustody>(reports, node.key_id);

  records::Digest32 blob{};
  blob.fill(0x5e);
  files::BlobPointer pointer;
  pointer.content_sha256 = base::hex_encode(blob);
  pointer.content_field = "body";
  records::Attestation file;
  file.attestation_id = "file-1";
  file.attesting_key_id = node.key_id;
  file.attestation_type = "scores";
  file.cohort_scope = "self";
  PullOutcome stored;
  stored.kind = PullOutcome::Kind::Stored;

  // Two pull jobs' filings and two passes' renewals of one blob, all at once.
  std::vector<std::thread> filers;
  for (int i = 0; i < 2; ++i) {
    filers.emplace_back([&] { file_pulled_custody(shared, stored, file, pointer, blob); });
    filers.emplace_back(
        [&] { (void)renew_custody(shared, file, blob, pointer, true, base::Instant::now()); });
  }
  for (auto& t : filers) t.join();
  std::lock_guard lock(reports->mutex);
  EXPECT_EQ(reports->rows.size(), 1u);
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
