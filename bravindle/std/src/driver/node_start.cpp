// The node's interface start-up: operation mode, the AutoInterface port check, then the
// factory over every enabled section.

#include "bravindle/std/node_start.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "bravindle/std/local.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces {

namespace {

// Turns the node's settings into running interfaces and collects their handles. A node that
// connects to a shared instance gets that one client handle and nothing else. Otherwise enabled
// sections are built in list order, then the radios left in the settings, and a shared-instance
// server is started last if one is configured. Conflicting settings throw before anything is
// built.
constexpr std::string_view kTarget = "bravindle_std::driver::node_start";
constexpr std::uint16_t kDefaultDiscoveryPort = 29716;
constexpr std::uint16_t kDefaultDataPort = 42671;

// Two orchestrators on one port would have SO_REUSEPORT split its datagrams between them.
void check_autointerface_ports(const std::vector<InterfaceConfig>& sections) {
  // Ports are compared after defaults are filled in, so a section that leaves discovery_port unset
  // clashes with one that sets 29716. Disabled sections and other types claim no port. The two
  // sets are separate: a discovery port equal to another section's data port passes.
  std::set<std::uint32_t> discovery;
  std::set<std::uint32_t> data;
  for (const auto& s : sections) {
    if (!s.enabled || s.type != "AutoInterface") continue;
    const std::uint32_t d = s.discovery_port.value_or(kDefaultDiscoveryPort);
    const std::uint32_t p = s.data_port.value_or(kDefaultDataPort);
    if (!discovery.insert(d).second) {
      throw NodeStartError::config(fmt::format(
          "AutoInterface: discovery_port {} is used by more than one AutoInterface section; each "
          "section needs a distinct discovery_port (its unicast port {} would otherwise be split "
          "between sections by SO_REUSEPORT)",
          d, d + 1));
    }
    if (!data.insert(p).second) {
      throw NodeStartError::config(fmt::format(
          "AutoInterface: data_port {} is used by more than one AutoInterface section; each "
          "section needs a distinct data_port (it would otherwise be split between sections by "
          "SO_REUSEPORT)",
          p));
    }
  }
}

}  // namespace

// Copies the radio's settings into a build request but leaves its opener alone; the caller passes
// that on separately.
RNodeBuildRequest rnode_channel_request(InterfaceId id, const PendingRNodeChannel& radio,
                                        std::uint8_t jitter_arm,
                                        const std::array<std::uint8_t, 16>& identity_hash,
                                        const InterfaceBuildContext& context) {
  RNodeBuildRequest r;
  r.name = fmt::format("rnode_channel_{}", id);
  r.interface_id = id;
  // Arms count from 1 and rules from 0: arm 1 gives rule 0. An arm of 0 would wrap to 255.
  r.jitter_rule = static_cast<std::uint8_t>(jitter_arm - 1);
  fenra::base::log::info(
      kTarget, fmt::format("{}: channel-backed RNode (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} "
                           "dBm, jitter_arm={})",
                           r.name, radio.frequency, radio.spreading_factor, radio.bandwidth,
                           radio.coding_rate, static_cast<int>(radio.tx_power), jitter_arm));
  r.queue_capacity = radio.buffer_size;
  r.identity_hash = identity_hash;
  r.st_alock = radio.st_alock;
  r.lt_alock = radio.lt_alock;
  r.frequency = radio.frequency;
  r.bandwidth = radio.bandwidth;
  r.flow_control = radio.flow_control;
  r.tx_power = radio.tx_power;
  r.spreading_factor = radio.spreading_factor;
  r.coding_rate = radio.coding_rate;
  r.reconnect = context.reconnects;
  // Without an override in the context, the request keeps its default bringup.
  if (context.rnode_bringup) r.bringup = *context.rnode_bringup;
  return r;
}

std::vector<InterfaceHandle> start_interfaces(NodeStartSettings& settings,
                                              InterfaceBuildContext& context,
                                              AutoInterfaceRegistry& autointerfaces) {
  if (settings.share_instance && settings.connect_to_shared_instance) {
    throw NodeStartError::config("cannot both share_instance and connect_to_shared_instance");
  }
  // Returns before the sections and pending radios are looked at, so pending_rnodes stays filled
  // in this mode.
  if (settings.connect_to_shared_instance) {
    std::vector<InterfaceHandle> only;
    only.push_back(start_shared_instance_client(*settings.connect_to_shared_instance, context));
    return only;
  }
  check_autointerface_ports(settings.sections);
  std::vector<InterfaceHandle> handles;
  // The index is the position among all sections, disabled ones included: if section 0 is
  // disabled, the next is still built as 1.
  for (std::size_t index = 0; index < settings.sections.size(); ++index) {
    const auto& section = settings.sections[index];
    if (!section.enabled) continue;
    for (auto& h : build_interface(index, section, context, autointerfaces)) {
      handles.push_back(std::move(h));
    }
  }
  // Empties the list in the settings first, so a second call cannot build the same radios again.
  auto pending = std::exchange(settings.pending_rnodes, {});
  for (auto& radio : pending) {
    const InterfaceId id = context.ids->take();
    handles.push_back(build_rnode_channel_interface(
        *context.runtime,
        rnode_channel_request(id, radio, jitter_arm_from_env(), context.transport_identity_hash,
                              context),
        std::move(radio.opener)));
  }
  // Reached only once every build above has returned without throwing; the server adds no handle
  // to the result.
  if (settings.share_instance) start_shared_instance_server(*settings.share_instance, context);
  return handles;
}

}  // namespace bravindle::interfaces
