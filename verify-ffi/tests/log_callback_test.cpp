/*
 * Checks which log events reach a host callback, by collecting them in a list guarded by a mutex
 * and searching it after calls into the library. The handle has to exist before the callback is
 * set, because creating it installs the forwarding. A separate test pins the JSON text of an error
 * result.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fenra/base/log.hpp"
#include "ffi_test_support.hpp"
#include "frame.hpp"

namespace fenra::verify_ffi::test {
namespace {

std::mutex seen_mutex;
std::vector<std::tuple<std::uint32_t, std::string, std::string>> seen;

// The strings are copied into the list, so nothing depends on the pointers after the callback
// returns.
void record(std::uint32_t level, const char* target, const char* message) {
  std::lock_guard lock(seen_mutex);
  seen.emplace_back(level, target, message);
}

// Looks for an exact match anywhere in the list; the order of events is not tested.
bool saw(std::uint32_t level, const std::string& target, const std::string& message) {
  std::lock_guard lock(seen_mutex);
  for (const auto& [l, t, m] : seen) {
    if (l == level && t == target && m == message) return true;
  }
  return false;
}

// Events reach the host callback with their level number, target and fields rendered into the
// message; after the callback is removed nothing more arrives.
TEST(LogCallback, ForwardsEventsWithTheirFieldsUntilRemoved) {
  TempHome home;
  Handle handle;  // installs the bridge
  // Lets the level 4 event expected below through.
  base::log::set_filter("debug");
  fenra_verify_set_log_callback(record);
  EXPECT_TRUE(saw(3, "fenra_verify_ffi", "Log callback registered"));
  EXPECT_EQ(fenra_verify_delete_named_key(handle.h, "k1"), 0);
  EXPECT_TRUE(saw(3, "fenra_verify_ffi", "Named key deleted, key_id=k1"));
  EXPECT_TRUE(saw(4, "fenra_verify_ffi", "fenra_verify_delete_named_key called"));
  EXPECT_TRUE(saw(3, "fenra_verify_ffi", "Named key storage initialized, hw_backed=false"));
  EXPECT_EQ(fenra_verify_has_key(nullptr), -1);
  EXPECT_TRUE(saw(1, "fenra_verify_ffi", "has_key: null handle"));
  fenra_verify_set_log_callback(nullptr);
  std::size_t count;
  {
    std::lock_guard lock(seen_mutex);
    count = seen.size();
  }
  // This same call logged an event earlier, so a callback still attached would raise the count.
  EXPECT_EQ(fenra_verify_has_key(nullptr), -1);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.size(), count);
}

TEST(Frame, ErrorResultIsCompactWithErrorBeforeOk) {
  EXPECT_EQ(error_result("a \"quoted\"\nline"),
            "{\"error\":\"a \\\"quoted\\\"\\nline\",\"ok\":false}");
}

}  // namespace
}  // namespace fenra::verify_ffi::test
