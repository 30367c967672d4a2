// The identifier lookup limiter: quota, sliding budgets, backoff and the bounded key table.

#include "fenra/edge/replication/lookup_limiter.hpp"

#include <algorithm>
#include <limits>

namespace fenra::edge::replication {

namespace {

// Doubles as the value next_sweep_at_ holds when sweep finds no entry that could become sweepable.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates, so a deadline too large to represent stays far in the future instead of wrapping to a
// small number that looks already past.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// A clock reading earlier than the stored one counts as zero elapsed time, not as a huge unsigned
// difference.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
template <typename T>
void bump(T& counter) {
  // Sticking at the maximum matters for the limits: a wrap to 0 would look like an unused quota or
  // a cleared backoff.
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

}  // namespace

void SourceTally::increase(const Source& source) { ++counts_[source]; }

void SourceTally::decrease(const Source& source) {
  auto it = counts_.find(source);
  if (it == counts_.end()) return;
  // Entries at zero are erased, so max and hoarder see only sources that still hold keys.
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SourceTally::count(const Source& source) const {
  auto it = counts_.find(source);
  return it == counts_.end() ? 0 : it->second;
}

std::uint64_t SourceTally::max() const {
  std::uint64_t most = 0;
  for (const auto& [source, n] : counts_) most = std::max(most, n);
  return most;
}

std::optional<SourceTally::Source> SourceTally::hoarder(const Source& except) const {
  std::optional<Source> best;
  std::uint64_t best_count = 0;
  for (const auto& [source, n] : counts_) {  // in order, so the first of equal counts wins
    if (source == except) continue;
    if (!best || n > best_count) {
      best = source;
      best_count = n;
    }
  }
  return best;
}

std::string_view limit_reason_word(LimitReason reason) noexcept {
  switch (reason) {
    case LimitReason::quota_spent:
      return "quota_spent";
    case LimitReason::backing_off:
      return "backing_off";
    case LimitReason::drain_ceiling:
      return "drain_ceiling";
    case LimitReason::at_capacity:
      return "at_capacity";
  }
  return "at_capacity";
}

std::uint64_t LookupLimiter::backoff_of(const Entry& e) const {
  if (e.backoff_exponent == 0) return 0;
  // Exponent 1 gives the base length and each further step doubles it: with a base of 5, exponent
  // 3 shifts by 2 and gives 20, before the cap. Holding the shift at 32 keeps it below the width
  // of the 64-bit value.
  const std::uint32_t shift = std::min<std::uint32_t>(e.backoff_exponent - 1, 32);
  const std::uint64_t base = config_.backoff_base_secs;
  const std::uint64_t length = base > (kMax >> shift) ? kMax : base << shift;
  return std::min(config_.backoff_cap_secs, length);
}

std::uint64_t LookupLimiter::sweepable_at(const Entry& e) const {
  const std::uint64_t quiet = add(e.last_allowed_at, config_.quiet_secs);
  if (!config_.backoff_enabled) return quiet;
  return std::max(quiet, add(e.backoff_started_at, backoff_of(e)));
}

// Each removal from keys_ goes through here, so the source tally keeps matching the table and the
// entry's unreported refusals carry over into dropped_refusals_.
void LookupLimiter::drop(std::unordered_map<std::string, Entry>::iterator it) {
  sources_.decrease(it->second.source);
  dropped_refusals_ = add(dropped_refusals_, it->second.refused);
  keys_.erase(it);
}

void LookupLimiter::sweep(std::uint64_t now) {
  // Rebuilt from the survivors. Pinned entries add nothing, so a table of pinned keys alone leaves
  // kMax here until check lowers it.
  next_sweep_at_ = kMax;
  for (auto it = keys_.begin(); it != keys_.end();) {
    Entry& e = it->second;
    if (e.pinned) {
      ++it;
      continue;
    }
    const bool quiet = since(now, e.last_allowed_at) >= config_.quiet_secs;
    const bool backoff_over =
        !config_.backoff_enabled || since(now, e.backoff_started_at) >= backoff_of(e);
    if (quiet && backoff_over) {
      // Step past the entry first, because erasing it invalidates its iterator.
      auto gone = it++;
      drop(gone);
      continue;
    }
    next_sweep_at_ = std::min(next_sweep_at_, sweepable_at(e));
    ++it;
  }
}

bool LookupLimiter::evict_for(const std::optional<std::string>& source) {
  const std::uint64_t c = sources_.count(source);
  // Evict only if the newcomer's source, with the new key, would still hold fewer than the largest
  // holder. With 2 keys against 4, 3 < 4 passes and both end at 3; with 2 against 3 it is refused,
  // so two sources cannot keep displacing each other's keys.
  if (!(c + 1 < sources_.max())) return false;
  const std::optional<SourceTally::Source> hoarder = sources_.hoarder(source);
  if (!hoarder || sources_.count(*hoarder) <= c + 1) return false;
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    if (!it->second.pinned && it->second.source == *hoarder) {
      drop(it);
      return true;
    }
  }
  return false;
}

LimitVerdict LookupLimiter::check(const std::string& key, const std::optional<std::string>& source,
                                  std::uint64_t now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= config_.max_keys) {
      // The full scan waits until some entry may be due; before that, a full table goes straight
      // to eviction.
      if (now >= next_sweep_at_) sweep(now);
      if (keys_.size() >= config_.max_keys && !evict_for(source)) {
        dropped_refusals_ = add(dropped_refusals_, 1);
        return LimitReason::at_capacity;
      }
    }
    // The source is tallied when the key is created. Later checks of the same key with another
    // source leave the entry's source as it was.
    sources_.increase(source);
    Entry fresh;
    fresh.source = source;
    fresh.last_allowed_at = fresh.window1_start = fresh.window2_start = now;
    it = keys_.emplace(key, std::move(fresh)).first;
  }
  Entry& e = it->second;
  const std::uint64_t quiet = e.pinned ? config_.pinned_quiet_secs : config_.quiet_secs;
  // Time is measured from the last allowed lookup, so refusals in between do not postpone the
  // quota reset.
  if (since(now, e.last_allowed_at) >= quiet) e.quota_count = 0;

