#pragma once

// Small rules that several engine steps share.

#include <cstdint>
#include <string>
#include <vector>

#include "bravindle/core/transport.hpp"

namespace bravindle::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// How long an announce of `frame_len` bytes holds the interface at its announce share of the
// bit rate; 0 when the share is below one bit per second.
inline std::uint64_t airtime_wait_ms(const AnnounceAirtime& a, std::size_t frame_len) {
  const std::uint64_t share = std::uint64_t{a.bitrate} * a.announce_cap / 100;
  if (share == 0) return 0;
  return std::uint64_t{frame_len} * 8000 / share;
}

// The ANN_TX event of an announce sent on an interface (`iface` already written).
void ann_tx(const TransportEngine& engine, AnnounceOccasion occasion, const DestinationHash& d,
            std::uint8_t hops, const std::string& iface);

// The most hops a relayed packet may have taken: max_hops, never above 127.
inline unsigned forward_hop_limit(const TransportEngine& engine) {
  return engine.settings.max_hops < 127 ? engine.settings.max_hops : 127u;
}

// The packet's wire form, exactly as long as pack_packet reports.
Result<std::vector<std::uint8_t>, PacketError> pack_frame(const Packet& packet);

// The path update from an accepted announce's candidate path.
struct PathDecision {
  bool accepted = false;
  const char* reason = "";
};
PathDecision decide_path_update(TransportEngine& engine, const DestinationHash& destination,
                                std::uint8_t hops, const RandomBlob& random_hash,
                                std::uint64_t now_ms);
void store_path(TransportEngine& engine, const DestinationHash& destination,
                const RandomBlob& random_hash, const std::optional<Hash16>& transport_id,
                InterfaceId interface, std::uint8_t hops, const char* reason, std::uint64_t now_ms);
// A valid announce that loses: only its random hash is kept, for the replay check.
void keep_random_hash(TransportEngine& engine, const DestinationHash& destination,
                      const RandomBlob& random_hash, std::uint8_t hops, InterfaceId interface);

// Hearing a copy of an announce this node scheduled; answers whether the new one is rate
// limited.
bool hear_rebroadcast(TransportEngine& engine, const DestinationHash& destination,
                      std::uint8_t hops, bool from_local, std::uint64_t now_ms);
struct RebroadcastInput {
  DestinationHash destination;
  std::uint8_t hops = 0;
  std::span<const std::uint8_t> frame;
  InterfaceId interface = 0;
  bool is_path_response = false;
  bool from_local = false;
  bool rate_limited = false;
  std::uint64_t now_ms = 0;
};
void decide_rebroadcast(TransportEngine& engine, const RebroadcastInput& in);

inline std::uint64_t blob_timebase(const RandomBlob& blob) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | blob[i];
  return t;
}

}  // namespace bravindle::detail
