#pragma once

// RNode interfaces: the build of a radio on a serial port or on a channel the host drives, and
// the supervising task that configures the radio, runs its I/O and starts again five seconds
// after every loss until the node's end of the incoming channel is gone.
// Log target: bravindle_std::interfaces::rnode.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bravindle/std/interface_build.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

// Opens a fresh duplex byte stream to the radio: a descriptor the caller then owns, or the
// failure's text. Called once per connection attempt.
using RNodeChannelOpener = std::function<std::variant<int, std::string>()>;

struct RNodeBuildRequest {
  std::string name;
  std::string port;  // serial-port build only
  InterfaceId interface_id = 0;
  std::size_t queue_capacity = 64;
  std::array<std::uint8_t, 16> identity_hash{};
  std::optional<std::uint16_t> st_alock;  // hundredths of a percent
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  bool flow_control = false;
  bool test_drop_direct_ingress = false;
  std::uint8_t jitter_rule = 0;  // rules 1..4 as 0..3
  std::int8_t tx_power = 0;
  bool tx_power_is_default = false;  // derived, not configured: a lower board maximum is accepted
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::optional<NotifySender> reconnect;
  RNodeBringupWaits bringup;
};

struct RNodeFigures {
  std::uint64_t bitrate = 0;
  std::uint64_t slot_ms = 0;
  std::uint64_t cw_ms = 0;
  std::uint16_t preamble_symbols = 0;
  std::uint64_t mtu_airtime_ms = 0;
  std::uint64_t tx_hold_mtu_ms = 0;
  std::optional<std::uint64_t> link_speed;
  TxJitterWindow jitter;
  std::uint8_t frame_class = 0;
  std::uint8_t frame_position = 0;
};
RNodeFigures rnode_figures(const RNodeBuildRequest& request);

// Class 0 or 1 and position 0 to 3 of this node's frames on the named interface: stable for one
// identity and name across restarts.
std::pair<std::uint8_t, std::uint8_t> lora_frame_slot(const std::array<std::uint8_t, 16>& identity,
                                                      std::string_view name);

// The power to transmit at: an explicit one unchanged (warned about above the region's limit),
// else the board maximum capped by the region's limit (warned about where no limit is known).
inline constexpr std::int8_t kRNodeBoardMaxDbm = 22;
std::int8_t effective_tx_power(std::optional<std::int8_t> explicit_power, std::uint64_t frequency);

// Both spawn the supervising task on the runtime and return the handle (kind 4, MTU 508,
// offline until the radio is configured).
InterfaceHandle build_rnode_interface(boost::asio::io_context& io, RNodeBuildRequest request);
// A detach request (or its sender dropped) ends the task wherever it stands: a configuration
// or I/O run in progress is abandoned and the port closed.
InterfaceHandle build_rnode_channel_interface(boost::asio::io_context& io,
                                              RNodeBuildRequest request, RNodeChannelOpener opener,
                                              std::optional<DetachReceiver> detach = std::nullopt);

// One radio of a multi-radio device, addressed on the device by its vport number.
struct RNodeVportRequest {
  std::string name;  // "{device}[{subinterface}]"
  InterfaceId interface_id = 0;
  std::optional<std::uint16_t> st_alock;  // hundredths of a percent
  std::optional<std::uint16_t> lt_alock;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  bool tx_power_is_default = false;
  bool outgoing = true;
  std::uint8_t vport = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};

struct RNodeMultiBuildRequest {
  std::string name;  // the device's: "rnode_multi_{}"
  std::string port;
  std::size_t queue_capacity = 64;
  bool flow_control = false;
  std::vector<RNodeVportRequest> vports;
  std::optional<NotifySender> reconnect;
  RNodeBringupWaits bringup;
};

// One handle per vport, in request order (kind 4, MTU 508, offline until the device is
// configured); spawns the device's supervisor and one forwarding task per vport. The supervisor
// ends once the node has let go of every vport's incoming channel.
std::vector<InterfaceHandle> build_rnode_multi_interface(boost::asio::io_context& io,
                                                         RNodeMultiBuildRequest request);

}  // namespace bravindle::interfaces
