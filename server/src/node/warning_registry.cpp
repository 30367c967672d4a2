/*
 * Changes and copies the list of standing warnings under one lock, exclusive for the two writers
 * and shared for the reader.
 */
#include "node/warning_registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace fenra::server::node {

void WarningRegistry::set(HealthWarning entry) {
  std::unique_lock lock(mutex_);
  for (HealthWarning& standing : entries_) {
    if (standing.code == entry.code) {
      standing = std::move(entry);
      return;
    }
  }
  // Reached only when no entry has this code, which keeps codes unique.
  entries_.push_back(std::move(entry));
}

void WarningRegistry::clear(std::string_view code) {
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [&](const HealthWarning& entry) { return entry.code == code; });
}

std::vector<HealthWarning> WarningRegistry::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

}  // namespace fenra::server::node
