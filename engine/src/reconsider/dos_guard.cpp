/*
 * Decides whether a filing is admitted, by three gates in turn: recent filings by the same
 * requester against the same target, the requester's budget in a sliding window, and the number of
 * filings open on the event. admit_filing leaves a filing recorded in all three maps only once it
 * has passed every gate; record_outcome later frees the event's slot and, for a successful filing,
 * one budget entry. The caller supplies the time in milliseconds, and no clock is read. The
 * methods change the maps without taking a lock, so calls on one guard must not overlap.
 */
#include "fenra/engine/reconsider/dos_guard.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace fenra::engine::reconsider {

namespace {

// The first instant a window of `window_ms` ending at now_ms counts.
std::uint64_t window_start(std::uint64_t now_ms, std::uint64_t window_ms) {
  // The subtraction is unsigned and would wrap for a window longer than the time so far. At now
  // 500 a window of 1000 starts at 0; at now 5000 it starts at 4000.
  return window_ms > now_ms ? 0 : now_ms - window_ms;
}

using PairView = std::pair<std::string_view, std::string_view>;

}  // namespace

double cluster_score(const HarassmentTracker& tracker, std::string_view requester_id,
                     std::string_view target_id, std::uint64_t now_ms) {
  const auto pair = tracker.filings.find(PairView(requester_id, target_id));
  if (pair == tracker.filings.end()) return 0.0;
  const std::uint64_t start = window_start(now_ms, tracker.window_ms);
  std::uint64_t counted = 0;
  for (const auto& [event_id, at] : pair->second) {
    // The bound is inclusive: a filing exactly window_ms old still counts.
    if (at >= start) ++counted;
  }
  return static_cast<double>(counted);
}

std::optional<HarassmentClusterDetected> harassment_cluster_check(const HarassmentTracker& tracker,
                                                                  std::string_view requester_id,
                                                                  std::string_view target_id,
                                                                  std::uint64_t now_ms) {
  const double score = cluster_score(tracker, requester_id, target_id, now_ms);
  // A score equal to the threshold already refuses. With a threshold of 3, the first three filings
  // pass and the fourth, which finds three counted, does not.
  if (score < tracker.threshold) return std::nullopt;
  return HarassmentClusterDetected{std::string(requester_id), std::string(target_id), score,
                                   tracker.threshold};
}

ReconsiderDosGuard::ReconsiderDosGuard(const Settings& settings) : settings_(settings) {
  harassment_.threshold = settings.cluster_threshold;
  harassment_.window_ms = settings.cluster_window_ms;
}

FilingAdmission ReconsiderDosGuard::admit_filing(std::string_view event_id,
                                                 std::string_view requester_id,
                                                 std::string_view target_id, std::uint64_t now_ms) {
  // Runs before anything is written, so a cluster refusal leaves the budget and the event count as
  // they were.
  if (auto refused = harassment_cluster_check(harassment_, requester_id, target_id, now_ms)) {
    return FilingAdmission{false, FilingRejection(std::move(*refused))};
  }

  auto budget = budgets_.find(requester_id);
  if (budget == budgets_.end())
    budget = budgets_.emplace(std::string(requester_id), std::vector<std::uint64_t>{}).first;
  std::vector<std::uint64_t>& times = budget->second;
  const std::uint64_t budget_start = window_start(now_ms, settings_.actor_window_ms);
  // Times are appended in call order, so the expired ones stand in front. With a window of 1000 at
  // now 5000, the list 3500, 4000, 4800 loses only 3500. This relies on now_ms not going backwards
  // between calls.
  times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                          [&](std::uint64_t at) { return at >= budget_start; }));
  // Saturates instead of wrapping, so a huge list can't look like a small count.
  const auto used = static_cast<std::uint32_t>(
      std::min<std::size_t>(times.size(), std::numeric_limits<std::uint32_t>::max()));
  if (used >= settings_.actor_budget) {
    return FilingAdmission{false, FilingRejection(ActorBudgetExhausted{std::string(requester_id),
                                                                       used, settings_.actor_budget,
                                                                       settings_.actor_window_ms})};
  }
  times.push_back(now_ms);

  const auto open = open_filings_.find(event_id);
  const std::uint64_t active = open == open_filings_.end() ? 0 : open->second;
  if (active >= settings_.event_limit) {
    // The budget entry just taken goes back, and with it a requester that has no other.
    times.pop_back();
    // `times` refers into the erased entry and must not be used after this.
    if (times.empty()) budgets_.erase(budget);
    return FilingAdmission{false, FilingRejection(EventRateLimited{std::string(event_id), active,
                                                                   settings_.event_limit})};
  }
  if (open == open_filings_.end()) {
    open_filings_.emplace(std::string(event_id), 1);
  } else {
    ++open->second;
  }

  auto pair = harassment_.filings.find(PairView(requester_id, target_id));
  if (pair == harassment_.filings.end()) {
    pair =
        harassment_.filings
            .emplace(store::TextPair(requester_id, target_id), HarassmentTracker::Filings{})
            .first;
  }
  const std::uint64_t cluster_start = window_start(now_ms, harassment_.window_ms);
  std::erase_if(pair->second, [&](const auto& filing) { return filing.second < cluster_start; });
  // Filing on the same event again refreshes its time instead of adding an entry, so the cluster
  // score counts distinct events.
  pair->second.insert_or_assign(std::string(event_id), now_ms);
  return FilingAdmission{true, std::nullopt};
}

void ReconsiderDosGuard::record_outcome(std::string_view event_id, std::string_view requester_id,
                                        FilingOutcome outcome) {
  if (const auto open = open_filings_.find(event_id); open != open_filings_.end()) {
    // The entry goes with its last open filing, so a count of zero is not kept in the map. An
    // event with no entry is ignored.
    if (open->second <= 1) {
      open_filings_.erase(open);
    } else {
      --open->second;
    }
  }
  // Other outcomes keep their budget entry, which then leaves only by ageing out of the window.
  if (outcome != FilingOutcome::Successful) return;
  if (const auto budget = budgets_.find(requester_id); budget != budgets_.end()) {
    // The list holds bare times with no event beside them, so the newest one is given back,
    // whichever filing took it.
    if (!budget->second.empty()) budget->second.pop_back();
    if (budget->second.empty()) budgets_.erase(budget);
  }
}

}  // namespace fenra::engine::reconsider
