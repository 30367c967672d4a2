#pragma once

// The application data of an announce on the interface discovery destination: one interface
// that its announcer lets others connect to, as a MessagePack map followed by a 32-byte stamp
// over a 20-block workblock, optionally sealed to a network identity that every member holds.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bravindle/core/types.hpp"

namespace bravindle {
class Identity;
}

namespace bravindle::lxmf {

// The cost a node asks of the announces it takes.
inline constexpr unsigned kDiscoveryRequiredStampCost = 14;

struct DiscoveredInterface {
  std::optional<double> latitude, longitude, height;
  std::optional<std::uint64_t> port, frequency, bandwidth, sf, cr;
  std::string type;
  std::string name;  // cleaned, or "Discovered <type>"
  std::optional<std::string> reachable_on, ifac_netname, ifac_netkey;
  Hash16 transport_id{};
  Hash16 announcer{};  // the announcing identity's hash
  Hash32 stamp{};
  // SHA-256 of the transport id in lowercase hexadecimal followed by the name.
  Hash32 discovery_hash{};
  std::uint32_t stamp_value = 0;
  bool transport = false;
};

// The record, or none for anything that does not check out (no reason is given). Sealed data
// needs `network_identity`.
std::optional<DiscoveredInterface> parse_discovery_announce(std::span<const std::uint8_t> app_data,
                                                            const Hash16& announcer,
                                                            unsigned required_cost,
                                                            const Identity* network_identity);

// An advertised name made fit to show: ASCII only, runs of spaces folded, no decoration at
// either end; none when nothing is left.
std::optional<std::string> sanitize_discovered_name(std::string_view text);

}  // namespace bravindle::lxmf
