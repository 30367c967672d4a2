/*
 * Three in-memory guards hold work back by key: one thins repeated log lines, one limits the
 * passes a key gets per run and per window, and one recognises a (key, nonce) pair it has already
 * seen. The caller passes in the current time, so nothing ages between calls. All three bound what
 * they hold: the throttle and the replay cache drop their oldest entry to make room, while the
 * budget refuses a new key. The throttle and the cache lock a mutex; KeyedBudget's methods take no
 * lock.
 */
#include "fenra/edge/intake_guards.hpp"

#include <algorithm>

namespace fenra::edge {

// ---- LogThrottle ----

LogThrottle::LogThrottle(std::chrono::nanoseconds window, std::uint64_t per_window,
                         std::size_t capacity)
    : window_(window), per_window_(per_window), capacity_(std::max<std::size_t>(capacity, 1)) {}

// The answer pairs "suppress this one" with the number suppressed in the window that just closed.
// With per_window 3, calls one to three pass, the fourth is suppressed, and the first call after
// the window ends passes and reports 1.
LogThrottle::Answer LogThrottle::allow_at(std::string_view key,
                                          std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(key));
  if (found == entries_.end()) {
    // first_seen_ keeps keys in order of first sight, and a restarted window does not move a key,
    // so a busy old key is evicted before a quiet newer one.
    if (entries_.size() >= capacity_ && !first_seen_.empty()) {
      entries_.erase(first_seen_.front());
      first_seen_.pop_front();
    }
    entries_.emplace(std::string(key), Entry{now, 1, 0});
    first_seen_.emplace_back(key);
    return {false, 0};
  }
  Entry& entry = found->second;
  // A clock that went backwards counts as nothing elapsed.
  const auto elapsed = now > entry.window_start ? now - entry.window_start
                                                : std::chrono::steady_clock::duration::zero();
  if (elapsed >= window_) {
    const std::uint64_t cleared = entry.suppressed;
    entry = Entry{now, 1, 0};
    return {false, cleared};
  }
  if (entry.through < per_window_) {
    ++entry.through;
    return {false, 0};
  }
  ++entry.suppressed;
  return {true, 0};
}

void LogThrottle::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  first_seen_.clear();
}

// ---- KeyedBudget ----

bool KeyedBudget::expired(const Entry& entry, std::uint64_t now_secs) const {
  // The comparison comes before the subtraction because unsigned values would wrap if the clock
  // stepped back; such a key counts as not yet quiet.
  const bool quiet =
      now_secs >= entry.last_pass && now_secs - entry.last_pass >= settings_.quiet_secs;
  const bool window_over = !settings_.window_limit || now_secs < entry.window_start ||
                           now_secs - entry.window_start >= settings_.window_secs;
  return quiet && window_over;
}

KeyedBudget::Answer KeyedBudget::try_consume(std::string_view key, std::uint64_t now_secs) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= settings_.max_keys) {
      // Free the keys whose state would start afresh anyway before refusing a new one.
      std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now_secs); });
      if (entries_.size() >= settings_.max_keys) return Answer::AtCapacity;
    }
    found = entries_.emplace(std::string(key), Entry{0, now_secs, 0, now_secs}).first;
    // A run limit of zero admits nothing, so the fresh entry is taken out again and uses up no key
    // slot.
    if (settings_.run_limit == 0) {
      entries_.erase(found);
      return Answer::RunLimit;
    }
    found->second.run_count = 1;
    found->second.window_count = 1;
    return Answer::Admitted;
  }
  // Changes are made on a copy that is stored only on admission, so a refused call leaves
  // last_pass alone and does not lengthen the wait. With run_limit 2, quiet_secs 10 and no window
  // limit, passes at 0 and 1 are followed by a refusal at 5 and a pass at 11.
  Entry next = found->second;
  if (now_secs >= next.last_pass && now_secs - next.last_pass >= settings_.quiet_secs) {
    next.run_count = 0;
  }
  if (settings_.window_limit &&
      (now_secs < next.window_start || now_secs - next.window_start >= settings_.window_secs)) {
    next.window_start = now_secs;
    next.window_count = 0;
  }
  if (next.run_count >= settings_.run_limit) return Answer::RunLimit;
  if (settings_.window_limit && next.window_count >= *settings_.window_limit) {
    return Answer::WindowLimit;
  }
  ++next.run_count;
  ++next.window_count;
  next.last_pass = now_secs;
  found->second = next;
  return Answer::Admitted;
}

// ---- ReplayCache ----

ReplayCache::ReplayCache(std::chrono::seconds window, std::size_t capacity)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

namespace {

// The key's length leads, so no (key, nonce) pair can be spelled by another.
std::string replay_pair(std::string_view key, const std::array<std::uint8_t, 16>& nonce) {
  std::string pair = std::to_string(key.size()) + ":";
  pair.append(key);
  pair.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return pair;
}

}  // namespace

void ReplayCache::expire(std::chrono::steady_clock::time_point now) {
  // order_ is in insertion order, so the loop can stop at the first pair still inside the window.
  while (!order_.empty() && now - order_.front().second >= window_) {
    const auto held = held_.find(order_.front().first);
    if (held != held_.end() && held->second == order_.front().second) held_.erase(held);
    order_.pop_front();
  }
}

bool ReplayCache::contains(std::string_view key, const std::array<std::uint8_t, 16>& nonce,
                           std::chrono::steady_clock::time_point now) {
  const std::string pair = replay_pair(key, nonce);
  std::lock_guard lock(mutex_);
  expire(now);
  return held_.contains(pair);
}

bool ReplayCache::check_and_insert(std::string_view key, const std::array<std::uint8_t, 16>& nonce,
                                   std::chrono::steady_clock::time_point now) {
  std::string pair = replay_pair(key, nonce);
  std::lock_guard lock(mutex_);
  expire(now);
  // A hit does not renew the pair's time; it still expires one window after its first insertion.
  if (held_.contains(pair)) return true;
  if (held_.size() >= capacity_ && !order_.empty()) {
    held_.erase(order_.front().first);
    order_.pop_front();
  }
  held_.emplace(pair, now);
  order_.emplace_back(std::move(pair), now);
  return false;
}

}  // namespace fenra::edge