  // A refusal during backoff leaves the exponent and start time alone, so repeated tries do not
  // lengthen the wait.
  if (config_.backoff_enabled && e.backoff_exponent > 0 &&
      since(now, e.backoff_started_at) < backoff_of(e)) {
    bump(e.refused);
    return LimitReason::backing_off;
  }

  const auto breach = [&] {
    bump(e.backoff_exponent);
    e.backoff_started_at = now;
    bump(e.refused);
  };
  const auto budget = [&](bool enabled, std::uint64_t secs, std::uint32_t limit,
                          std::uint32_t& count, std::uint64_t& start) {
    if (!enabled) return true;
    // A window restarts at the current time, not on a fixed grid: with 60 seconds and a start of
    // 100, a lookup at 175 opens one starting at 175.
    if (since(now, start) >= secs) {
      count = 0;
      start = now;
    }
    if (count < limit) return true;
    breach();
    next_sweep_at_ = std::min(next_sweep_at_, add(start, secs));
    return false;
  };
  // Counters rise only after both windows and the quota pass, so a refused lookup spends none of
  // them.
  if (!budget(config_.window1_enabled, config_.window1_secs, config_.window1_limit,
              e.window1_count, e.window1_start) ||
      !budget(config_.window2_enabled, config_.window2_secs, config_.window2_limit,
              e.window2_count, e.window2_start)) {
    return LimitReason::drain_ceiling;
  }

  const std::uint32_t quota = e.pinned ? config_.pinned_quota : config_.quota;
  if (e.quota_count >= quota) {
    breach();
    std::uint64_t sweepable = add(e.last_allowed_at, quiet);
    // Computed after breach, so backoff_of already sees the raised exponent.
    if (config_.backoff_enabled) sweepable = std::max(sweepable, add(now, backoff_of(e)));
    next_sweep_at_ = std::min(next_sweep_at_, sweepable);
    return LimitReason::quota_spent;
  }

  bump(e.quota_count);
  if (config_.window1_enabled) bump(e.window1_count);
  if (config_.window2_enabled) bump(e.window2_count);
  e.last_allowed_at = now;
  e.backoff_exponent = 0;
  // Hands the refusals since the last allowed lookup to the caller once, then starts again from
  // zero.
  const std::uint64_t suppressed = e.refused;
  e.refused = 0;
  next_sweep_at_ = std::min(next_sweep_at_, add(now, quiet));
  return LimitAllowed{suppressed};
}

bool LookupLimiter::pin(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  it->second.pinned = true;
  return true;
}

}  // namespace fenra::edge::replication
