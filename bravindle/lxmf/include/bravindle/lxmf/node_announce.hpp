#pragma once

// The announce data of a propagation node: [legacy_flag, timebase, propagation_enabled,
// transfer_limit, sync_limit, [stamp_cost, stamp_flexibility, peering_cost, ...], metadata,
// ...]. Limits may be written as floats; metadata values stay as their raw MessagePack bytes.

#include <cstdint>
#include <utility>
#include <vector>

#include "bravindle/lxmf/msgpack.hpp"

namespace bravindle::lxmf {

struct PropagationNodeAnnounce {
  bool legacy_flag = false;
  std::uint64_t timebase = 0;
  bool propagation_enabled = false;
  std::uint64_t transfer_limit = 0;
  std::uint64_t sync_limit = 0;
  std::uint64_t stamp_cost = 0;
  std::uint64_t stamp_flexibility = 0;
  std::uint64_t peering_cost = 0;
  // By key, in wire order.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> metadata;

  bool operator==(const PropagationNodeAnnounce&) const = default;
};

// Fewer than 7 elements, or costs of fewer than 3, or a metadata count above the bytes left:
// InvalidLength; a byte after the array: TrailingData; the rest as the primitives refuse.
CodecResult<PropagationNodeAnnounce> decode_propagation_node_announce(Bytes bytes);

}  // namespace bravindle::lxmf
