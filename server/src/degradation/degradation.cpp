/*
 * Keeps the process's degradation list behind one mutex. Changes are made under the lock, and
 * readers get a copy taken under the same lock, so a caller can go through its result while other
 * threads set or clear codes.
 */
#include "degradation/degradation.hpp"

#include <algorithm>
#include <mutex>

namespace fenra::server::degradation {

namespace {
std::mutex list_mutex;
std::vector<DegradationEntry> entries;  // guarded by list_mutex
}  // namespace

void set_degradation(DegradationEntry entry) {
  std::lock_guard lock(list_mutex);
  for (DegradationEntry& e : entries) {
    if (e.code == entry.code) {
      e = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

void clear_degradation(const std::string& code) {
  std::lock_guard lock(list_mutex);
  std::erase_if(entries, [&](const DegradationEntry& e) { return e.code == code; });
}

std::vector<DegradationEntry> degradation_entries() {
  std::lock_guard lock(list_mutex);
  return entries;
}

}  // namespace fenra::server::degradation
