#pragma once

// The stack's 16-byte identifiers and the printed forms that diagnostics use for them and for
// interfaces.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bravindle {

using Hash16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

// Two lower-case hexadecimal digits per byte, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The address of a destination; for packets on a link, the link id travels in the same place.
struct DestinationHash {
  Hash16 bytes{};
  auto operator<=>(const DestinationHash&) const = default;
};

struct LinkId {
  Hash16 bytes{};
  auto operator<=>(const LinkId&) const = default;
};

// 32 hexadecimal digits.
std::string to_string(const DestinationHash& hash);
std::string to_string(const LinkId& id);
// "DestinationHash(<32 digits>)", "LinkId(<32 digits>)".
std::string debug_string(const DestinationHash& hash);
std::string debug_string(const LinkId& id);

// Interface ids and their registered names, as the node keeps them; read at formatting time.
using InterfaceId = std::uint64_t;
using InterfaceNames = std::map<InterfaceId, std::string>;

// Appends `name` (UTF-8) with every space or control character, '=' and character above '~'
// replaced by one '_'.
void write_sanitized_name(std::string_view name, std::string& out);
// The registered name of the interface, sanitized as above, else "iface:<id>".
std::string interface_label(const InterfaceNames& names, InterfaceId id);
// "None" when absent, else as interface_label.
std::string interface_label(const InterfaceNames& names, std::optional<InterfaceId> id);

enum class InterfaceMode : std::uint8_t {
  Full = 1,
  PointToPoint = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Gateway = 6,
};
// "Full", "Point-to-Point", "Access Point", "Roaming", "Boundary", "Gateway".
const char* to_string(InterfaceMode mode) noexcept;

}  // namespace bravindle
