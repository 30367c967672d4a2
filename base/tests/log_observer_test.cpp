#include "fenra/base/log_observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::base::log {
namespace {

// The observer sees each admitted event with its fields, also while a Capture holds the
// events, and nothing once it is removed or when the filter drops the event.
TEST(LogObserver, SeesAdmittedEventsWithTheirFieldsUntilRemoved) {
  std::vector<std::string> seen;
  set_level(Level::kInfo);
  set_observer([&](Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) {
    std::string text =
        std::string(level_name(level)) + " " + std::string(target) + ": " + std::string(message);
    for (const Field& f : fields) text += " " + std::string(f.name()) + "=" + *f.value_text();
    seen.push_back(text);
  });
  {
    Capture capture;
    info("t", "kept", {{"key_id", "k1"}, {"n", 3}, {"ok", true}});
    debug("t", "below the level");
    EXPECT_EQ(capture.events().size(), 1u);
  }
  set_observer(nullptr);
  Capture quiet;
  info("t", "after removal");
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO t: kept key_id=k1 n=3 ok=true"}));
}

}  // namespace
}  // namespace fenra::base::log
