#pragma once

// One pass of the replication reconciler: the consent sweep, the consent-decay sweep, the
// consent healer, the consent peer set converged into the runtime, and the self re-wrap, one
// after another. Each housekeeping step's failure is logged and contained; only the peer-set
// step can fail the pass, and then the steps after it do not run. Runs on the caller's thread;
// keeps no state between passes.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace fenra::engine {
struct ConsentSweepReport;
}

namespace fenra::server::loops::reconcile {

struct ConsentDecayReport {
  std::uint64_t content_scanned = 0;
  std::uint64_t content_with_decay_class = 0;
  std::uint64_t content_decayed = 0;
  std::uint64_t symbols_evicted = 0;
};

// The steps of a pass, each bound by the composition to the procedure that owns it. `sweep` and
// `converge` must be set; an unset housekeeping step is not run.
struct ReconcileTickSteps {
  std::function<engine::ConsentSweepReport()> sweep;
  std::function<ConsentDecayReport()> decay;
  std::function<void()> heal;  // logs its own failures
  std::function<std::set<std::string>()> converge;
  std::function<void(const std::set<std::string>&)> rewrap;  // logs its own failures
};

// The consent peer set the runtime now replicates with; throws what `converge` throws.
std::set<std::string> replication_reconcile_tick(const ReconcileTickSteps& steps);

}  // namespace fenra::server::loops::reconcile
