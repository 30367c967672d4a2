#pragma once

// The process-wide, set-once identity pins: the node signer (its key label and Ed25519 public
// key), the wire identity key id and the actor identity key id. A second pin with another value
// is refused and the first stands; an equal one is accepted. Readers see a pin once it is set.
// Each pin is behind its own mutex, held only for the test-and-set or the copy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::server::node {

struct NodeSignerPin {
  std::string label;
  std::array<std::uint8_t, 32> ed25519_public_key{};
  bool operator==(const NodeSignerPin&) const = default;
};

// True when the pin now holds `value` (set now, or already equal).
bool pin_node_signer(NodeSignerPin value);
bool pin_wire_identity(std::string key_id);
bool pin_actor_identity(std::string key_id);

std::optional<NodeSignerPin> pinned_node_signer();
std::optional<std::string> pinned_wire_identity();
std::optional<std::string> pinned_actor_identity();

// Empties every pin. A served process never calls it; a process that boots many nodes in turn
// (the tests) does, between them.
void clear_identity_pins();

}  // namespace fenra::server::node
