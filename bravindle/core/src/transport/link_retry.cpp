// The request frame of a link establishment retried with fresh keys.

#include "bravindle/core/link.hpp"
#include "bravindle/core/transport.hpp"

namespace bravindle {

std::optional<std::vector<std::uint8_t>> link_request_retry_frame(
    Link& link, const std::optional<Hash16>& next_hop, std::uint8_t hops,
    std::optional<std::uint32_t> mtu) {
  if (!link.own_ed25519) return std::nullopt;
  // Mode 1 and the link MTU in 21 bits; 500 when the caller has none.
  const std::uint32_t value = (1u << 21) | (mtu.value_or(500) & 0x1FFFFF);
  std::vector<std::uint8_t> frame;
  frame.reserve(next_hop ? 102 : 86);
  frame.push_back(next_hop ? 0x52 : 0x02);
  frame.push_back(0x00);
  if (next_hop) frame.insert(frame.end(), next_hop->begin(), next_hop->end());
  frame.insert(frame.end(), link.destination_hash.bytes.begin(), link.destination_hash.bytes.end());
  frame.push_back(0x00);
  frame.insert(frame.end(), link.own_x25519_public.begin(), link.own_x25519_public.end());
  const auto& ed = link.own_ed25519->public_key();
  frame.insert(frame.end(), ed.begin(), ed.end());
  frame.push_back(static_cast<std::uint8_t>(value >> 16));
  frame.push_back(static_cast<std::uint8_t>(value >> 8));
  frame.push_back(static_cast<std::uint8_t>(value));
  link.link_id = link_id_from_packet(frame);
  if (next_hop) link.hops = hops;
  return frame;
}

}  // namespace bravindle
