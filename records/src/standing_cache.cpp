/*
 * Keeps two bounded in-memory maps, one of standings and one of last seen liveness, each behind
 * its own mutex. Lookups return copies, so nothing refers into a map once its lock is released.
 * find_standing does not look at time; standing_holds_at answers that for an entry.
 */
#include "fenra/records/standing_cache.hpp"

#include <utility>

namespace fenra::records {

bool standing_holds_at(const StandingCacheEntry& entry, base::Instant at) noexcept {
  // The range is half-open: an entry from 10 until 20 holds at 10 and 19 but not at 20. Without
  // until it has no end.
  return entry.from <= at && (!entry.until || at < *entry.until);
}

std::optional<StandingCacheEntry> StandingCache::find_standing(std::string_view fingerprint) const {
  std::lock_guard lock(standings_mutex_);
  auto it = standings_.find(std::string(fingerprint));
  if (it == standings_.end()) return std::nullopt;
  return it->second;
}

void StandingCache::insert_standing(std::string fingerprint, StandingCacheEntry entry) {
  std::lock_guard lock(standings_mutex_);
  // A full map is emptied whole, even when the fingerprint is already present.
  if (standings_.size() >= kMaxEntries) standings_.clear();
  standings_.insert_or_assign(std::move(fingerprint), std::move(entry));
}

std::optional<bool> StandingCache::observe_liveness(std::string community_key_id, bool live) {
  std::lock_guard lock(liveness_mutex_);
  auto it = last_liveness_.find(community_key_id);
  if (it != last_liveness_.end()) {
    // Read and replace happen under one lock, so concurrent observers each get the value just
    // before theirs.
    const bool previous = it->second;
    it->second = live;
    return previous;
  }
  if (last_liveness_.size() >= kMaxEntries) last_liveness_.clear();
  last_liveness_.emplace(std::move(community_key_id), live);
  return std::nullopt;
}

std::size_t StandingCache::standing_count() const {
  std::lock_guard lock(standings_mutex_);
  return standings_.size();
}

std::size_t StandingCache::liveness_count() const {
  std::lock_guard lock(liveness_mutex_);
  return last_liveness_.size();
}

}  // namespace fenra::records
