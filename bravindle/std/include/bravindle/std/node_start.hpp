#pragma once

// The node's interface start-up: every enabled configuration section and every radio the host
// queued before the start, brought up in one step.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/rnode_interface.hpp"

namespace bravindle::interfaces {

// A radio the host attaches through a channel of its own before the node starts.
struct PendingRNodeChannel {
  RNodeChannelOpener opener;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t tx_power = 0;  // dBm
  std::optional<std::uint16_t> st_alock;
  std::optional<std::uint16_t> lt_alock;
  bool flow_control = false;
  std::size_t buffer_size = 64;
};

struct NodeStartSettings {
  std::vector<InterfaceConfig> sections;                  // file order, disabled ones included
  std::optional<std::string> share_instance;              // the instance this node serves
  std::optional<std::string> connect_to_shared_instance;  // the instance this node joins
  std::vector<PendingRNodeChannel> pending_rnodes;        // taken out (left empty) by the start-up
};

// The build request of a channel-attached radio taking interface `id` ("rnode_channel_<id>"),
// with the transmit jitter rule `jitter_arm` (1 to 4), the node identity it derives its frame
// slot from and the context's reconnect channel and bring-up waits; logs the radio's figures.
RNodeBuildRequest rnode_channel_request(InterfaceId id, const PendingRNodeChannel& radio,
                                        std::uint8_t jitter_arm,
                                        const std::array<std::uint8_t, 16>& identity_hash,
                                        const InterfaceBuildContext& context);

// Checks the sections' AutoInterface ports against each other, then builds every enabled
// section (ids and names from its position) and the queued channel radios (ids from the
// node's counter). Returns the handles in that order. The first failure ends the start-up:
// throws NodeStartError, and the handles built so far are dropped.
std::vector<InterfaceHandle> start_interfaces(NodeStartSettings& settings,
                                              InterfaceBuildContext& context,
                                              AutoInterfaceRegistry& autointerfaces);

}  // namespace bravindle::interfaces
