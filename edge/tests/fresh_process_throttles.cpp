// Every test of this binary starts with the transport's process-wide warning limiters as a
// new process has them. CTest runs each test alone in its own process; the whole binary run at
// once would otherwise carry the warnings one test spent into the next, and a test that looks
// for a warning would see it suppressed by the ones an earlier test logged within the minute.

#include <gtest/gtest.h>

#include "transport/process_throttles.hpp"

namespace fenra::edge::testing {
namespace {

class FreshProcessThrottles : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { transport::forget_process_throttles(); }
};

// Installed before main runs the tests; the listener list owns it.
const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessThrottles);
  return true;
}();

}  // namespace
}  // namespace fenra::edge::testing
