// The mesh status cache: the first request answers a placeholder and starts one refresh, a
// request while it runs starts none, a finished refresh answers its counts (null, never 0, when
// they were not read), freshness runs 900 s for a complete snapshot and 30 s for a partial one,
// and a cleared slot starts over.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "routes/operator/mesh_status.hpp"

namespace fenra::server::routes::operator_acts {
namespace {

// Drives the cache without threads. The source's spawn only queues the refresh, so a test can look
// at the state while a refresh is pending and then finish it with run_refreshes. The snapshot slot
// is reached through free functions and outlives a fixture, which is why it is cleared on both
// sides of each test.
class MeshStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_mesh_status_snapshot();
    // The pair is identities first, then trace events, so {3, 0} must come back as 3 and a real 0.
    // The flag is read when the refresh runs, not when it is queued.
    source_->store_counts = [this]() -> std::pair<std::uint64_t, std::uint64_t> {
      if (store_down_) throw std::runtime_error("disk gone");
      return {3, 0};
    };
    source_->derived_key_id = [] { return std::string("node-derived"); };
    source_->pinned_key_id = [this] { return pinned_; };
    source_->spawn = [this](std::function<void()> fn) { spawned_.push_back(std::move(fn)); };
  }
  void TearDown() override {
    for (auto& fn : spawned_) fn();  // the mark goes back with the refresh that holds it
    // Comes after the queued refreshes have run, since they may store a snapshot that the next
    // test would otherwise find.
    clear_mesh_status_snapshot();
  }

  base::json::Value get() {
    const http::Response response = get_mesh_status(source_);
    EXPECT_EQ(response.status, 200);
    return base::json::parse(response.body);
  }
  void run_refreshes() {
    // The queue is emptied before anything runs, so a refresh that queued another would add to
    // spawned_ and not to the vector being walked. The clear() gives the moved-from vector a known
    // state.
    auto pending = std::move(spawned_);
    spawned_.clear();
    for (auto& fn : pending) fn();
  }
  // Gives the first reason only, or an empty string when the list is empty.
  static std::string unavailable(const base::json::Value& body) {
    const auto& list = body.find("unavailable")->as_array();
    return list.empty() ? std::string() : list.front().as_string();
  }

  std::shared_ptr<MeshStatusSource> source_ = std::make_shared<MeshStatusSource>();
  std::vector<std::function<void()>> spawned_;
  bool store_down_ = false;
  std::optional<std::string> pinned_;
};

TEST_F(MeshStatus, OneRefreshAtATimeThenTheCountsFromIt) {
  base::json::Value first = get();
  EXPECT_EQ(unavailable(first), "the first snapshot is being taken now");
  // The placeholder has a lifetime of 0 seconds, and its counts are null because nothing has been
  // read yet.
  EXPECT_EQ(first.find("stale_after_seconds")->as_number().text, "0");
  EXPECT_TRUE(first.find("identities")->is_null());
  EXPECT_TRUE(first.find("observer_key_id")->is_null());
  EXPECT_EQ(spawned_.size(), 1u);

  // The first refresh is still queued, so this request gets the other reason and the queue stays
  // at one.
  EXPECT_EQ(unavailable(get()),
            "a refresh is already in flight and no snapshot has been taken yet");
  EXPECT_EQ(spawned_.size(), 1u);

  run_refreshes();
  const base::json::Value done = get();
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(done.find("identities")->as_number().text, "3");
  EXPECT_EQ(done.find("trace_events")->as_number().text, "0");  // read, and really zero
  EXPECT_EQ(done.find("observer_key_id")->as_string(), "node-derived");
  EXPECT_EQ(done.find("stale_after_seconds")->as_number().text, "900");
  EXPECT_TRUE(done.find("unavailable")->as_array().empty());
  EXPECT_TRUE(done.find("as_of")->as_string().ends_with("Z"));

  // Freshness is asked for a given instant, so the limits are tested without waiting. At 899.9 s
  // the snapshot is still fresh and at exactly 900 s it is not: the limit itself is already stale.
  const auto taken = latest_mesh_status_snapshot()->taken_at;
  EXPECT_TRUE(fresh_mesh_status_snapshot(taken + std::chrono::milliseconds(899'900)));
  EXPECT_FALSE(fresh_mesh_status_snapshot(taken + std::chrono::seconds(900)));

  clear_mesh_status_snapshot();
  EXPECT_EQ(unavailable(get()), "the first snapshot is being taken now");
}

TEST_F(MeshStatus, AnUnreadStoreIsNullForThirtySecondsAndAPinnedKeyObserves) {
  // Both values have to be set before run_refreshes, because the source's callbacks read them
  // through the fixture at the time they are called.
  store_down_ = true;
  pinned_ = "wire-key";
  get();
  run_refreshes();
  const base::json::Value partial = get();
  EXPECT_TRUE(partial.find("identities")->is_null());
  EXPECT_TRUE(partial.find("trace_events")->is_null());
  EXPECT_EQ(partial.find("observer_key_id")->as_string(), "wire-key");
  EXPECT_EQ(partial.find("stale_after_seconds")->as_number().text, "30");
  EXPECT_EQ(unavailable(partial),
            "identities and trace_events: the store summary could not be read (disk gone). These "
            "are reported as null, not zero \u2014 an unread count is not an empty mesh.");
  // The same exclusive limit for a partial snapshot: fresh at 29 s, stale at exactly 30 s.
  const auto taken = latest_mesh_status_snapshot()->taken_at;
  EXPECT_TRUE(fresh_mesh_status_snapshot(taken + std::chrono::seconds(29)));
  EXPECT_FALSE(fresh_mesh_status_snapshot(taken + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace fenra::server::routes::operator_acts
