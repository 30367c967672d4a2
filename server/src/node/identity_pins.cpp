#include "node/identity_pins.hpp"

#include <mutex>
#include <span>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::server::node {

namespace {

constexpr std::string_view kTarget = "fenra_server::node_key";

template <typename T>
struct Pin {
  std::mutex mutex;  // guards value
  std::optional<T> value;

  // Pins `candidate` into an empty cell. Answers the value already pinned when it differs from
  // `candidate`, which is then dropped; nothing when the cell now holds `candidate`.
  std::optional<T> set(T candidate) {
    std::lock_guard lock(mutex);
    if (value) return *value == candidate ? std::nullopt : value;
    value = std::move(candidate);
    return std::nullopt;
  }
  std::optional<T> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void clear() {
    std::lock_guard lock(mutex);
    value.reset();
  }
};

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

// A signer pin is compared and reported by its key id: its key label and Ed25519 key.
std::string key_id_of(const NodeSignerPin& pin) {
  const std::span<const std::uint8_t, 32> key(pin.ed25519_public_key);
  if (records::key_id_matches_pubkey(pin.label, key)) return pin.label;
  return records::format_key_id(pin.label, key);
}

// A second pin of another value is a boot-ordering fault: it is dropped, the first value
// stands, and the fault is told loudly rather than returned to a boot that goes on.
bool refused(std::string_view message, const std::string& already, const std::string& attempted) {
  base::log::error(kTarget, message, {{"already", already}, {"attempted", attempted}});
  return false;
}

}  // namespace

bool pin_node_signer(NodeSignerPin value) {
  const std::optional<NodeSignerPin> already = node_signer().set(value);
  if (!already) return true;
  return refused(
      "node signer RESET attempted with a different key \u2014 the node would author under two "
      "identities. The first value stands.",
      key_id_of(*already), key_id_of(value));
}

bool pin_wire_identity(std::string key_id) {
  const std::optional<std::string> already = wire_identity().set(key_id);
  if (!already) return true;
  return refused(
      "wire identity RESET attempted with a different key \u2014 the transport plane would be "
      "split across two identities. The first value stands; this is a bug in boot ordering, "
      "not a recoverable condition.",
      *already, key_id);
}

bool pin_actor_identity(std::string key_id) {
  const std::optional<std::string> already = actor_identity().set(key_id);
  if (!already) return true;
  return refused(
      "actor identity RESET attempted with a different key \u2014 authorship would be split "
      "across two agent identities. The first value stands.",
      *already, key_id);
}

std::optional<NodeSignerPin> pinned_node_signer() { return node_signer().get(); }
std::optional<std::string> pinned_wire_identity() { return wire_identity().get(); }
std::optional<std::string> pinned_actor_identity() { return actor_identity().get(); }

void clear_identity_pins() {
  node_signer().clear();
  wire_identity().clear();
  actor_identity().clear();
}

}  // namespace fenra::server::node
