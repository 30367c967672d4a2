/*
 * Holds one process-wide list of founding members behind a mutex and answers with their Ed25519
 * keys as raw 32-byte arrays. A scoped object swaps another list in when it is built and puts the
 * earlier one back when destroyed, so nested scopes must end in reverse order of creation.
 */
#include "fenra/records/accord_genesis_members.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "fenra/base/encoding.hpp"

namespace fenra::records {
namespace {

// Guards founders().
std::mutex& founders_lock() {
  static std::mutex lock;
  return lock;
}

// The founders in force: the compiled-in genesis (none in this build) unless a test stands its
// own in.
std::vector<ThresholdMember>& founders() {
  static std::vector<ThresholdMember> in_force;
  return in_force;
}

}  // namespace

std::vector<std::array<std::uint8_t, 32>> accord_genesis_members() {
  std::vector<ThresholdMember> members;
  {
    std::lock_guard lock(founders_lock());
    // Copying under the lock lets the decoding below run without it, on a list that a concurrent
    // swap cannot change.
    members = founders();
  }
  std::vector<std::array<std::uint8_t, 32>> keys;
  keys.reserve(members.size());
  for (const ThresholdMember& member : members) {
    std::vector<std::uint8_t> key;
    try {
      key = base::base64_decode(member.ed25519_public_key_base64);
    } catch (const base::EncodingError&) {
      return {};
    }
    // One key that does not decode or has the wrong length empties the whole answer, so a partial
    // founder list never leaves here.
    if (key.size() != 32) return {};
    std::array<std::uint8_t, 32> fixed{};
    std::copy(key.begin(), key.end(), fixed.begin());
    keys.push_back(fixed);
  }
  return keys;
}

ScopedAccordGenesisMembers::ScopedAccordGenesisMembers(std::vector<ThresholdMember> members) {
  std::lock_guard lock(founders_lock());
  previous_ = std::exchange(founders(), std::move(members));
}

ScopedAccordGenesisMembers::~ScopedAccordGenesisMembers() {
  std::lock_guard lock(founders_lock());
  founders() = std::move(previous_);
}

}  // namespace fenra::records
