/*
 * Tests two sides of NodeDriver: the one-line text that path_table_summary builds from the path
 * table, and what its accessors do when the calling thread already holds the core lock. The first
 * test fills the table directly through add_path; the second takes core_mutex itself to stand in
 * for a running hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/sync_ext.hpp"
#include "bravindle/core/transport.hpp"

namespace bravindle {
namespace {

DestinationHash dest(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

// Writes straight into the table without taking the core lock, which is fine here because no other
// thread uses the driver.
void add_path(NodeDriver& driver, std::uint8_t n, std::uint8_t hops,
              std::optional<Hash16> next_hop) {
  PathEntry e;
  e.hops = hops;
  e.next_hop = next_hop;
  e.expires = 1'000'000;
  driver.core.transport.path_table.insert(dest(n), std::move(e));
}

TEST(PathTableSummary, EntriesByHopsAndNextHopThenTheLeftOutCount) {
  NodeDriver driver;
  EXPECT_EQ(path_table_summary(driver), "<empty>");

  Hash16 hop;
  hop.fill(0xab);
  const std::string d1_hex = "01010101010101010101010101010101";
  struct Case {
    std::uint8_t hops;
    std::optional<Hash16> next_hop;
    std::string text;
  };
  // "via" needs both more than one hop and a known next hop. At one hop the next hop is left out,
  // and at three hops without one the entry still reads "direct".
  for (const Case& c : {Case{1, hop, d1_hex + " direct hops=1"},
                        Case{3, hop, d1_hex + " via " + "abababababababababababababababab" +
                                         " hops=3"},
                        Case{3, std::nullopt, d1_hex + " direct hops=3"}}) {
    NodeDriver one;
    add_path(one, 1, c.hops, c.next_hop);
    EXPECT_EQ(path_table_summary(one), c.text) << int(c.hops);
  }

  // Sixteen entries are listed in full, joined by 15 commas. The seventeenth is only counted: the
  // 16th comma comes before the "+1 more" note.
  for (std::uint8_t n = 1; n <= 16; ++n) add_path(driver, n, 1, std::nullopt);
  const std::string sixteen = path_table_summary(driver);
  EXPECT_EQ(sixteen.find("more)"), std::string::npos);
  EXPECT_EQ(std::count(sixteen.begin(), sixteen.end(), ','), 15);
  add_path(driver, 17, 2, std::nullopt);
  const std::string seventeen = path_table_summary(driver);
  EXPECT_EQ(std::count(seventeen.begin(), seventeen.end(), ','), 16);
  EXPECT_TRUE(seventeen.ends_with(", \u2026(+1 more)")) << seventeen;
}

// A core hook runs with the core locked; calling a driver accessor from it must fail with the
// explanation instead of waiting for itself. Another thread still just waits its turn.
TEST(NodeDriverLocking, AnAccessorCalledUnderTheCoreLockFailsInsteadOfHanging) {
  NodeDriver driver;
  const DestinationHash d = dest(7);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"path_table_summary", [&] { path_table_summary(driver); }},
      {"register_request_handler",
       [&] { register_request_handler(driver, d, "/status", RequestPolicy{}); }},
      {"request_path", [&] { (void)request_path(driver, d.bytes); }},
      {"send_resource", [&] { (void)send_resource(driver, LinkId{}, {1, 2, 3}, std::nullopt, false); }},
      {"cancel_resource", [&] { (void)cancel_resource(driver, LinkId{}); }},
  };
  for (const Case& c : cases) {
    // Taken anew in each round and released at its end, so the checks after the loop start with
    // the lock free.
    auto held = lock_recovering(driver.core_mutex);
    try {
      c.call();
      ADD_FAILURE() << c.name << " ran under the core lock";
    } catch (const ReentrantLockError& e) {
      EXPECT_NE(std::string(e.what()).find("The usual cause is a CoreProcessor hook"),
                std::string::npos)
          << c.name << ": " << e.what();
    }
    // The refused call must not release the lock its caller still holds.
    EXPECT_TRUE(held.holds()) << c.name;
  }
  // The failed attempts left nothing behind: another thread, and then this one, take the lock.
  std::thread([&] { EXPECT_EQ(path_table_summary(driver), "<empty>"); }).join();
  EXPECT_EQ(path_table_summary(driver), "<empty>");
  // An exception thrown while the lock was held must not leave the mutex marked as poisoned.
  EXPECT_FALSE(driver.core_mutex.poisoned());
}

}  // namespace
}  // namespace bravindle
