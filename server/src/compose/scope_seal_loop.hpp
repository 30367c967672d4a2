#pragma once

// The seal loop of an armed node: once a minute, in the "scope_seal" slot of the loop grid, the
// superseded epochs of the node's scope address table whose convergence window has passed are
// sealed and their addresses retired from the transport. The lifecycle warns of an address it
// could not retire itself; the loop only tallies.
//
// Threads: one thread of its own ("fenra-scopeseal"); the lifecycle it calls takes its own
// locks. Destroying the loop stops it and waits for a pass that is running.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace fenra::edge {
class ScopeLifecycle;
struct SealOutcome;
}  // namespace fenra::edge

namespace fenra::server::compose {

inline constexpr std::string_view kScopeSealLoopName = "scope_seal";
inline constexpr std::chrono::seconds kScopeSealPeriod{60};
inline constexpr std::string_view kScopeSealed =
    "scope-address seal pass: superseded epochs past the convergence window retired "
    "(FenraEdge#499)";

// One seal pass at `now`; logs kScopeSealed (INFO, `sealed` and `unretired`) when either count
// is not zero. Never throws.
edge::SealOutcome run_scope_seal_pass(edge::ScopeLifecycle& lifecycle,
                                      std::chrono::steady_clock::time_point now);

class ScopeSealLoop {
 public:
  // Starts the loop over `lifecycle` with `period` (the node's is kScopeSealPeriod).
  ScopeSealLoop(std::shared_ptr<edge::ScopeLifecycle> lifecycle,
                std::chrono::nanoseconds period = kScopeSealPeriod);
  ScopeSealLoop(const ScopeSealLoop&) = delete;
  ScopeSealLoop& operator=(const ScopeSealLoop&) = delete;
  ~ScopeSealLoop();

 private:
  void run();

  const std::shared_ptr<edge::ScopeLifecycle> lifecycle_;
  const std::chrono::nanoseconds period_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fenra::server::compose
