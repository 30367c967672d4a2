/*
 * Keeps propagation messages in a map keyed by the SHA-256 of their unstamped bytes, with keys and
 * values together held under max_bytes_. A submission has its stamp checked first and is then
 * stored; its id can be listed, fetched and finally acknowledged, which deletes the entry. These
 * operations run under one mutex through locked(), and size_ must change in step with entries_.
 */
#include "bravindle/lxmf/propagation_store.hpp"

#include "bravindle/core/token.hpp"
#include "bravindle/lxmf/stamp.hpp"

namespace bravindle::lxmf {

// Runs fn with the mutex held. An exception from fn may leave the map and size_ out of step, so it
// sets poisoned_ and is rethrown; later calls get LockPoisoned without touching the entries.
template <class Fn>
auto PropagationStore::locked(Fn&& fn) const {
  std::lock_guard lock(mutex_);
  using R = decltype(fn());
  if (poisoned_) return R(Err{PropagationError::lock_poisoned()});
  try {
    return fn();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::uint64_t PropagationStore::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

Result<Hash32, PropagationError> PropagationStore::validate_and_store(
    std::span<const std::uint8_t, 32> stamp, std::span<const std::uint8_t> unstamped_lxmf) {
  const Hash32 transient_id = sha256(unstamped_lxmf);
  // Workblock hashing is slow, so it is done before the mutex is taken.
  if (stamp_cost_ != 0) {
    const auto state = workblock_state(transient_id, kPropagationWorkblockBlocks);
    if (!stamp_digest_valid(stamp_digest(state, stamp), stamp_cost_)) {
      return Err{PropagationError::stamp_below_cost(stamp_cost_)};
    }
  }
  return locked([&]() -> Result<Hash32, PropagationError> {
    std::vector<std::uint8_t> key(transient_id.begin(), transient_id.end());
    const auto existing = entries_.find(key);
    std::uint64_t base = size_;
    // Resubmitting a stored message must not count twice: with size_ 500 and a 100-byte body, base
    // drops by 132 to 368 and size_ ends at 500 again.
    if (existing != entries_.end()) base -= existing->first.size() + existing->second.size();
    const std::uint64_t added = key.size() + unstamped_lxmf.size();
    // Written as a subtraction so that base + added cannot overflow; the first test keeps
    // max_bytes_ - added from wrapping.
    if (added > max_bytes_ || base > max_bytes_ - added) {
      return Err{PropagationError::store_full()};
    }
    entries_.insert_or_assign(std::move(key), std::vector<std::uint8_t>(unstamped_lxmf.begin(),
                                                                        unstamped_lxmf.end()));
    size_ = base + added;
    return transient_id;
  });
}

Result<std::vector<Hash32>, PropagationError> PropagationStore::list_transient_ids() const {
  return locked([&]() -> Result<std::vector<Hash32>, PropagationError> {
    std::vector<Hash32> out;
    for (const auto& [key, value] : entries_) {
      if (key.size() != 32) continue;
      Hash32 id;
      std::copy(key.begin(), key.end(), id.begin());
      out.push_back(id);
    }
    return out;
  });
}

Result<std::vector<std::vector<std::uint8_t>>, PropagationError> PropagationStore::fetch(
    std::span<const Hash32> wants) const {
  return locked([&]() -> Result<std::vector<std::vector<std::uint8_t>>, PropagationError> {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Hash32& id : wants) {
      const auto it = entries_.find(std::vector<std::uint8_t>(id.begin(), id.end()));
      // Unknown ids are left out, so results do not line up with wants by position.
      if (it != entries_.end()) out.push_back(it->second);
    }
    return out;
  });
}

Result<std::monostate, PropagationError> PropagationStore::acknowledge_transient_ids(
    std::span<const Hash32> haves) {
  return locked([&]() -> Result<std::monostate, PropagationError> {
    for (const Hash32& id : haves) {
      const auto it = entries_.find(std::vector<std::uint8_t>(id.begin(), id.end()));
      if (it == entries_.end()) continue;
      const std::uint64_t freed = it->first.size() + it->second.size();
      size_ = size_ > freed ? size_ - freed : 0;
      entries_.erase(it);
    }
    return std::monostate{};
  });
}

}  // namespace bravindle::lxmf
