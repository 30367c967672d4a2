// The start-up announcement of the random source's health test: its verdict field is the
// outcome's debug text, the failed test's name quoted before its detail.

#include "boot/rng_verdict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"

namespace fenra::server::boot {
namespace {

TEST(RngVerdict, TheAnnouncementCarriesTheOutcomeInItsDebugText) {
  const struct {
    const char* name;
    std::optional<crypto::RngHealthFailure> failure;
    std::string verdict;
  } cases[] = {
      {"passed", std::nullopt, "Healthy"},
      {"a long run", crypto::RngHealthFailure{"repetition-count", "a run of 33 \"0xab\" bytes"},
       R"(Failed { test: "repetition-count", detail: "a run of 33 \"0xab\" bytes" })"},
      {"no sample", crypto::RngHealthFailure{"os-rng-draw", ""},
       R"(Failed { test: "os-rng-draw", detail: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    log_rng_verdict(rng_health_outcome(c.failure));
    const std::vector<base::log::Event> events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "fenra_server");
    EXPECT_EQ(events[0].message, "RNG SP 800-90B startup health-check armed (#283)");
    EXPECT_EQ(events[0].fields, (std::vector<base::log::EventField>{{"verdict", c.verdict}}));
  }
}

}  // namespace
}  // namespace fenra::server::boot
