#include "fenra/edge/metrics.hpp"

#include <mutex>

namespace fenra::edge {

void LabelCounts::add(std::string_view label, std::uint64_t amount) {
  std::unique_lock lock(mutex_);
  const auto found = counts_.find(label);
  if (found != counts_.end()) {
    found->second += amount;
  } else {
    counts_.emplace(std::string(label), amount);
  }
}

std::uint64_t LabelCounts::get(std::string_view label) const {
  std::shared_lock lock(mutex_);
  const auto found = counts_.find(label);
  return found == counts_.end() ? 0 : found->second;
}

std::uint64_t LabelCounts::sum() const {
  std::shared_lock lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [label, count] : counts_) total += count;
  return total;
}

std::map<std::string, std::uint64_t, std::less<>> LabelCounts::snapshot() const {
  std::shared_lock lock(mutex_);
  return counts_;
}

}  // namespace fenra::edge
