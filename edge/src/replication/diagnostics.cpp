/*
 * Keeps a total per error kind and a bounded list of the latest errors. Each has its own mutex,
 * taken one after the other, so a reader can see a count raised before its entry appears; totals
 * outlive evicted entries.
 */
#include "fenra/edge/replication/diagnostics.hpp"

namespace fenra::edge::replication {

void DiagnosticsSink::record_recent_error(std::uint8_t kind, std::string attribution,
                                          std::string message) {
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_[kind];
  }
  std::lock_guard lock(ring_mutex_);
  while (ring_.size() >= kRecentErrorCap) ring_.pop_front();
  ring_.push_back({std::move(attribution), std::move(message), kind});
}

std::uint64_t DiagnosticsSink::error_count(std::uint8_t kind) const {
  std::lock_guard lock(counts_mutex_);
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<RecentError> DiagnosticsSink::recent_errors() const {
  std::lock_guard lock(ring_mutex_);
  return {ring_.begin(), ring_.end()};
}

}  // namespace fenra::edge::replication
