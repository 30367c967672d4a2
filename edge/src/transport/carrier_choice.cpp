/*
 * Picks the carrier with the fewest hops, but puts any candidate under 2 hops ahead of every
 * relay.
 */
#include "fenra/edge/transport/carrier_choice.hpp"

namespace fenra::edge::transport {

CarrierChoice choose_carrier(std::span<const CarrierCandidate> candidates) noexcept {
  const CarrierCandidate* direct = nullptr;
  const CarrierCandidate* relayed = nullptr;
  for (const auto& c : candidates) {
    if (c.hops < 2) {
      if (!direct || c.hops < direct->hops) direct = &c;
    } else if (c.next_hop && (!relayed || c.hops < relayed->hops)) {
      relayed = &c;
    }
  }
  // For hops 3, 1 and 0 this returns Direct with 0; on a tie the earlier candidate stays.
  if (direct) return {CarrierChoice::Kind::Direct, direct->hops, {}};
  if (relayed) return {CarrierChoice::Kind::ViaNextHop, relayed->hops, *relayed->next_hop};
  return {};
}

}  // namespace fenra::edge::transport
