#pragma once

// The carrier of a scoped chunk fetch, picked from the routes the path table reports for the
// chunk's holders: a holder at most one hop away is reached directly, else the fetch rides the
// nearest next hop, else nothing carries it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace fenra::edge::transport {

struct CarrierCandidate {
  std::uint8_t hops = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop;
};

struct CarrierChoice {
  enum class Kind : std::uint8_t { Direct, ViaNextHop, NoCarrier };
  Kind kind = Kind::NoCarrier;
  std::uint8_t hops = 0;                    // Direct and ViaNextHop
  std::array<std::uint8_t, 16> next_hop{};  // ViaNextHop

  bool operator==(const CarrierChoice&) const = default;
};

// Direct with the fewest hops among the candidates under 2 hops; else ViaNextHop with the
// fewest hops among those with a next hop (the earliest on a tie); else NoCarrier.
CarrierChoice choose_carrier(std::span<const CarrierCandidate> candidates) noexcept;

}  // namespace fenra::edge::transport
