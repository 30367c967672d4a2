/*
 * Runs one reconcile pass as a fixed sequence: consent sweep, decay sweep, healing, convergence of
 * the peer set, then re-wrapping for the peers that resulted. Only convergence can fail the pass;
 * the steps around it have their standard exceptions caught so that upkeep trouble does not stop
 * replication from following consent. Decay, healing and re-wrapping are optional and are skipped
 * when their callbacks are empty.
 */
#include "loops/reconcile/reconcile_tick.hpp"

#include "fenra/base/log.hpp"
#include "fenra/engine/consent_sweep.hpp"

namespace fenra::server::loops::reconcile {

namespace {

constexpr std::string_view kTarget = "fenra_server::replication_reconcile";

std::string n(std::uint64_t value) { return std::to_string(value); }

// Returns normally whether or not the sweep succeeded, so the caller goes on to the remaining
// steps.
void run_sweep(const ReconcileTickSteps& steps) {
  engine::ConsentSweepReport report;
  try {
    report = steps.sweep();
  } catch (const std::exception& error) {
    base::log::warn(
        kTarget,
        "FenraPersist#530 consent sweep failed this tick \u2014 stranded rows (if any) stay "
        "unofferable until the next tick; peer convergence continues. This sweep is what carries "
        "a locally-authored row from `self` to the audience its covering grant names, so while "
        "it is failing, rows accumulate that this node can read and no peer can: the symptom "
        "downstream is a plane that looks healthy locally and delivers nothing",
        {{"error", error.what()}});
    return;
  }
  // A quiet tick logs nothing. `skipped` does not count as news: a report with 7 skipped and zeros
  // elsewhere is silent, while a single row awaiting its actor is logged on each tick that finds
  // it.
  if (report.promoted == 0 && report.widened == 0 && report.awaiting_actor == 0) return;
  base::log::info(kTarget,
                  "FenraPersist#530 consent sweep: " + n(report.promoted) +
                      " row(s) entered the mesh, " + n(report.widened) +
                      " widened to their covering grant's audience; " + n(report.awaiting_actor) +
                      " await their actor's signer (a row this node did not author is not "
                      "re-authored by it)",
                  {{"promoted", n(report.promoted)},
                   {"widened", n(report.widened)},
                   {"awaiting_actor", n(report.awaiting_actor)},
                   {"skipped", n(report.skipped)}});
}

void run_decay(const ReconcileTickSteps& steps) {
  if (!steps.decay) return;
  ConsentDecayReport report;
  try {
    report = steps.decay();
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "FenraPersist#227 consent-decay sweep failed this tick \u2014 content past a "
                    "decay breakpoint keeps its symbols until the next tick; peer convergence "
                    "continues",
                    {{"error", error.what()}});
    return;
  }
  // Having scanned content is not worth a line by itself; only a decayed unit or an evicted symbol
  // is. The scan counts appear as fields once there is something to report.
  if (report.content_decayed == 0 && report.symbols_evicted == 0) return;
  base::log::info(kTarget,
                  "FenraPersist#227 consent-decay sweep: " + n(report.content_decayed) +
                      " content unit(s) crossed a decay breakpoint and shed " +
                      n(report.symbols_evicted) +
                      " symbol(s) \u2014 the TEMPORARY/pattern consent windows are being "
                      "honoured on the clock, not just at admission",
                  {{"content_scanned", n(report.content_scanned)},
                   {"content_with_decay_class", n(report.content_with_decay_class)},
                   {"content_decayed", n(report.content_decayed)},
                   {"symbols_evicted", n(report.symbols_evicted)}});
}

}  // namespace

// Returns what converge returned, and lets its exception through to the caller.
std::set<std::string> replication_reconcile_tick(const ReconcileTickSteps& steps) {
  run_sweep(steps);
  run_decay(steps);
  // Placed before converge so that any grants widened here are already written when the peer set
  // is derived.
  if (steps.heal) {
    try {
      steps.heal();
    } catch (const std::exception&) {
      // The healer logs its own failures; none ends the pass.
    }
  }
  // Deliberately outside any try block: without a converged set there is nothing to return or to
  // re-wrap for, so an error ends the pass here. The sweeps and the healing have run by then and
  // are not undone.
  std::set<std::string> peers = steps.converge();
  if (steps.rewrap) {
    try {
      // Needs the converged set as its input, so it cannot move ahead of converge. A failure here
      // still returns that set, because the runtime has already taken it.
      steps.rewrap(peers);
    } catch (const std::exception&) {
      // The re-wrap logs its own failures; none ends the pass.
    }
  }
  base::log::debug(kTarget,
                   "replication reconcile tick: converged to " + n(peers.size()) + " consent peers",
                   {{"consent_peers", n(peers.size())}});
  return peers;
}

}  // namespace fenra::server::loops::reconcile
