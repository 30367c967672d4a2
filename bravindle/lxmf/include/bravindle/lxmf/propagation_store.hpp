#pragma once

// What a propagation node holds for absent recipients: messages by transient id (SHA-256 of the
// unstamped message), each admitted only with a stamp of the node's cost, within a byte budget
// counted as key plus value length over all entries.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"
#include "bravindle/lxmf/propagation_error.hpp"

namespace bravindle::lxmf {

class PropagationStore {
 public:
  PropagationStore(std::uint64_t max_bytes, std::uint8_t stamp_cost)
      : max_bytes_(max_bytes), stamp_cost_(stamp_cost) {}

  std::uint8_t stamp_cost() const noexcept { return stamp_cost_; }
  std::uint64_t size() const;

  // Checks the stamp against the message's 1000-block workblock (without the lock), then stores
  // the message under its transient id, replacing an earlier copy. A store that would grow past
  // its budget is left as it was. Refusals: stamp_below_cost (the node's cost), store_full,
  // lock_poisoned.
  Result<Hash32, PropagationError> validate_and_store(std::span<const std::uint8_t, 32> stamp,
                                                  std::span<const std::uint8_t> unstamped_lxmf);
  // Every stored id of 32 bytes, ascending.
  Result<std::vector<Hash32>, PropagationError> list_transient_ids() const;
  // The stored messages of the ids asked for, in the order asked; unknown ids are skipped.
  Result<std::vector<std::vector<std::uint8_t>>, PropagationError> fetch(
      std::span<const Hash32> wants) const;
  // Purges the messages a recipient acknowledged, in the order named; an id not stored (never,
  // already purged, or named twice) is skipped. Refusal: lock_poisoned, with nothing changed.
  Result<std::monostate, PropagationError> acknowledge_transient_ids(std::span<const Hash32> haves);

 private:
  // Runs `fn` under the lock; a failure thrown while it is held poisons the store for good.
  template <class Fn>
  auto locked(Fn&& fn) const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> entries_;
  std::uint64_t size_ = 0;
  const std::uint64_t max_bytes_;
  const std::uint8_t stamp_cost_;
};

}  // namespace bravindle::lxmf
