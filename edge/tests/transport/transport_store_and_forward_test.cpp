// The store-and-forward queue: expiry, draining oldest first, its bounds, a broken queue, and
// drains racing on one destination.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/edge/transport/store_and_forward.hpp"

namespace fenra::edge::transport {
namespace {

// A clock the test sets, in milliseconds.
struct TestClock {
  // Held through a shared pointer, so copies of the clock and each callback from fn() read the
  // same time, and atomic so a load and a store may meet on different threads.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  StoreAndForward::Clock fn() const {
    // Captures the pointer by value rather than this, so the callback stays valid even if the
    // TestClock is gone.
    return [n = now] { return n->load(); };
  }
  void at_seconds(std::uint64_t s) const { now->store(s * 1000); }
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> texts(const std::vector<QueuedEnvelope>& entries) {
  std::vector<std::string> out;
  for (const QueuedEnvelope& e : entries) out.emplace_back(e.envelope.begin(), e.envelope.end());
  return out;
}

TEST(StoreAndForwardDrain, ExpiryRunsOverEveryDestinationBeforeTheDrain) {
  TestClock clock;
  StoreAndForward queue({.max_total_bytes = 1 << 20, .ttl_seconds = 60}, clock.fn());
  clock.at_seconds(0);
  queue.queue("peer-a", bytes("a0"));
  clock.at_seconds(30);
  queue.queue("peer-a", bytes("a30"));
  clock.at_seconds(50);
  queue.queue("peer-b", bytes("b50"));
  clock.at_seconds(60);
  queue.queue("peer-a", bytes("a60"));
  clock.at_seconds(90);
  queue.queue("peer-a", bytes("a90"));  // its sweep (cutoff 30 s) took a0
  EXPECT_EQ(queue.pending_count("peer-a"), 3u);
  EXPECT_EQ(queue.pending_count("peer-b"), 1u);

  // At 120 s the cutoff is 60 s: entries before it go, the one queued exactly at it stays.
  clock.at_seconds(120);
  // The limit of 1 leaves a90 queued. The sweep has already taken a30, so a60 is the oldest left;
  // taking before expiring would have returned a30.
  const auto drained = queue.drain("peer-a", 1);
  EXPECT_EQ(texts(drained), (std::vector<std::string>{"a60"}));
  EXPECT_EQ(drained[0].destination, "peer-a");
  EXPECT_EQ(drained[0].queued_at_ms, 60'000u);
  EXPECT_EQ(queue.pending_count("peer-a"), 1u);
  // peer-b was not drained, yet its expired entry went in the same sweep.
  EXPECT_EQ(queue.pending_count("peer-b"), 0u);
  // A destination whose last entry is gone no longer counts, so peer-a is the one left.
  EXPECT_EQ(queue.destination_count(), 1u);
  EXPECT_EQ(queue.total_bytes(), 3u);  // "a90"
}

TEST(StoreAndForwardDrain, LimitsAndTheOrderOfWhatIsTaken) {
  TestClock clock;
  StoreAndForward queue({.max_total_bytes = 1 << 20, .ttl_seconds = 0}, clock.fn());
  for (int i = 0; i < 3; ++i) {
    clock.at_seconds(static_cast<std::uint64_t>(i));
    queue.queue("peer", bytes("e" + std::to_string(i)));
  }
  // No lifetime: entries of any age stay.
  clock.at_seconds(10'000'000);
  // A limit of 0 takes nothing and leaves the entries queued.
  EXPECT_TRUE(queue.drain("peer", 0).empty());
  EXPECT_EQ(queue.pending_count("peer"), 3u);
  EXPECT_TRUE(queue.drain("nobody", 5).empty());
  EXPECT_TRUE(queue.drain("Peer", 5).empty());  // byte-wise match only
  EXPECT_EQ(texts(queue.drain("peer", 100)), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(queue.destination_count(), 0u);
  EXPECT_EQ(queue.total_bytes(), 0u);
}

TEST(StoreAndForwardDrain, AStepBackOfTheClockLeavesTheOlderEntryBehindANewerOne) {
  TestClock clock;
  StoreAndForward queue({.max_total_bytes = 1 << 20, .ttl_seconds = 60}, clock.fn());
  clock.at_seconds(100);
  queue.queue("peer", bytes("newer"));
  clock.at_seconds(10);  // stepped back
  queue.queue("peer", bytes("older-looking"));
  clock.at_seconds(150);  // cutoff 90 s: the front entry is inside the lifetime
  // The second entry, stamped 10 s, is past the 90 s cutoff but sits behind one stamped 100 s, and
  // it is still returned. Expiry works from the front of a destination, and the drain follows
  // arrival order, not the stamps.
  EXPECT_EQ(texts(queue.drain("peer", 10)), (std::vector<std::string>{"newer", "older-looking"}));
}

TEST(StoreAndForwardQueue, BoundsMakeRoomFromTheOldest) {
  TestClock clock;
  // With no lifetime set, entries can leave only through the two bounds or a drain.
  StoreAndForward queue({.max_total_bytes = 10, .ttl_seconds = 0, .max_queued_per_destination = 2},
                        clock.fn());
  clock.at_seconds(1);
  queue.queue("b", bytes("b1b1"));
  queue.queue("a", bytes("a1a1"));  // same instant as b's: a sorts first on a tie
  clock.at_seconds(2);
  queue.queue("c", bytes("c2c2"));  // 12 > 10: the oldest of all, a's, goes
  EXPECT_EQ(queue.pending_count("a"), 0u);
  EXPECT_EQ(queue.pending_count("b"), 1u);
  EXPECT_EQ(queue.total_bytes(), 8u);
  queue.queue("c", bytes("c"));
  // The byte budget is not what evicts here: 4 + 4 + 1 + 1 is exactly 10, which still fits. The
  // limit of 2 entries pushes out c2c2.
  queue.queue("c", bytes("d"));  // c holds its most: its oldest goes
  EXPECT_EQ(texts(queue.drain("c", 10)), (std::vector<std::string>{"c", "d"}));
  try {
    queue.queue("c", bytes("01234567890"));
    ADD_FAILURE() << "queued";
  } catch (const StoreAndForwardError& e) {
    EXPECT_STREQ(e.what(), "envelope too large for store-and-forward: 11 bytes > total budget 10");
  }
  // The oversized envelope was refused before any room was made for it, so b1b1 is still queued.
  EXPECT_EQ(queue.pending_count("b"), 1u);
}

TEST(StoreAndForwardDrain, ABrokenQueueRefusesToDrainAndChangesNothing) {
  bool fail = false;
  // The clock reads the flag by reference, so fail is declared before the queue and outlives it.
  StoreAndForward queue({}, [&fail]() -> std::uint64_t {
    if (fail) throw std::runtime_error("clock unavailable");
    return 5;
  });
  queue.queue("peer", bytes("kept"));
  fail = true;
  // The clock throws inside queue(), while the lock is held, and that marks the queue as broken.
  EXPECT_THROW(queue.queue("peer", bytes("lost")), std::runtime_error);
  // The clock works again, so the refusal below comes from the earlier failure, not a new one.
  fail = false;
  try {
    (void)queue.drain("peer", 10);
    ADD_FAILURE() << "drained";
  } catch (const StoreAndForwardError& e) {
    EXPECT_STREQ(e.what(),
                 "store-and-forward queue lock poisoned: an earlier operation failed while "
                 "holding it");
  }
  EXPECT_EQ(queue.pending_count("peer"), 1u);
}

TEST(StoreAndForwardDrain, ConcurrentDrainsNeverReturnOneEntryTwice) {
  // A per-destination bound of 0 means no bound: all 2000 entries must stay, and their 6890 bytes
  // are far below the budget.
  StoreAndForward queue(
      {.max_total_bytes = 1 << 20, .ttl_seconds = 0, .max_queued_per_destination = 0});
  constexpr int kEntries = 2000;
  // Filled before the threads start, so an empty drain means the queue is used up.
  for (int i = 0; i < kEntries; ++i) queue.queue("peer", bytes(std::to_string(i)));
  // One slot for each thread, so the writes need no lock; they are read only after the joins.
  std::vector<std::string> seen[2];
  std::thread drains[2];
  for (int t = 0; t < 2; ++t) {
    drains[t] = std::thread([&, t] {
      for (;;) {
        // Small batches take at least 667 non-empty drains, which gives the two threads many
        // chances to interleave.
        const auto got = queue.drain("peer", 3);
        if (got.empty()) return;
        for (const auto& e : got) seen[t].emplace_back(e.envelope.begin(), e.envelope.end());
      }
    });
  }
  for (auto& d : drains) d.join();
  std::set<std::string> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  EXPECT_EQ(seen[0].size() + seen[1].size(), static_cast<std::size_t>(kEntries));
  // The sum alone could hide one lost entry behind one returned twice; 2000 distinct texts rule
  // that out.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(queue.total_bytes(), 0u);
}

}  // namespace
}  // namespace fenra::edge::transport
