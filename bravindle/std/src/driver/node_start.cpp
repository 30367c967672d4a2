// The node's interface start-up: operation mode, the AutoInterface port check, then the
// factory over every enabled section.

#include <fmt/format.h>

#include <set>

#include "bravindle/std/interface_build.hpp"

namespace bravindle::interfaces {

namespace {

constexpr std::uint16_t kDefaultDiscoveryPort = 29716;
constexpr std::uint16_t kDefaultDataPort = 42671;

// Two orchestrators on one port would have SO_REUSEPORT split its datagrams between them.
void check_autointerface_ports(const std::vector<InterfaceConfig>& sections) {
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

std::vector<InterfaceHandle> start_interfaces(const NodeStartSettings& settings,
                                              InterfaceBuildContext& context,
                                              AutoInterfaceRegistry& autointerfaces) {
  if (settings.share_instance && settings.connect_to_shared_instance) {
    throw NodeStartError::config("cannot both share_instance and connect_to_shared_instance");
  }
  if (settings.share_instance || settings.connect_to_shared_instance) {
    throw NodeStartError::config("the local shared instance is not supported by this build");
  }
  check_autointerface_ports(settings.sections);
  std::vector<InterfaceHandle> handles;
  for (std::size_t index = 0; index < settings.sections.size(); ++index) {
    const auto& section = settings.sections[index];
    if (!section.enabled) continue;
    for (auto& h : build_interface(index, section, context, autointerfaces)) {
      handles.push_back(std::move(h));
    }
  }
  return handles;
}

}  // namespace bravindle::interfaces
