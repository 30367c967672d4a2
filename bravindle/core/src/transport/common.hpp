#pragma once

// Small rules that several engine steps share.

#include <cstdint>
#include <vector>

#include "bravindle/core/transport.hpp"

namespace bravindle::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// How long a path learned or used on the interface lives: a day on an access point, six hours
// when roaming, else the configured lifetime.
inline std::uint64_t path_lifetime_ms(const TransportEngine& engine, InterfaceId interface) {
  const auto it = engine.interface_modes.find(interface);
  if (it != engine.interface_modes.end()) {
    if (it->second == InterfaceMode::AccessPoint) return 86'400'000;
    if (it->second == InterfaceMode::Roaming) return 21'600'000;
  }
  const std::uint64_t secs = engine.settings.path_expiry_secs;
  return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
}

// The most hops a relayed packet may have taken: max_hops, never above 127.
inline unsigned forward_hop_limit(const TransportEngine& engine) {
  return engine.settings.max_hops < 127 ? engine.settings.max_hops : 127u;
}

// The packet's wire form, exactly as long as pack_packet reports.
Result<std::vector<std::uint8_t>, PacketError> pack_frame(const Packet& packet);

}  // namespace bravindle::detail
