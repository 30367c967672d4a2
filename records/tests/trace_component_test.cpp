/*
 * Checks that a parsed timestamp keeps its source text beside the instant, so 10:00 at +01:00
 * equals 09:00Z as an instant but not as a TraceTimestamp.
 */
#include "fenra/records/trace_component.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {
namespace {

TEST(TraceTimestamp, KeepsItsText) {
  TraceTimestamp t = TraceTimestamp::parse("2025-03-01T10:00:00.500+01:00");
  EXPECT_EQ(t.text, "2025-03-01T10:00:00.500+01:00");
  EXPECT_EQ(base::format_rfc3339(t.instant), "2025-03-01T09:00:00.500Z");
  EXPECT_NE(t, TraceTimestamp::parse("2025-03-01T09:00:00.500Z"));  // same instant, other text
  EXPECT_EQ(word(ComponentType::DeferralRouted), "deferral_routed");
}

}  // namespace
}  // namespace fenra::records
