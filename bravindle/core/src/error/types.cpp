#include "bravindle/core/types.hpp"

#include "fenra/base/encoding.hpp"

namespace bravindle {

std::string to_hex(std::span<const std::uint8_t> bytes) { return fenra::base::hex_encode(bytes); }

std::string to_string(const DestinationHash& hash) { return to_hex(hash.bytes); }
std::string to_string(const LinkId& id) { return to_hex(id.bytes); }
std::string debug_string(const DestinationHash& hash) {
  return "DestinationHash(" + to_hex(hash.bytes) + ")";
}
std::string debug_string(const LinkId& id) { return "LinkId(" + to_hex(id.bytes) + ")"; }

std::string interface_label(const InterfaceNames& names, InterfaceId id) {
  const auto it = names.find(id);
  if (it != names.end()) return it->second;
  return "iface:" + std::to_string(id);
}

std::string interface_label(const InterfaceNames& names, std::optional<InterfaceId> id) {
  return id ? interface_label(names, *id) : std::string("None");
}

const char* to_string(InterfaceMode mode) noexcept {
  switch (mode) {
    case InterfaceMode::Full:
      return "Full";
    case InterfaceMode::PointToPoint:
      return "Point-to-Point";
    case InterfaceMode::AccessPoint:
      return "Access Point";
    case InterfaceMode::Roaming:
      return "Roaming";
    case InterfaceMode::Boundary:
      return "Boundary";
    case InterfaceMode::Gateway:
      return "Gateway";
  }
  return "";
}

}  // namespace bravindle
