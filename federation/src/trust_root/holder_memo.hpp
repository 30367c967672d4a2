#pragma once

// The map behind the process-wide holder verdict memo: (holder key id, fingerprint) to a
// verdict, bounded by emptying it whole. A template only so that its lock discipline can be
// exercised with a verdict type whose copies fail; the node instantiates it once, over
// records::HolderHardware (holder_hardware.cpp).
//
// One mutex guards `entries_` and is held only for the lookup with its copy, and for the bound
// check with the insert; never across an evaluation or a directory read. Every lock is scoped,
// so a copy or an allocation that throws while it is held leaves the lock free and the map as
// the failed step found it: the memo keeps answering.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace fenra::federation::trust_root::detail {

using MemoFingerprint = std::array<std::uint8_t, 32>;

template <typename Verdict>
class HolderVerdictMemo {
 public:
  explicit HolderVerdictMemo(std::size_t bound) : bound_(bound) {}

  std::optional<Verdict> find(std::string_view key_id, const MemoFingerprint& fingerprint) const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    const auto found = entries_.find(Key{std::string(key_id), fingerprint});
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  // Empties the map first when it holds `bound` or more entries; an equal key is replaced.
  void insert(std::string key_id, const MemoFingerprint& fingerprint, Verdict verdict) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= bound_) entries_.clear();
    entries_.insert_or_assign(Key{std::move(key_id), fingerprint}, std::move(verdict));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Key {
    std::string key_id;
    MemoFingerprint fingerprint;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      // The fingerprint is a SHA-256 digest: its first word is already well mixed.
      std::size_t head = 0;
      std::memcpy(&head, key.fingerprint.data(), sizeof head);
      return std::hash<std::string>{}(key.key_id) ^ head;
    }
  };

  const std::size_t bound_;
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<Key, Verdict, KeyHash> entries_;
};

}  // namespace fenra::federation::trust_root::detail
