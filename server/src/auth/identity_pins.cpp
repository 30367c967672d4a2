/*
 * Holds three process-wide values that can each be set once and then read from any thread.
 */
#include "auth/identity_pins.hpp"

#include <mutex>
#include <utility>

namespace fenra::server::auth {

namespace {

template <typename T>
struct Pin {
  std::mutex mutex;  // guards value
  std::optional<T> value;

  // The first value wins. Setting an equal value again returns true, so repeated start-up calls
  // are harmless; a different value returns false and leaves the pinned one in place.
  bool set(T candidate) {
    std::lock_guard lock(mutex);
    if (value) return *value == candidate;
    value = std::move(candidate);
    return true;
  }
  // Returns a copy made under the lock, so the caller holds no reference into guarded state.
  std::optional<T> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

// Each pin is its own static with its own mutex, so the three never wait on each other.
Pin<NodeSignerPin>& node_signer() {
  static Pin<NodeSignerPin> pin;
  return pin;
}
Pin<std::string>& wire_identity() {
  static Pin<std::string> pin;
  return pin;
}
Pin<std::string>& actor_identity() {
  static Pin<std::string> pin;
  return pin;
}

}  // namespace

bool pin_node_signer(NodeSignerPin value) { return node_signer().set(std::move(value)); }
bool pin_wire_identity(std::string key_id) { return wire_identity().set(std::move(key_id)); }
bool pin_actor_identity(std::string key_id) { return actor_identity().set(std::move(key_id)); }

std::optional<NodeSignerPin> pinned_node_signer() { return node_signer().get(); }
std::optional<std::string> pinned_wire_identity() { return wire_identity().get(); }
std::optional<std::string> pinned_actor_identity() { return actor_identity().get(); }

}  // namespace fenra::server::auth
