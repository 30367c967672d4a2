/*
 * Remembers refused envelopes and how long each is to be left alone, with windows that grow on
 * repeated refusals up to a cap. One mutex guards three structures that must change together: the
 * entries, a queue in order of insertion that picks what to evict, and an index from signer to
 * waiting keys. Releasing a signer empties its list and makes its rows free to ask for, either
 * keeping their strikes or forgetting them.
 */
#include "fenra/edge/replication/refusal_backoff.hpp"

#include <algorithm>

namespace fenra::edge::replication {

namespace {

std::uint64_t window_secs(std::uint32_t strikes_before, bool terminal) {
  const std::uint64_t base = terminal ? 1800 : 20;
  const std::uint64_t cap = terminal ? 21600 : 300;
  // The limit of 16 keeps the shift within 64 bits however many strikes there are. Transient
  // windows run 20, 40, 80, 160, then 300 seconds; terminal ones 1800, 3600, 7200, 14400, then
  // 21600.
  const std::uint64_t shift = std::min<std::uint32_t>(strikes_before, 16);
  return std::min(base << shift, cap);
}

}  // namespace

std::size_t RefusalBackoff::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t h = static_cast<std::size_t>(key.first);
  for (std::size_t i = 0; i < 8; ++i) h = h * 131 + key.second[i];
  return h;
}

bool RefusalBackoff::is_backed_off(EnvelopeKind kind, const EnvelopeHash& hash,
                                   Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({kind, hash});
  // The window excludes its end, so now == until is no longer backed off. An expired entry stays
  // and keeps its strikes.
  return it != entries_.end() && now < it->second.until;
}

// The caller must already hold the mutex, as for the next two helpers. An emptied list is removed,
// so the index keeps no signer without keys.
void RefusalBackoff::unpark(const Key& key, const std::string& signer) {
  const auto it = parked_by_signer_.find(signer);
  if (it == parked_by_signer_.end()) return;
  std::erase(it->second, key);
  if (it->second.empty()) parked_by_signer_.erase(it);
}

void RefusalBackoff::evict_for_insert() {
  // The front is the key inserted first, not the one refused longest ago, because touch does not
  // move a repeated key.
  if (order_.size() < kCapacity) return;
  const Key oldest = order_.front();
  order_.pop_front();
  const auto it = entries_.find(oldest);
  if (it == entries_.end()) return;
  // Must come before the erase, since only the entry tells which signer the key is listed under.
  if (it->second.signer) unpark(oldest, *it->second.signer);
  entries_.erase(it);
}

RefusalBackoff::Entry& RefusalBackoff::touch(const Key& key, std::uint32_t& strikes_before) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    strikes_before = it->second.strikes;
    // Stops at the maximum, because wrapping to zero would bring back the shortest window.
    if (it->second.strikes != UINT32_MAX) ++it->second.strikes;
    return it->second;
  }
  evict_for_insert();
  strikes_before = 0;
  order_.push_back(key);
  Entry& entry = entries_[key];
  entry.strikes = 1;
  return entry;
}

std::uint64_t RefusalBackoff::record_refusal(EnvelopeKind kind, const EnvelopeHash& hash,
                                             bool terminal, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::uint32_t before = 0;
  Entry& entry = touch({kind, hash}, before);
  entry.terminal = terminal;
  const std::uint64_t window = window_secs(before, terminal);
  entry.until = now + std::chrono::seconds(window);
  return window;
}

std::uint64_t RefusalBackoff::park_on_signer(EnvelopeKind kind, const EnvelopeHash& hash,
                                             const std::string& signer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Key key{kind, hash};
  std::uint32_t before = 0;
  Entry& entry = touch(key, before);
  entry.terminal = true;
  const std::uint64_t window = window_secs(before, true);
  entry.until = now + std::chrono::seconds(window);
  // A key is listed under one signer at a time, so a change of signer takes it off the old list
  // first.
  if (entry.signer && *entry.signer != signer) unpark(key, *entry.signer);
  entry.signer = signer;
  auto& list = parked_by_signer_[signer];
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  return window;
}

void RefusalBackoff::clear_refusal(EnvelopeKind kind, const EnvelopeHash& hash) {
  std::lock_guard lock(mutex_);
  const Key key{kind, hash};
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.signer) unpark(key, *it->second.signer);
  entries_.erase(it);
  // A key left in the queue would later evict a new entry for the same key too early.
  std::erase(order_, key);
}

std::vector<RefusalBackoff::Key> RefusalBackoff::release_parked_rows(const std::string& signer) {
  std::lock_guard lock(mutex_);
  const auto it = parked_by_signer_.find(signer);
  if (it == parked_by_signer_.end()) return {};
  std::vector<Key> keys = std::move(it->second);
  parked_by_signer_.erase(it);
  // A released row is asked for again at once: its window ends now, its strikes stay.
  for (const Key& key : keys) {
    const auto e = entries_.find(key);
    if (e == entries_.end()) continue;
    e->second.signer.reset();
    e->second.until = Clock::time_point::min();
  }
  return keys;
}

// Adds no entry and no strike, so the refusal must be recorded first. True means the key is newly
// listed under this signer; the source peer is updated even when the result is false.
bool RefusalBackoff::index_on_signer(EnvelopeKind kind, const EnvelopeHash& hash,
                                     const std::string& signer,
                                     const std::optional<std::string>& source_peer) {
  std::lock_guard lock(mutex_);
  const Key key{kind, hash};
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  entry.source_peer = source_peer;
  if (entry.signer && *entry.signer != signer) unpark(key, *entry.signer);
  entry.signer = signer;
  auto& list = parked_by_signer_[signer];
  if (std::find(list.begin(), list.end(), key) != list.end()) return false;
  list.push_back(key);
  return true;
}

RefusalBackoff::Released RefusalBackoff::release_signer(const std::string& signer) {
  std::lock_guard lock(mutex_);
  Released out;
  const auto it = parked_by_signer_.find(signer);
  if (it == parked_by_signer_.end()) return out;
  const std::vector<Key> keys = std::move(it->second);
  parked_by_signer_.erase(it);
  for (const Key& key : keys) {
    const auto e = entries_.find(key);
    if (e == entries_.end()) continue;
    ++out.rows;
    if (e->second.source_peer) {
      std::pair<EnvelopeKind, std::string> pair{key.first, *e->second.source_peer};
      // Each pair is reported once: three rows of one kind from one peer give rows = 3 and a
      // single pair.
      if (std::find(out.pairs.begin(), out.pairs.end(), pair) == out.pairs.end())
        out.pairs.push_back(std::move(pair));
    }
    entries_.erase(e);
    std::erase(order_, key);
  }
  return out;
}

std::size_t RefusalBackoff::parked_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [signer, keys] : parked_by_signer_) n += keys.size();
  return n;
}

std::size_t RefusalBackoff::remembered_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace fenra::edge::replication
