#pragma once

// Interface registration: one configured section's per-interface settings (access code,
// announce rate and cap, class, transit, mode, ingress and egress control) copied into the
// transport's tables under the interface id. Runs with the core locked by the caller; every
// problem is logged and the remaining steps still run.

#include <cstdint>
#include <optional>
#include <string_view>

#include "bravindle/core/ifac.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/std/interface_config.hpp"

namespace bravindle::driver {

void register_interface(StdNodeCore& core, InterfaceId id,
                        const interfaces::InterfaceConfig& config);

// The bitrate, bits per second, of the interface the core's path to `destination` leaves by;
// none without a path or when that interface has no configured bitrate.
std::optional<std::uint32_t> next_hop_bitrate(const StdNodeCore& core,
                                              const DestinationHash& destination);

// The section's access-code record; none without a network name and passphrase, or when the
// record cannot be made (logged).
std::optional<IfacConfig> ifac_config_for(const interfaces::InterfaceConfig& config);
bool ingress_control_enabled(const interfaces::InterfaceConfig& config);
std::optional<InterfaceMode> parse_interface_mode(std::string_view text);
// The long-term airtime lock of an RNode radio, hundredths of a percent; none for no lock.
std::optional<std::uint16_t> eu868_default_airtime(std::optional<double> airtime_limit_long,
                                                   std::uint32_t frequency_hz);

}  // namespace bravindle::driver
