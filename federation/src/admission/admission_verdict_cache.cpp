#include "fenra/federation/admission/admission_verdict_cache.hpp"

#include <time.h>

#include <utility>

namespace fenra::federation::admission {

AdmissionVerdictCache::Clock::time_point AdmissionVerdictCache::coarse_now() noexcept {
  // CLOCK_MONOTONIC_COARSE counts from the same origin as CLOCK_MONOTONIC, the steady clock's.
  timespec reading{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &reading) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec)));
}

AdmissionVerdictCache::AdmissionVerdictCache(ClockSource clock) : clock_(std::move(clock)) {
  entries_.reserve(kCapacity);
}

std::optional<bool> AdmissionVerdictCache::get(std::string_view key_id) const {
  // Read before the lock: a reading older than a concurrent put's only makes its entry count as
  // fresh, which it is.
  const Clock::time_point at = now();
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_id);
  if (it == entries_.end() || !fresh(it->second, at)) return std::nullopt;
  return it->second.verdict;
}

void AdmissionVerdictCache::put(std::string_view key_id, bool verdict) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point at = now();
  if (entries_.size() >= kCapacity) {
    std::erase_if(entries_, [&](const auto& entry) { return !fresh(entry.second, at); });
    if (entries_.size() >= kCapacity) return;
  }
  entries_.insert_or_assign(std::string(key_id), Entry{verdict, at});
}

std::size_t AdmissionVerdictCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace fenra::federation::admission
